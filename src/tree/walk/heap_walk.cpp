// Heap copies of threshold copies: the columns they read, how each column is
// coded, and each tree laid out for the walk (see heap_walk.h).
#include "tree/walk/heap_walk.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tree/walk/routing.h"
#include "util/parallel.h"

namespace vellox {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr uint32_t kNoPosition = std::numeric_limits<uint32_t>::max();

bool is_leaf_at(const ThresholdTree& t, size_t i) { return t.nodes[i].left == i; }

uint32_t replicated(uint8_t b) { return 0x01010101u * b; }

// Where a tree's nodes read, per threshold column: its kind and its positions.
struct Layout {
  uint64_t u = 0;
  std::vector<uint32_t> position_of;  // per key: j (NaN right, or category) or j + U (NaN left)
  std::vector<uint8_t> full;          // per column: 255 cuts, NaN coded apart per side
  std::vector<uint8_t> category;      // per column: read by category nodes
};

// A numeric node that sends every row left: NaN goes left and its threshold
// is +inf. It needs no position.
bool always_left(const ThresholdNode& nd, uint64_t u) {
  return nd.threshold == kInf && nd.slot >= u;
}

// Per node: the table of its category test. Entry b is a kept code's bin;
// codes past the kept ones never occur, and kHeapMissingCategory follows the
// node's missing side.
HeapTable category_table(const std::vector<uint64_t>& left_bins, bool nan_left) {
  HeapTable out;
  for (uint32_t b = 0; b < kHeapMaxCategories; ++b) {
    out.right[b] = mask_has_bin(left_bins, b) ? 0 : 0x80;
  }
  out.right[kHeapMissingCategory] = nan_left ? 0 : 0x80;
  return out;
}

// The key a numeric node's code must exceed (see heap_walk.h), or false
// when the split cannot be expressed.
bool numeric_key(const ThresholdNode& nd, bool nan_left, bool full, const std::vector<double>& cuts,
                 uint32_t& key) {
  if (nd.threshold == kInf) {
    // Right only NaN: the code NaN has on the first position, above every
    // present code unless the column has 255 cuts.
    key = 254;
    return !full && !nan_left;
  }
  const auto found = std::lower_bound(cuts.begin(), cuts.end(), nd.threshold);
  if (found == cuts.end() || !(*found == nd.threshold)) return false;
  const auto cut = static_cast<uint32_t>(found - cuts.begin());
  if (cut >= kHeapMaxCuts) return false;
  key = cut + (nan_left && !full ? 1 : 0);
  return true;
}

// A node of a threshold copy at its place in the complete tree: breadth-first
// index `heap` on `level`.
struct Place {
  uint32_t node;
  uint32_t heap;
  uint32_t level;
  // The place's index within its level.
  uint32_t offset() const { return heap - ((1u << level) - 1); }
  // The leaf numbers below the place: leaves() of them from first_leaf().
  uint32_t first_leaf() const { return offset() << (kHeapDepth - level); }
  uint32_t leaves() const { return 1u << (kHeapDepth - level); }
};

// The heap copy of t with the tables of its category entries in order
// (first_table left 0), or false when some split cannot be expressed.
bool compile_heap_tree(const ThresholdTree& t, const Layout& lay, const HeapColumns& cols,
                       HeapTree& out, std::vector<HeapTable>& tables) {
  tables.clear();
  out = HeapTree{};
  if (t.empty() || t.depth > kHeapDepth) return false;
  struct Entry {
    uint8_t node;
    uint8_t position;
    uint32_t key;
  };
  std::vector<Entry> numeric, category, left;
  std::vector<HeapTable> own;
  std::vector<Place> todo{{0, 0, 0}};
  while (!todo.empty()) {
    const Place it = todo.back();
    todo.pop_back();
    if (it.node >= t.nodes.size()) return false;
    if (is_leaf_at(t, it.node)) {
      // Every leaf of its subtree takes its value; the internal nodes of the
      // subtree are padding.
      std::fill_n(out.leaf + it.first_leaf(), it.leaves(), t.values[it.node]);
      for (uint32_t l = it.level; l < kHeapDepth; ++l) {
        const uint32_t first = (1u << l) - 1 + (it.offset() << (l - it.level));
        for (uint32_t h = first; h < first + (1u << (l - it.level)); ++h) {
          left.push_back({static_cast<uint8_t>(h), 0, 0});
        }
      }
      continue;
    }
    if (it.level >= kHeapDepth) return false;
    const ThresholdNode& nd = t.nodes[it.node];
    todo.push_back({nd.left, 2 * it.heap + 1, it.level + 1});
    todo.push_back({nd.left + 1, 2 * it.heap + 2, it.level + 1});
    const auto b = static_cast<uint8_t>(it.heap);
    const uint64_t j = nd.slot % lay.u;
    const bool nan_left = nd.slot >= lay.u;
    if (!is_category_node(nd) && always_left(nd, lay.u)) {
      left.push_back({b, 0, 0});
      continue;
    }
    const uint64_t key = is_category_node(nd) ? j : nd.slot;
    if (lay.position_of[key] == kNoPosition) return false;
    const auto pos = static_cast<uint8_t>(lay.position_of[key]);
    if (is_category_node(nd)) {
      if (!lay.category[j] || it.node >= t.left_bins.size()) return false;
      category.push_back({b, pos, 0});
      own.push_back(category_table(t.left_bins[it.node], nan_left));
      continue;
    }
    uint32_t k = 0;
    if (lay.category[j] || !numeric_key(nd, nan_left, lay.full[j] != 0, cols.cuts[pos], k)) {
      return false;
    }
    numeric.push_back({b, pos, k});
  }
  // Each group in layout order; tables follow their category entries.
  std::vector<size_t> by_node(category.size());
  for (size_t i = 0; i < by_node.size(); ++i) by_node[i] = i;
  std::sort(by_node.begin(), by_node.end(),
            [&](size_t a, size_t b) { return category[a].node < category[b].node; });
  const auto by_layout = [](const Entry& a, const Entry& b) { return a.node < b.node; };
  std::sort(numeric.begin(), numeric.end(), by_layout);
  std::sort(left.begin(), left.end(), by_layout);
  out.n_numeric = static_cast<uint8_t>(numeric.size());
  out.n_category = static_cast<uint8_t>(category.size());
  out.n_padding = static_cast<uint8_t>(left.size());
  size_t i = 0;
  const auto put = [&](const Entry& e) {
    out.node[i] = e.node;
    out.position[i] = e.position;
    out.key[i] = replicated(static_cast<uint8_t>(e.key));
    ++i;
  };
  for (const Entry& e : numeric) put(e);
  for (const size_t k : by_node) put(category[k]);
  for (const Entry& e : left) put(e);
  for (const size_t k : by_node) tables.push_back(own[k]);
  return true;
}

// Distinct finite thresholds per threshold column over the numeric nodes of
// the flagged copies, ascending (+inf needs no code: it sends every present
// value left).
std::vector<std::vector<double>> distinct_cuts(std::span<const ThresholdTree> copies, uint64_t u,
                                               const std::vector<uint8_t>& take) {
  std::vector<std::vector<double>> cuts(u);
  for (size_t i = 0; i < copies.size(); ++i) {
    if (!take[i]) continue;
    const ThresholdTree& t = copies[i];
    for (size_t n = 0; n < t.nodes.size(); ++n) {
      const ThresholdNode& nd = t.nodes[n];
      if (!is_leaf_at(t, n) && !is_category_node(nd) && nd.threshold != kInf) {
        cuts[nd.slot % u].push_back(nd.threshold);
      }
    }
  }
  parallel_for_each(u, [&](size_t j) {
    std::vector<double>& c = cuts[j];
    std::sort(c.begin(), c.end());
    // == merges -0.0 and +0.0, which every comparison treats as equal.
    c.erase(std::unique(c.begin(), c.end(), [](double a, double b) { return a == b; }), c.end());
  });
  return cuts;
}

// Buckets over the finite cuts' span, with the probes their fullest bucket
// needs; the probes are 0 (binary search) when some bucket holds more than
// kHeapProbes cuts.
HeapCoder bucketed_coder(const std::vector<double>& cuts, size_t search, double lo, double hi,
                         size_t buckets) {
  HeapCoder h;
  h.search = search;
  const double scale = static_cast<double>(buckets) / (hi - lo);
  if (!std::isfinite(scale) || !(scale > 0.0)) return h;
  std::vector<uint32_t> count(buckets, 0);
  const double top = static_cast<double>(buckets - 1);
  for (const double c : cuts) ++count[heap_bucket(c, lo, scale, top)];
  const uint32_t fullest = *std::max_element(count.begin(), count.end());
  if (fullest > kHeapProbes) return h;
  h.lo = lo;
  h.scale = scale;
  h.top = top;
  h.base.resize(buckets + 3);  // the vector coder reads 4 bytes from any bucket
  uint32_t below = 0;
  for (size_t b = 0; b < buckets; ++b) {
    h.base[b] = static_cast<uint8_t>(below);
    below += count[b];
  }
  h.probes = std::max<uint32_t>(fullest, kHeapMinProbes);
  return h;
}

// Buckets over the finite cuts' span, finer while that saves a probe per
// value (the gathers are most of the coding); a column whose cuts crowd into
// one bucket keeps the binary search.
HeapCoder coder_of(const std::vector<double>& cuts) {
  size_t search = 1;
  while (search < cuts.size()) search *= 2;
  double lo = kInf;
  double hi = -kInf;
  for (const double c : cuts) {
    if (std::isfinite(c)) {
      lo = std::min(lo, c);
      hi = std::max(hi, c);
    }
  }
  if (!(lo < hi)) {
    HeapCoder h;
    h.search = search;
    return h;
  }
  const size_t first = std::min<size_t>(1024, std::max<size_t>(16, 4 * search));
  HeapCoder h = bucketed_coder(cuts, search, lo, hi, first);
  for (size_t buckets = 2 * first; h.probes > kHeapMinProbes && buckets <= kHeapMaxBuckets;
       buckets *= 2) {
    HeapCoder finer = bucketed_coder(cuts, search, lo, hi, buckets);
    if (finer.probes != 0 && (h.probes == 0 || finer.probes < h.probes)) h = std::move(finer);
  }
  return h;
}

// Which candidate trees can be taken, and the positions of the columns they
// read: trees with a numeric split on a column of too many cuts, or with
// splits of both kinds on one column, are ruled out; then trees are taken in
// order while their positions fit a block.
std::vector<uint32_t> take_positions(std::span<const ThresholdTree> copies,
                                     const std::vector<std::vector<double>>& all,
                                     const std::vector<std::vector<double>>& category_codes,
                                     Layout& lay, std::vector<uint8_t>& take, bool& dropped) {
  const uint64_t u = lay.u;
  std::vector<uint8_t> numeric(u, 0);
  lay.category.assign(u, 0);
  // A code list the coder can search: few enough codes, ascending, no NaN.
  std::vector<uint8_t> codes_fit(u, 0);
  for (uint64_t j = 0; j < u && j < category_codes.size(); ++j) {
    const std::vector<double>& c = category_codes[j];
    bool ok = c.size() <= kHeapMaxCategories;
    for (size_t k = 0; k < c.size() && ok; ++k) ok = c[k] == c[k] && (k == 0 || c[k - 1] < c[k]);
    codes_fit[j] = ok ? 1 : 0;
  }
  for (size_t i = 0; i < copies.size(); ++i) {
    if (!take[i]) continue;
    for (size_t n = 0; n < copies[i].nodes.size(); ++n) {
      if (is_leaf_at(copies[i], n)) continue;
      const ThresholdNode& nd = copies[i].nodes[n];
      (is_category_node(nd) ? lay.category : numeric)[nd.slot % u] = 1;
    }
  }
  lay.full.assign(u, 0);
  for (uint64_t j = 0; j < u; ++j) lay.full[j] = all[j].size() >= kHeapMaxCuts ? 1 : 0;
  lay.position_of.assign(2 * u, kNoPosition);
  std::vector<uint32_t> keys;
  for (size_t i = 0; i < copies.size(); ++i) {
    if (!take[i]) continue;
    const ThresholdTree& t = copies[i];
    std::vector<uint32_t> fresh;
    const auto need = [&](uint32_t key) {
      if (lay.position_of[key] == kNoPosition &&
          std::find(fresh.begin(), fresh.end(), key) == fresh.end()) {
        fresh.push_back(key);
      }
    };
    for (size_t n = 0; n < t.nodes.size() && take[i]; ++n) {
      if (is_leaf_at(t, n)) continue;
      const ThresholdNode& nd = t.nodes[n];
      const uint64_t j = nd.slot % u;
      // A column of 255 cuts has no code above every present one for NaN:
      // a +inf threshold that sends NaN right cannot be expressed.
      const bool nan_alone = lay.full[j] && nd.threshold == kInf && nd.slot < u;
      if (all[j].size() > kHeapMaxCuts || nan_alone ||
          (lay.category[j] && (numeric[j] || !codes_fit[j]))) {
        take[i] = 0;
      }
      if (lay.category[j]) {
        need(static_cast<uint32_t>(j));
      } else if (!always_left(nd, u)) {
        need(nd.slot);
      }
    }
    if (!take[i] || keys.size() + fresh.size() > kHeapMaxPositions) {
      take[i] = 0;
      dropped = true;
      continue;
    }
    for (const uint32_t key : fresh) {
      lay.position_of[key] = static_cast<uint32_t>(keys.size());
      keys.push_back(key);
    }
  }
  return keys;
}

}  // namespace

