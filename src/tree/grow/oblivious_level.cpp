// Per-feature level evaluation. A node's histogram of one feature holds per
// bin the sums of gradient and hessian and, with leaf_var_shrink, of squared
// gradient and rows. It comes from one of three places, each with one fixed
// summation order: the level's kept histograms (see oblivious_histograms.h),
// the four-moment histograms built for the whole level at once from the
// row-major bins, or the column, summed in the node's row order when the
// scan reaches the node. The level sums S[position][side] are accumulated
// node by node in level order.
#include "tree/grow/oblivious_level.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <emmintrin.h>

#include "tree/split/category_order.h"
#include "tree/grow/grow_common.h"
#include "tree/grow/oblivious_histograms.h"
#include "tree/split/histogram.h"
#include "tree/split/histogram_kernels.h"
#include "tree/split/split_accept.h"
#include "tree/split/split_scan.h"
#include "tree/split/split_scan_gain.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {
namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

struct Moments {
  double g = 0.0, h = 0.0, q = 0.0, n = 0.0;
};

LevelSplit no_gain(uint64_t f, double gain) {
  LevelSplit s;
  s.gain = gain;
  s.feature = f;
  return s;
}

// Zeroes hist (4 * nb) and miss, then adds the node's rows in order.
void node_histogram(const uint16_t* column, std::span<const double> g, std::span<const double> h,
                    std::span<const uint32_t> rows, uint64_t nb, double* hist, Moments& miss) {
  std::fill_n(hist, 4 * nb, 0.0);
  miss = Moments{};
  for (const uint32_t r : rows) {
    const uint16_t b = column[r];
    const double gr = g[r], hr = h[r];
    if (b == MISSING_BIN) {
      miss.g += gr;
      miss.h += hr;
      miss.q += gr * gr;
      miss.n += 1.0;
    } else if (b < nb) {
      double* e = hist + 4 * size_t{b};
      e[0] += gr;
      e[1] += hr;
      e[2] += gr * gr;
      e[3] += 1.0;
    }
  }
}

// The gain one node adds to the level sum for a left side l (right = node - l).
class NodeGain {
 public:
  NodeGain(const ObliviousLevelState& s, uint64_t feature, uint64_t tests, bool categorical, uint64_t marked)
      : s_(s), feature_(feature), tests_(tests), categorical_(categorical) {
    const BinnedData& d = *s.data;
    const double ln_c = scan::log_tests(d.n_features, tests);
    pessimism_ = d.split_pessimism > 0.0 ? d.split_pessimism * ln_c : 0.0;
    cat_audit_ = (categorical && d.cat_audit_strength > 0.0)
                     ? d.cat_audit_strength * std::log(static_cast<double>(std::max<uint64_t>(marked, 2)))
                     : 0.0;
  }

  double operator()(const LevelNodeSums& node, const Moments& l) const {
    const double lam = s_.lambda;
    const double GL = l.g, HL = l.h;
    const double GR = node.g - l.g, HR = node.h - l.h;
    if (HL < s_.mcw || HR < s_.mcw) return 0.0;
    const auto term = [&](double g, double h) {
      const double x = soft_threshold(g, s_.l1);
      return x * x / (h + lam);
    };
    double gain = 0.5 * (term(GL, HL) + term(GR, HR) - term(node.g, node.h)) - s_.gamma;
    if (s_.gain_penalty > 0.0)
      gain -= 0.5 * s_.gain_penalty * (1.0 / (HL + lam) + 1.0 / (HR + lam) - 1.0 / (node.h + lam));
    const BinnedData& d = *s_.data;
    if (d.split_pessimism > 0.0 && std::isfinite(gain) && gain > 0.0)
      gain = scan::pessimism_shrink(gain, pessimism_, HL, HR, node.h, lam);
    if (categorical_ && d.cat_audit_strength > 0.0 && std::isfinite(gain) && gain > 0.0)
      gain = scan::pessimism_shrink(gain, cat_audit_, HL, HR, node.h, lam);
    gain = apply_split_contrast_penalty(d, feature_, tests_, gain, GL, HL, GR, HR, lam, s_.l1);
    if (gain > 0.0 && s_.leaf_var_shrink > 0.0) {
      const auto r = confidence_weighted_gain(node.g, node.h, node.q, node.n, GL, HL, l.q, l.n, GR, HR,
                                              node.q - l.q, node.n - l.n, lam, s_.l1, s_.mcw, s_.leaf_var_shrink);
      if (r) gain *= *r;
    }
    return gain;
  }

