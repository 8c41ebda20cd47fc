// Per-feature level evaluation. Layout: a node's histogram is bin-major with
// four f64 per bin (gradient, hessian, squared gradient, row count), summed
// in the node's row order; the level sums S[position][side] are accumulated
// node by node in level order, so every sum has one fixed order.
#include "tree/grow/oblivious_level.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tree/split/category_order.h"
#include "tree/grow/grow_common.h"
#include "tree/split/histogram.h"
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

LevelSplit eval_numeric(const ObliviousLevelState& s, uint64_t f, uint64_t nb, const uint16_t* column,
                        std::span<const double> g) {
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
  std::vector<double> hist(4 * nb);
  for (size_t k = 0; k < s.ranges.size(); ++k) {
    const auto rows = node_rows(s, k);
    if (rows.size() < 2) continue;
    Moments miss;
    node_histogram(column, g, s.h, rows, nb, hist.data(), miss);
    Moments prefix;
    for (uint64_t t = 0; t < t_first + t_count; ++t) {
      const double* e = hist.data() + 4 * t;
      prefix.g += e[0];
      prefix.h += e[1];
      prefix.q += e[2];
      prefix.n += e[3];
      if (t < t_first) continue;
      double* out = sums.data() + 2 * (t - t_first);
      out[0] += gain(s.nodes[k], add(prefix, miss));
      out[1] += gain(s.nodes[k], prefix);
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

LevelSplit eval_categorical(const ObliviousLevelState& s, uint64_t f, uint64_t nb, const uint16_t* column,
                            std::span<const double> g) {
  const BinnedData& d = *s.data;
  // Level totals per bin: node histograms added in level order.
  std::vector<double> tg(nb, 0.0), th(nb, 0.0);
  std::vector<double> hist(4 * nb);
  for (size_t k = 0; k < s.ranges.size(); ++k) {
    const auto rows = node_rows(s, k);
    if (rows.empty()) continue;
    Moments miss;
    node_histogram(column, g, s.h, rows, nb, hist.data(), miss);
    for (uint64_t b = 0; b < nb; ++b) {
      tg[b] += hist[4 * b];
      th[b] += hist[4 * b + 1];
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
    const auto rows = node_rows(s, k);
    if (rows.size() < 2) continue;
    Moments miss;
    node_histogram(column, g, s.h, rows, nb, hist.data(), miss);
    for (size_t oi = 0; oi < orders.size(); ++oi) {
      const CategoryOrder& o = orders[oi];
      OrderScan& sc = scans[oi];
      Moments prefix;
      for (size_t j = 0; j + 1 < o.size(); ++j) {
        const double* e = hist.data() + 4 * o[j].bin;
        prefix.g += e[0];
        prefix.h += e[1];
        prefix.q += e[2];
        prefix.n += e[3];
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
  uint64_t top = 0;
  for (size_t j = 0; j <= best_pos; ++j) top = std::max(top, orders[best_order][j].bin);
  out.cat_mask.assign(top / 64 + 1, 0);
  for (size_t j = 0; j <= best_pos; ++j) {
    const uint64_t b = orders[best_order][j].bin;
    out.cat_mask[b / 64] |= uint64_t{1} << (b % 64);
  }
  return out;
}

}  // namespace

LevelSplit eval_level_feature(const ObliviousLevelState& s, uint64_t f, std::span<const double> g) {
  const BinnedData& d = *s.data;
  if (f >= d.n_features || (f + 1) * d.n_rows > d.bin_indices.size() || f >= d.bin_edges.size())
    throw InternalError("grow_tree_oblivious: feature " + std::to_string(f) + " outside the bins");
  const uint64_t nb = feature_bin_count(d, f);
  if (nb < 2) return no_gain(f, kNegInf);
  const uint16_t* column = d.bin_indices.data() + f * d.n_rows;
  const bool categorical = f < d.is_categorical.size() && d.is_categorical[f];
  return categorical ? eval_categorical(s, f, nb, column, g) : eval_numeric(s, f, nb, column, g);
}

LevelSplit scan_level_features_parallel(const ObliviousLevelState& s, std::span<const double> g) {
  const size_t nf = s.candidates.size();
  std::vector<LevelSplit> results(nf);
  const auto one = [&](size_t i) { results[i] = eval_level_feature(s, s.candidates[i], g); };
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