HeapSet heap_set_of(std::span<const ThresholdTree> copies, uint64_t n_columns,
                    const std::vector<uint8_t>& candidate,
                    const std::vector<std::vector<double>>& category_codes) {
  HeapSet out;
  out.index.assign(copies.size(), -1);
  const uint64_t u = n_columns;
  if (u == 0) return out;
  std::vector<uint8_t> take(copies.size(), 0);
  for (size_t i = 0; i < copies.size(); ++i) {
    take[i] = i < candidate.size() && candidate[i] && !copies[i].empty() &&
              copies[i].depth <= kHeapDepth;
  }
  Layout lay;
  lay.u = u;
  const std::vector<std::vector<double>> all = distinct_cuts(copies, u, take);
  bool dropped = false;
  const std::vector<uint32_t> keys = take_positions(copies, all, category_codes, lay, take, dropped);
  if (keys.empty()) return out;
  // Cuts of the trees taken only, so that the codes stay few (those of the
  // candidates when every candidate was taken).
  std::vector<std::vector<double>> recut;
  if (dropped) recut = distinct_cuts(copies, u, take);
  const std::vector<std::vector<double>>& kept = dropped ? recut : all;
  out.cols.column.resize(keys.size());
  out.cols.cuts.resize(keys.size());
  out.cols.coders.resize(keys.size());
  out.cols.plus_one_of.assign(keys.size(), -1);
  parallel_for_each(keys.size(), [&](size_t p) {
    const uint32_t key = keys[p];
    const uint32_t j = static_cast<uint32_t>(key % u);
    HeapCoder coder;
    std::vector<double> c;
    if (lay.category[j]) {
      // NaN pads a code list: never below a value, never equal to one.
      c = j < category_codes.size() ? category_codes[j] : std::vector<double>{};
      coder = coder_of(c);
      coder.category = true;
      c.resize(std::max(coder.search, c.size() + kHeapProbes), kNaN);
    } else {
      // A NaN-left position of a column of fewer than 255 cuts holds the
      // codes plus one (NaN 0): taken from its NaN-right position when that
      // is used too, else coded so.
      const bool shifted = key >= u && !lay.full[j];
      if (shifted && lay.position_of[j] != kNoPosition) {
        out.cols.plus_one_of[p] = static_cast<int32_t>(lay.position_of[j]);
      }
      c = kept[j];
      coder = coder_of(c);
      c.resize(std::max(coder.search, c.size() + kHeapProbes), kInf);
      coder.nan_code = key >= u ? uint8_t{0} : kHeapNanCode;
      coder.offset = shifted ? 1 : 0;
    }
    out.cols.column[p] = j;
    out.cols.cuts[p] = std::move(c);
    out.cols.coders[p] = std::move(coder);
  });
  // Compiled in parallel, then the ones that compiled moved up in tree order
  // with their tables.
  std::vector<size_t> taken;
  for (size_t i = 0; i < copies.size(); ++i) {
    if (take[i]) taken.push_back(i);
  }
  out.trees.resize(taken.size());
  std::vector<std::vector<HeapTable>> tables(taken.size());
  std::vector<uint8_t> good(taken.size(), 0);
  parallel_for_each(taken.size(), [&](size_t p) {
    good[p] = compile_heap_tree(copies[taken[p]], lay, out.cols, out.trees[p], tables[p]) ? 1 : 0;
  });
  size_t kept_trees = 0;
  for (size_t p = 0; p < taken.size(); ++p) {
    if (!good[p]) continue;
    if (kept_trees != p) out.trees[kept_trees] = out.trees[p];
    out.trees[kept_trees].first_table = static_cast<uint32_t>(out.tables.size());
    out.tables.insert(out.tables.end(), tables[p].begin(), tables[p].end());
    out.index[taken[p]] = static_cast<int32_t>(kept_trees++);
  }
  out.trees.resize(kept_trees);
  return out;
}

std::array<uint32_t, kHeapLeaves> heap_leaf_nodes(const ThresholdTree& t) {
  // The walk of compile_heap_tree; a leaf covers the leaf numbers below its
  // place.
  std::array<uint32_t, kHeapLeaves> out{};
  std::vector<Place> todo{{0, 0, 0}};
  while (!todo.empty()) {
    const Place it = todo.back();
    todo.pop_back();
    if (it.node >= t.nodes.size()) continue;
    if (is_leaf_at(t, it.node) || it.level >= kHeapDepth) {
      std::fill_n(out.begin() + it.first_leaf(), it.leaves(), it.node);
      continue;
    }
    const uint32_t left = t.nodes[it.node].left;
    todo.push_back({left, 2 * it.heap + 1, it.level + 1});
    todo.push_back({left + 1, 2 * it.heap + 2, it.level + 1});
  }
  return out;
}

}  // namespace vellox