 private:
  const ObliviousLevelState& s_;
  uint64_t feature_;
  uint64_t tests_;
  bool categorical_;
  double pessimism_ = 0.0;
  double cat_audit_ = 0.0;
};

Moments add(const Moments& a, const Moments& b) { return {a.g + b.g, a.h + b.h, a.q + b.q, a.n + b.n}; }

std::span<const uint32_t> node_rows(const ObliviousLevelState& s, size_t k) {
  return s.order.subspan(s.ranges[k].first, s.ranges[k].second - s.ranges[k].first);
}

// A node's histogram of one feature as the scans read it: the sums of bin b
// at g[step * b], h[step * b] (and, for a four-moment source, q and n), and
// the node's missing sums. Squared gradients and counts only feed
// leaf_var_shrink; a two-moment source leaves them out (they read as 0).
struct NodeFeatureHist {
  const double* g = nullptr;
  const double* h = nullptr;
  const double* q = nullptr;
  const double* n = nullptr;
  uint64_t step = 1;
  Moments miss;
};

template <uint64_t M>
void add_bin(Moments& m, const NodeFeatureHist& nh, uint64_t b) {
  const size_t at = nh.step * b;
  m.g += nh.g[at];
  m.h += nh.h[at];
  if constexpr (M == 4) {
    m.q += nh.q[at];
    m.n += nh.n[at];
  }
}

// Every moment of bin b is zero (-0.0 included): adding it changes no sum.
template <uint64_t M>
bool zero_bin(const NodeFeatureHist& nh, uint64_t b) {
  const size_t at = nh.step * b;
  if constexpr (M == 4) return nh.n[at] == 0.0 && nh.g[at] == 0.0 && nh.h[at] == 0.0 && nh.q[at] == 0.0;
  return nh.g[at] == 0.0 && nh.h[at] == 0.0;
}

NodeFeatureHist interleaved4(const double* bins, const Moments& miss) {
  return {bins, bins + 1, bins + 2, bins + 3, 4, miss};
}

// Builds each node's histogram of one feature on demand from the column
// (four moments, the node's row order).
class ColumnSource {
 public:
  ColumnSource(const ObliviousLevelState& s, const uint16_t* column, std::span<const double> g, uint64_t nb)
      : s_(s), column_(column), g_(g), nb_(nb), hist_(4 * nb) {}
  static constexpr uint64_t moments = 4;
  NodeFeatureHist operator()(size_t k) {
    Moments miss;
    node_histogram(column_, g_, s_.h, node_rows(s_, k), nb_, hist_.data(), miss);
    return interleaved4(hist_.data(), miss);
  }

 private:
  const ObliviousLevelState& s_;
  const uint16_t* column_;
  std::span<const double> g_;
  uint64_t nb_;
  std::vector<double> hist_;
};

// Reads slice c of the level's kept histograms (two moments).
class KeptSource {
 public:
  static constexpr uint64_t moments = 2;
  KeptSource(const ObliviousLevelState& s, size_t candidate) : s_(s), c_(candidate) {}
  NodeFeatureHist operator()(size_t k) const {
    const NodeHistogram& nh = *s_.node_histograms[k];
    const size_t at = c_ * nh.stride;
    NodeFeatureHist out;
    out.g = nh.grad_sums.data() + at;
    out.h = nh.hess_sums.data() + at;
    out.miss = Moments{nh.missing_grad[c_], nh.missing_hess[c_], 0.0, 0.0};
    return out;
  }

