/*
 * Builds what the threshold walks need: which columns allow exact threshold routing, which
 * categorical columns can become category nodes, the slot layout of the used columns, and a
 * relabelled copy of one tree. compile_threshold_tree needs the usable flags and the column layout
 * first. It checks the tree's shape through compile_plain_tree, then relabels the tree
 * breadth-first so each node's two children sit side by side.
 */
#include "tree/walk/walk_binned_thresholds.h"

#include <algorithm>

#include "tree/bins/binning_rules.h"
#include "tree/plain_tree.h"

namespace vellox {

// Sized to the smaller of width and the edge-list count. Categorical columns and columns whose
// edges fail a check stay 0.
std::vector<uint8_t> threshold_usable_columns(const BinnedData& d, uint64_t width) {
  std::vector<uint8_t> ok(std::min<uint64_t>(width, d.bin_edges.size()), 0);
  for (uint64_t c = 0; c < ok.size(); ++c) {
    if (c < d.is_categorical.size() && d.is_categorical[c]) continue;
    const std::vector<double>& e = d.bin_edges[c];
    // Longer lists would reach the bin cap, which the threshold form ignores.
    if (e.empty() || e.size() > kMaxNumericEdges) continue;
    bool good = true;
    for (size_t i = 0; i < e.size() && good; ++i) {
      // Equal neighbouring edges pass. Only a NaN, or a drop such as 1.0 after 2.0, marks the
      // column unusable.
      good = !std::isnan(e[i]) && (i == 0 || !(e[i] < e[i - 1]));
    }
    ok[c] = good ? 1 : 0;
  }
  return ok;
}

// Marks the split features below width, then gives them slots in ascending column order. For
// example, splits on 5 and 2 give columns {2, 5}, slot_of[2] = 0 and slot_of[5] = 1.
ThresholdColumns threshold_columns_of(std::span<const DecisionTree> trees, uint64_t width) {
  std::vector<uint8_t> used(width, 0);
  for (const DecisionTree& t : trees) {
    for (const uint32_t f : t.split_features) {
      if (f < width) used[f] = 1;
    }
  }
  ThresholdColumns cols;
  cols.slot_of.assign(width, NO_FEATURE);
  for (uint64_t c = 0; c < width; ++c) {
    if (!used[c]) continue;
    cols.slot_of[c] = static_cast<uint32_t>(cols.columns.size());
    cols.columns.push_back(static_cast<uint32_t>(c));
  }
  // A tree set with no marked feature keeps column 0, so columns is never empty and a block row
  // has at least two slots.
  if (cols.columns.empty() && width > 0) {
    cols.slot_of[0] = 0;
    cols.columns.push_back(0);
  }
  return cols;
}

ThresholdTree compile_threshold_tree(const DecisionTree& t, const BinnedData& d,
                                     const std::vector<uint8_t>& usable,
                                     const ThresholdColumns& cols,
                                     const std::vector<uint8_t>& category_usable) {
  // The plain copy checks shape, children order and node kinds once.
  const PlainTree plain = compile_plain_tree(t, usable.size());
  // Refused when the plain copy is empty, when it holds non-numeric nodes but no category flags
  // were passed, or when there are no columns.
  if (plain.empty() || (!plain.numeric_only && category_usable.empty()) || cols.columns.empty()) {
    return ThresholdTree{};
  }
  const size_t n = plain.nodes.size();
  const uint64_t u = cols.columns.size();
  // Node indices, child links and slots are stored as uint32_t, so larger trees or layouts are
  // refused.
  if (n > std::numeric_limits<uint32_t>::max() / 2 ||
      cols.slots() > std::numeric_limits<uint32_t>::max()) {
    return ThresholdTree{};
  }
  ThresholdTree out;
  out.nodes.reserve(n);
  out.values.reserve(n);
  // Breadth-first relabelling: each internal node's children get two adjacent
  // slots. order[i] is the plain index of new node i.
  std::vector<uint32_t> order{0};
  std::vector<uint32_t> depth{0};
  order.reserve(n);
  depth.reserve(n);
  // order grows while it is read, because each internal node appends its two children. The loop
  // ends once every reached node is copied.
  for (size_t i = 0; i < order.size(); ++i) {
    const uint32_t p_index = order[i];
    const PlainNode& p = plain.nodes[p_index];
    ThresholdNode nd;
    out.depth = std::max(out.depth, depth[i]);
    if (is_leaf(p, p_index)) {
      // A +inf threshold read from slot u (the NaN-free copy of the first used column) always
      // compares true, and left = i keeps the walk on this leaf.
      nd.threshold = std::numeric_limits<double>::infinity();
      nd.slot = static_cast<uint32_t>(u);  // NaN-free copy: always left
      nd.left = static_cast<uint32_t>(i);
      out.nodes.push_back(nd);
      out.values.push_back(p.payload);
      continue;
    }
    const uint32_t f = p.feature;
    // A split on a column outside the flags or the layout makes the whole copy unusable.
    if (f >= usable.size() || f >= cols.slot_of.size() || cols.slot_of[f] == NO_FEATURE) {
      return ThresholdTree{};
    }
    if (p.categorical) {
      if (f >= category_usable.size() || category_usable[f] != 1) return ThresholdTree{};
      nd.threshold = std::numeric_limits<double>::quiet_NaN();
      // left_bins is allocated only once a category node appears, so has_categories() stays false
      // for purely numeric trees.
      out.left_bins.resize(n);
      out.left_bins[i].assign(plain.masks.begin() + p.mask_begin,
                              plain.masks.begin() + p.mask_begin + p.mask_words);
    } else {
      if (usable[f] != 1) return ThresholdTree{};
      // The plain key is the threshold bin (capped at 0xFFFE) plus missing_left.
      const uint32_t bin = static_cast<uint32_t>(p.bin) - p.missing_left;
      const std::vector<double>& e = d.bin_edges[f];
      // A threshold bin t below n - 1 compares against e[t]. The last bin takes every present
      // value left, hence +inf: with 4 edges, bin 2 uses e[2] and bin 3 uses +inf.
      nd.threshold = bin + 1 < e.size() ? e[bin] : std::numeric_limits<double>::infinity();
    }
    // Missing-left nodes read the second copy, where NaN became -inf and so goes left.
    nd.slot = cols.slot_of[f] + (p.missing_left ? static_cast<uint32_t>(u) : 0u);
    // The children get the next two breadth-first indices, order.size() and order.size() + 1.
    nd.left = static_cast<uint32_t>(order.size());
    out.nodes.push_back(nd);
    out.values.push_back(0.0);
    // A child shared by two parents (a malformed tree) is copied for each;
    // the copy may not outgrow the plain one, else the tree is refused.
    if (order.size() + 2 > n) return ThresholdTree{};
    order.push_back(p.child[0]);
    order.push_back(p.child[1]);
    depth.push_back(depth[i] + 1);
    depth.push_back(depth[i] + 1);
  }
  // Resizes left_bins to the copy's node count, which can be below n.
  if (out.has_categories()) out.left_bins.resize(out.nodes.size());
  return out;
}

std::vector<uint8_t> category_usable_columns(const BinnedData& d, const std::vector<bool>& binned_as,
                                             uint64_t width) {
  std::vector<uint8_t> ok(std::min<uint64_t>(width, d.bin_edges.size()), 0);
  for (uint64_t c = 0; c < ok.size(); ++c) {
    // Columns past binned_as, or with more than kMaxCategoryNodeCodes edges, stay 0.
    ok[c] = c < binned_as.size() && binned_as[c] && d.bin_edges[c].size() <= kMaxCategoryNodeCodes;
  }
  return ok;
}

}  // namespace vellox