 private:
  const ObliviousLevelState& s_;
  size_t c_;
};

template <class Source>
LevelSplit eval_numeric(const ObliviousLevelState& s, uint64_t f, uint64_t nb, const uint16_t* column,
                        Source& source) {
  constexpr uint64_t M = Source::moments;
  // Thresholds scored: all of 0 .. nb - 2, or one pseudo-random one.
  uint64_t t_first = 0, t_count = nb - 1;
  if (s.extra_trees) {
    double nonmissing_h = 0.0;
    for (const uint32_t r : s.order)
      if (column[r] != MISSING_BIN) nonmissing_h += s.h[r];
    if (!(nonmissing_h > 0.0)) return no_gain(f, 0.0);
    t_first = (((f + s.seed * 0x517CC1B727220A95ULL + s.level) * 0x9E3779B97F4A7C15ULL) >> 33) % (nb - 1);
    t_count = 1;
  }
  const NodeGain gain(s, f, std::max<uint64_t>(nb - 1, 1), false, 0);
  std::vector<double> sums(2 * t_count, 0.0);  // [threshold][missing-left, missing-right]
  for (size_t k = 0; k < s.ranges.size(); ++k) {
    if (s.ranges[k].second - s.ranges[k].first < 2) continue;
    const NodeFeatureHist nh = source(k);
    const Moments& miss = nh.miss;
    Moments prefix;
    double left = 0.0, right = 0.0;  // the node's gains at the last threshold scored
    for (uint64_t t = 0; t < t_first + t_count; ++t) {
      add_bin<M>(prefix, nh, t);
      if (t < t_first) continue;
      // A bin of zero sums leaves the prefix, and so both gains, exactly as
      // they were: most bins of a deep level's small nodes.
      if (t == t_first || !zero_bin<M>(nh, t)) {
        left = gain(s.nodes[k], add(prefix, miss));
        right = gain(s.nodes[k], prefix);
      }
      double* out = sums.data() + 2 * (t - t_first);
      out[0] += left;
      out[1] += right;
    }
  }
  LevelSplit best = no_gain(f, 0.0);
  for (uint64_t j = 0; j < t_count; ++j) {
    for (int side = 0; side < 2; ++side) {
      const double v = sums[2 * j + side];
      if (v > best.gain) {
        best.gain = v;
        best.bin = t_first + j;
        best.missing_goes_left = side == 0;
      }
    }
  }
  return best;
}

template <class Source>
LevelSplit eval_categorical(const ObliviousLevelState& s, uint64_t f, uint64_t nb, const uint16_t* column,
                            std::span<const double> g, Source& source) {
  const BinnedData& d = *s.data;
  constexpr uint64_t M = Source::moments;
  // Level totals per bin: node histograms added in level order. A node of one
  // row adds its row alone, which is what its histogram would add (the other
  // bins' zeros change no total).
  std::vector<double> tg(nb, 0.0), th(nb, 0.0);
  for (size_t k = 0; k < s.ranges.size(); ++k) {
    const auto [first, end] = s.ranges[k];
    if (end - first == 1) {
      const uint32_t r = s.order[first];
      const uint16_t b = column[r];
      if (b < nb) {
        tg[b] += g[r];
        th[b] += s.h[r];
      }
      continue;
    }
    if (end == first) continue;
    const NodeFeatureHist nh = source(k);
    for (uint64_t b = 0; b < nb; ++b) {
      tg[b] += nh.g[nh.step * b];
      th[b] += nh.h[nh.step * b];
    }
  }
  std::vector<CategoryStat> stats;
  double sg = 0.0, sh = 0.0;
  for (uint64_t b = 0; b < nb; ++b) {
    if (th[b] > 0.0) {
      stats.push_back({b, tg[b], th[b]});
      sg += tg[b];
      sh += th[b];
    }
  }
  if (stats.size() < 2) return no_gain(f, 0.0);
  const double mean = sh > 1e-10 ? sg / sh : 0.0;
  const std::vector<CategoryOrder> orders = category_candidate_orders(stats, d.cat_prototype_bins, mean, s.lambda);

  struct OrderScan {
    std::vector<uint8_t> marks;
    std::vector<double> sums;  // [position][missing-left, missing-right]
    NodeGain gain;
  };
  std::vector<OrderScan> scans;
  scans.reserve(orders.size());
  for (const CategoryOrder& o : orders) {
    std::vector<uint8_t> marks = candidate_split_bins(o, d.cat_prototype_bins);
    uint64_t K = 0;
    for (const uint8_t m : marks) K += m != 0;
    const size_t positions = o.size() > 0 ? o.size() - 1 : 0;
    scans.push_back({std::move(marks), std::vector<double>(2 * positions, 0.0),
                     NodeGain(s, f, std::max<uint64_t>(K, 1), true, K)});
  }
  for (size_t k = 0; k < s.ranges.size(); ++k) {
    if (s.ranges[k].second - s.ranges[k].first < 2) continue;
    const NodeFeatureHist nh = source(k);
    const Moments& miss = nh.miss;
    for (size_t oi = 0; oi < orders.size(); ++oi) {
      const CategoryOrder& o = orders[oi];
      OrderScan& sc = scans[oi];
      Moments prefix;
      for (size_t j = 0; j + 1 < o.size(); ++j) {
        add_bin<M>(prefix, nh, o[j].bin);
        if (j >= sc.marks.size() || sc.marks[j] == 0) continue;
        sc.sums[2 * j] += sc.gain(s.nodes[k], add(prefix, miss));
        sc.sums[2 * j + 1] += sc.gain(s.nodes[k], prefix);
      }
    }
  }
  double best = 0.0;
  size_t best_order = 0, best_pos = 0;
  bool best_left = true, found = false;
  for (size_t oi = 0; oi < orders.size(); ++oi) {
    const OrderScan& sc = scans[oi];
    for (size_t j = 0; j + 1 < orders[oi].size(); ++j) {
      if (j >= sc.marks.size() || sc.marks[j] == 0) continue;
      for (int side = 0; side < 2; ++side) {
        const double v = sc.sums[2 * j + side];
        if (v > best) {
          best = v;
          best_order = oi;
          best_pos = j;
          best_left = side == 0;
          found = true;
        }
      }
    }
  }
  if (!found) return no_gain(f, 0.0);
  LevelSplit out = no_gain(f, best);
  out.is_categorical = true;
  out.missing_goes_left = best_left;
  out.cat_mask = category_prefix_mask(orders[best_order], best_pos + 1);
  return out;
}

// leaf_var_shrink: every candidate's four-moment histogram of every node of
// the level with two rows or more, built from the row-major bins: one pass
// over a node's rows per block of candidates, each (node, candidate) pair
// summed in the node's row order, so every entry is bitwise the one
// node_histogram gives for that node and feature. Tasks own disjoint (node,
// block) pieces, so the block size and the thread count change nothing in
// the sums.
class LevelHistograms {
 public:
  // Most candidates one pass over a node's rows serves.
  static constexpr size_t kMaxBlock = 12;
  static constexpr uint64_t M = 4;

  // False (and nothing built) when the row-major bins are missing or the
  // store would pass level_histogram_budget(M, rows, candidates); a larger
  // level keeps the per-feature path, so memory stays bounded by the rows.
  bool build(const ObliviousLevelState& s, std::span<const double> g, std::vector<double>& store) {
    const BinnedData& d = *s.data;
    const uint64_t nf = d.n_features;
    uint64_t cells = 0;
    if (__builtin_mul_overflow(nf, d.n_rows, &cells)) return false;
    const bool u8 = d.row_major_cache_u8.size() == cells;
    if (!u8 && d.row_major_cache.size() != cells) return false;
    const size_t nc = s.candidates.size();
    nbins_.resize(nc);
    offset_.resize(nc);
    uint64_t per_node = 0;
    for (size_t c = 0; c < nc; ++c) {
      const uint64_t f = s.candidates[c];
      if (f >= nf || f >= d.bin_edges.size()) return false;
      nbins_[c] = feature_bin_count(d, f);
      offset_[c] = per_node;
      per_node += M * nbins_[c];
    }
    node_stride_ = per_node;
    const size_t K = s.ranges.size();
    slot_.assign(K, kNoSlot);
    std::vector<size_t> built;  // nodes with a histogram, in level order
    for (size_t k = 0; k < K; ++k) {
      if (s.ranges[k].second - s.ranges[k].first < 2) continue;
      slot_[k] = built.size();
      built.push_back(k);
    }
    const uint64_t n_order = s.order.size();
    uint64_t total = 0;
    const uint64_t limit = level_histogram_budget(M, n_order, nc);
    if (__builtin_mul_overflow(per_node, uint64_t{built.size()}, &total) || total > limit) return false;
    if (store.size() < total + 2 * n_order) store.resize(total + 2 * n_order);
    data_ = store.data();
    // The (g, h) pairs in level order, so the passes read them in sequence.
    pairs_ = store.data() + total;
    const auto gather = [&](size_t b, size_t e) {
      hist::gather_grad_hess(g, s.h, s.order.subspan(b, e - b), pairs_ + 2 * b);
    };
    if (s.parallel)
      parallel_chunks(n_order, 65536, gather);
    else
      gather(0, n_order);
    miss_.assign(built.size() * nc, Moments{});
    n_candidates_ = nc;

    // A block of candidates shares each row read; smaller blocks when the
    // level has few nodes, so the pool still gets enough tasks.
    const size_t busy = std::max<size_t>(1, std::min<size_t>(built.size(), 64));
    const size_t block = std::clamp<size_t>(nc * busy / 32, 4, kMaxBlock);
    struct Task {
      size_t k, c0, c1;
    };
    std::vector<Task> tasks;
    for (const size_t k : built)
      for (size_t c0 = 0; c0 < nc; c0 += block) tasks.push_back({k, c0, std::min(nc, c0 + block)});
    const auto run = [&](size_t t) {
      const Task& task = tasks[t];
      if (u8)
        fill<uint8_t>(s, d.row_major_cache_u8.data(), task.k, task.c0, task.c1);
      else
        fill<uint16_t>(s, d.row_major_cache.data(), task.k, task.c0, task.c1);
    };
    if (s.parallel)
      parallel_for_each(tasks.size(), run);
    else
      for (size_t t = 0; t < tasks.size(); ++t) run(t);
    return true;
  }

  NodeFeatureHist get(size_t k, size_t c) const {
    const size_t slot = slot_[k];
    return interleaved4(data_ + slot * node_stride_ + offset_[c], miss_[slot * n_candidates_ + c]);
  }

 private:
  static constexpr size_t kNoSlot = ~size_t{0};

  // Gradient, hessian, squared gradient and count per bin, each in row-list
  // order.
  template <class Bin>
  void fill(const ObliviousLevelState& s, const Bin* rm, size_t k, size_t c0, size_t c1) {
    const uint64_t nf = s.data->n_features;
    double* node = data_ + slot_[k] * node_stride_;
    Moments* miss = miss_.data() + slot_[k] * n_candidates_;
    for (size_t c = c0; c < c1; ++c) std::fill_n(node + offset_[c], M * nbins_[c], 0.0);
    // The block's columns, bin counts and histogram bases, read once.
    const size_t nb_block = c1 - c0;
    uint64_t col[kMaxBlock];
    uint64_t limit[kMaxBlock];
    double* base[kMaxBlock];
    for (size_t j = 0; j < nb_block; ++j) {
      col[j] = s.candidates[c0 + j];
      limit[j] = nbins_[c0 + j];
      base[j] = node + offset_[c0 + j];
    }
    const uint32_t* order = s.order.data();
    const uint64_t end = s.ranges[k].second;
    constexpr uint64_t kAhead = 16;  // rows of a deep level lie far apart
    for (uint64_t i = s.ranges[k].first; i < end; ++i) {
      if (i + kAhead < end) __builtin_prefetch(rm + size_t{order[i + kAhead]} * nf + col[0]);
      const Bin* row = rm + size_t{order[i]} * nf;
      const double* gh = pairs_ + 2 * i;
      // The gradient and hessian travel as one pair of independent lanes.
      const __m128d pair = _mm_loadu_pd(gh);
      const double gr = gh[0], hr = gh[1];
      for (size_t j = 0; j < nb_block; ++j) {
        const uint16_t b = row[col[j]];
        if (b == MISSING_BIN) {
          Moments& m = miss[c0 + j];
          m.g += gr;
          m.h += hr;
          m.q += gr * gr;
          m.n += 1.0;
        } else if (b < limit[j]) {
          double* e = base[j] + M * size_t{b};
          _mm_storeu_pd(e, _mm_add_pd(_mm_loadu_pd(e), pair));
          e[2] += gr * gr;
          e[3] += 1.0;
        }
      }
    }
  }

  uint64_t node_stride_ = 0;
  size_t n_candidates_ = 0;
  double* data_ = nullptr;
  double* pairs_ = nullptr;
  std::vector<uint64_t> nbins_, offset_;
  std::vector<size_t> slot_;  // per node of the level: its histogram, or kNoSlot
  std::vector<Moments> miss_;
};

class LevelSource {
 public:
  static constexpr uint64_t moments = 4;
  LevelSource(const LevelHistograms& level, size_t candidate) : level_(level), c_(candidate) {}
  NodeFeatureHist operator()(size_t k) const { return level_.get(k, c_); }

 private:
  const LevelHistograms& level_;
  size_t c_;
};

void check_feature(const BinnedData& d, uint64_t f) {
  if (f >= d.n_features || (f + 1) * d.n_rows > d.bin_indices.size() || f >= d.bin_edges.size())
    throw InternalError("grow_tree_oblivious: feature " + std::to_string(f) + " outside the bins");
}

template <class Source>
LevelSplit eval_with(const ObliviousLevelState& s, uint64_t f, std::span<const double> g, Source&& make_source) {
  const BinnedData& d = *s.data;
  check_feature(d, f);
  const uint64_t nb = feature_bin_count(d, f);
  if (nb < 2) return no_gain(f, kNegInf);
  const uint16_t* column = d.bin_indices.data() + f * d.n_rows;
  auto source = make_source(column, nb);
  const bool categorical = f < d.is_categorical.size() && d.is_categorical[f];
  return categorical ? eval_categorical(s, f, nb, column, g, source) : eval_numeric(s, f, nb, column, source);
}

}  // namespace

LevelSplit scan_level_features_parallel(const ObliviousLevelState& s, std::span<const double> g) {
  const size_t nf = s.candidates.size();
  std::vector<LevelSplit> results(nf);
  const bool kept = !s.node_histograms.empty();
  std::vector<double> local_store;
  LevelHistograms level;
  const bool four = !kept && s.leaf_var_shrink > 0.0 &&
                    level.build(s, g, s.hist_store != nullptr ? *s.hist_store : local_store);
  const auto one = [&](size_t i) {
    const uint64_t f = s.candidates[i];
    if (kept)
      results[i] = eval_with(s, f, g, [&](const uint16_t*, uint64_t) { return KeptSource(s, i); });
    else if (four)
      results[i] = eval_with(s, f, g, [&](const uint16_t*, uint64_t) { return LevelSource(level, i); });
    else
      results[i] =
          eval_with(s, f, g, [&](const uint16_t* column, uint64_t nb) { return ColumnSource(s, column, g, nb); });
  };
  if (s.parallel)
    parallel_for_each(nf, one);
  else
    for (size_t i = 0; i < nf; ++i) one(i);
  // Strictly greater replaces, so ties keep the earlier feature and a NaN
  // gain never wins; the fold order is the list order for any thread count.
  LevelSplit best;
  for (LevelSplit& r : results)
    if (r.gain > best.gain) best = std::move(r);
  return best;
}

}  // namespace vellox
