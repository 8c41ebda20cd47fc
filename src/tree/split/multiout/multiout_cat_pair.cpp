// Multi-output categorical-pair split: ranking, exact pairs, bucketed pairs.
#include "tree/split/multiout/multiout_cat_pair.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "util/errors.h"
#include "util/stable_sort.h"

namespace vellox {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// Hessian floor below which the non-missing rows carry no prior; stage_prior then returns 0.
constexpr double kPriorHessFloor = 1e-10;

// The node and settings every stage reads, and the side-evaluation work space.
struct PairSearch {
  const MultiOutData& data;
  const MultiOutSettings& settings;
  const MultiOutNode& node;
  // Number of outputs; every per-class vector below has K entries, and the Q-shaped ones K * K.
  size_t K = 0;
  // Set only when K >= 3 and the node and data carry probability sums; it selects the Newton side
  // gains in stages 2 and 3.
  bool full = false;
  double parent = 0.0;    // base of stages 2 and 3
  double diagonal = 0.0;  // D, the base of stage 1
  // Feature count, at least 1, which scales the split_pessimism shrink.
  uint64_t nf = 1;
  // Scratch sized once in multiout_cat_pair_split and overwritten by every evaluate call: K
  // entries each, except ql and qr with K * K.
  std::vector<double> gl{}, hl{}, gr{}, hr{}, pl{}, ql{}, pr{}, qr{};
  SideGainScratch solve{};

  // Classes beyond node.w weigh 0 in the smoothed means.
  double w(size_t k) const { return k < node.w.size() ? node.w[k] : 0.0; }
};

// The best option of one feature or pair: its gain and missing side.
struct SideBest {
  // Negative infinity, so the first finite gain always replaces it.
  double gain = kNegInf;
  bool missing_left = true;
  bool improved = false;  // set by the last evaluate() when it replaced the best
};

// Statistics of a set of levels or cells: class sums (and in full mode the
// probability sums) of the non-missing rows, plus the missing rows' sums.
struct Sums {
  std::vector<double> G, H, P, Q;
  // P and Q stay empty outside full mode; Q is K by K, row-major.
  void reset(size_t K, bool full) {
    G.assign(K, 0.0);
    H.assign(K, 0.0);
    P.assign(full ? K : 0, 0.0);
    Q.assign(full ? K * K : 0, 0.0);
  }
};

// Scales a positive gain down by the weaker side. It multiplies by f = m / (m + T), with m the
// smaller side hessian, then subtracts v * T. v is half of 1/(λ+shl) + 1/(λ+shr) − 1/(λ+shl+shr),
// clamped at 0. With shl = shr = 10, λ = 0 and T = 2: f = 10/12 and v = 0.5 * (0.1 + 0.1 − 0.05) =
// 0.075, so a gain of 1 becomes about 0.683. The 1e-12 floors keep the divisions finite when λ and
// the sums are 0.
double shrink(double gain, double shl, double shr, double lambda, double T) {
  const double m = std::fmax(std::fmin(shl, shr), 0.0);
  const double f = m / std::fmax(m + T, 1e-12);
  const double v = std::fmax(0.5 * (1.0 / std::fmax(lambda + shl, 1e-12) + 1.0 / std::fmax(lambda + shr, 1e-12) -
                                    1.0 / std::fmax(lambda + shl + shr, 1e-12)),
                             0.0);
  return gain * f - v * T;
}

// Side evaluation of a left set with non-missing sums `left` and missing sums
// `missing`: missing rows left first, then right; `use_full` picks the Newton
// side gains (stages 2 and 3 in full mode), `base` is D or parent, `tests` the
// stage's number of tests.
void evaluate(PairSearch& ps, const Sums& left, const Sums& missing, bool use_full, double base, uint64_t tests,
              SideBest& best) {
  const size_t K = ps.K;
  const MultiOutSettings& st = ps.settings;
  const double lambda = st.lambda;
  const BinnedData& bd = ps.data.binned;
  best.improved = false;
  // Tries missing rows on the left, then on the right; the best changes only on a strictly larger
  // gain, so a tie keeps missing-left.
  for (int side = 0; side < 2; ++side) {
    const bool missing_left = side == 0;
    double shl = 0.0, shr = 0.0;
    // multiout_side_sums writes this side's class sums into gl, hl, gr and hr, which the rest of
    // the loop reads.
    multiout_side_sums(K, missing_left, ps.node.G.data(), ps.node.H.data(), missing.G.data(), missing.H.data(),
                       left.G.data(), left.H.data(), ps.gl.data(), ps.hl.data(), ps.gr.data(), ps.hr.data());
    for (size_t k = 0; k < K; ++k) shl += ps.hl[k];
    for (size_t k = 0; k < K; ++k) shr += ps.hr[k];
    // A side whose summed hessian is below min_child_weight is skipped, leaving best unchanged for
    // that missing side.
    if (shl < st.min_child_weight || shr < st.min_child_weight) continue;
    double score = 0.0;
    if (use_full) {
      for (size_t k = 0; k < K; ++k) {
        // The left probability sums are the non-missing left sums, plus the missing rows when they
        // go left; the right side is the node total minus that.
        ps.pl[k] = missing_left ? missing.P[k] + left.P[k] : left.P[k];
        ps.pr[k] = ps.node.P[k] - ps.pl[k];
      }
      for (size_t i = 0; i < K * K; ++i) {
        ps.ql[i] = missing_left ? missing.Q[i] + left.Q[i] : left.Q[i];
        ps.qr[i] = ps.node.Q[i] - ps.ql[i];
      }
      score = multiout_side_gain(ps.gl, ps.pl, ps.ql, lambda, ps.solve) +
              multiout_side_gain(ps.gr, ps.pr, ps.qr, lambda, ps.solve);
    } else {
      // Diagonal score: the sum over classes of G²/(λ+H) for both children.
      for (size_t k = 0; k < K; ++k) {
        score += ps.gl[k] * ps.gl[k] / (lambda + ps.hl[k]) + ps.gr[k] * ps.gr[k] / (lambda + ps.hr[k]);
      }
    }
    // base is D in stage 1 and parent in stages 2 and 3; the gain is half the score increase,
    // minus gamma.
    double gain = (score - base) * 0.5 - st.gamma;
    if (st.gain_penalty > 0.0) {
      double pen = 0.0;
      for (size_t k = 0; k < K; ++k) {
        // Per class, 1/(λ+hl) + 1/(λ+hr) − 1/(λ+node H); the total is scaled by half of
        // gain_penalty.
        pen += 1.0 / (lambda + ps.hl[k]) + 1.0 / (lambda + ps.hr[k]) - 1.0 / (lambda + ps.node.H[k]);
      }
      gain = gain - 0.5 * st.gain_penalty * pen;
    }
    if (bd.split_pessimism > 0.0 && std::isfinite(gain) && gain > 0.0) {
      // This shrink grows with the log of features times tests (at least log 2), so stages with
      // many candidate cuts pay more. The audit shrink below uses tests alone and acts on the
      // already shrunk gain. Only finite positive gains are shrunk.
      const double T = bd.split_pessimism * std::log(static_cast<double>(std::max<uint64_t>(ps.nf * tests, 2)));
      gain = shrink(gain, shl, shr, lambda, T);
    }
    if (bd.cat_audit_strength > 0.0 && std::isfinite(gain) && gain > 0.0) {
      const double T = bd.cat_audit_strength * std::log(static_cast<double>(std::max<uint64_t>(tests, 2)));
      gain = shrink(gain, shl, shr, lambda, T);
    }
    if (std::isfinite(gain) && gain > best.gain) {
      best.gain = gain;
      best.missing_left = missing_left;
      best.improved = true;
    }
  }
}

// (sum_k G w + cat_smooth * prior) / (sum_k H + cat_smooth) of a level or cell.
double smoothed_mean(const PairSearch& ps, const double* G, const double* H, size_t stride, double prior) {
  // stride lets one call read a level across class-major columns (stride L in stage 1) or a cell's
  // contiguous K values (stride 1). With K = 2, w = (1, 1), G = (2, −1), H = (1, 1), cat_smooth 2
  // and prior 0.5, the result is (1 + 1) / (2 + 2) = 0.5.
  double gw = 0.0, hs = 0.0;
  for (size_t k = 0; k < ps.K; ++k) gw += G[k * stride] * ps.w(k);
  for (size_t k = 0; k < ps.K; ++k) hs += H[k * stride];
  return (gw + ps.settings.cat_smooth * prior) / (hs + ps.settings.cat_smooth);
}

double stage_prior(const PairSearch& ps, const Sums& missing) {
  double num = 0.0, h_nm = 0.0;
  // Node totals minus the missing sums give the non-missing rows' weighted gradient and hessian;
  // the prior is their ratio.
  for (size_t k = 0; k < ps.K; ++k) num += (ps.node.G[k] - missing.G[k]) * ps.w(k);
  for (size_t k = 0; k < ps.K; ++k) h_nm += ps.node.H[k] - missing.H[k];
  return h_nm > kPriorHessFloor ? num / h_nm : 0.0;
}

// Features beyond is_categorical count as not categorical.
bool is_cat(const BinnedData& d, uint64_t f) { return f < d.is_categorical.size() && d.is_categorical[f]; }

uint64_t levels_of(const BinnedData& d, uint64_t f) {
  if (f >= d.bin_edges.size()) throw InternalError("categorical pair: feature " + std::to_string(f) + " has no edges");
  // A feature with E edges has E + 1 levels; one without an edge entry throws.
  return d.bin_edges[f].size() + 1;
}

uint16_t bin_at(const BinnedData& d, uint64_t f, uint32_t r, uint64_t levels) {
  if (r >= d.n_rows) throw InternalError("categorical pair: row " + std::to_string(r) + " outside the bins");
  // Bins are stored feature by feature, at f * n_rows + r; MISSING_BIN passes the level check and
  // is handled by the caller.
  const uint16_t b = d.bin_indices[f * d.n_rows + r];
  if (b != MISSING_BIN && b >= levels) throw InternalError("categorical pair: bin beyond the feature's levels");
  return b;
}

struct FeatureRecord {
  uint64_t feature = 0;
  double gain = kNegInf;
  std::vector<size_t> levels;  // present levels in key order
  // Filled only for the top-ranked features: level to bucket in [0, k_buckets).
  std::vector<uint8_t> bucket_map;
};

// Stage 1 for one feature: the best grouping gain along its smoothed-mean order.
bool rank_feature(PairSearch& ps, uint64_t f, FeatureRecord& out) {
  // Stage 1 scores one feature alone. It sums each level's class gradients and hessians, sorts the
  // levels with a positive hessian sum by smoothed mean, and scores every prefix of that order as
  // the left side with the diagonal score against D. It returns false for fewer than two levels,
  // fewer than two present levels, or when no cut passes min_child_weight.
  const BinnedData& bd = ps.data.binned;
  const size_t K = ps.K, n = ps.data.n;
  const uint64_t L = levels_of(bd, f);
  if (L < 2) return false;
  // Class-major layout: level b of class k sits at b + k * L, which is why smoothed_mean reads it
  // with stride L.
  std::vector<double> G(L * K, 0.0), H(L * K, 0.0);
  Sums missing, left;
  missing.reset(K, false);
  for (uint32_t r : ps.node.rows) {
    const uint16_t b = bin_at(bd, f, r, L);
    for (size_t k = 0; k < K; ++k) {
      const double gv = ps.data.g[k * n + r], hv = ps.data.h[k * n + r];
      if (b == MISSING_BIN) {
        missing.G[k] += gv;
        missing.H[k] += hv;
      } else {
        G[b + k * L] += gv;
        H[b + k * L] += hv;
      }
    }
  }
  std::vector<size_t> present;
  for (size_t b = 0; b < L; ++b) {
    double hs = 0.0;
    for (size_t k = 0; k < K; ++k) hs += H[b + k * L];
    // Only levels whose hessian sum over the node's rows is positive are kept.
    if (hs > 0.0) present.push_back(b);
  }
  const size_t c = present.size();
  if (c < 2) return false;
  const double prior = stage_prior(ps, missing);
  std::vector<double> key(L, 0.0);
  for (size_t b : present) key[b] = smoothed_mean(ps, &G[b], &H[b], L, prior);
  // The stable sort keeps equal keys in level order.
  stable_sort_fixed(std::span<size_t>(present), [&](size_t a, size_t b) { return key[a] < key[b]; });
  left.reset(K, false);
  SideBest best;
  // c levels give c − 1 cuts, scored as c − 1 tests; the last level always stays right.
  for (size_t i = 0; i + 1 < c; ++i) {
    for (size_t k = 0; k < K; ++k) {
      left.G[k] += G[present[i] + k * L];
      left.H[k] += H[present[i] + k * L];
    }
    evaluate(ps, left, missing, false, ps.diagonal, c - 1, best);
  }
  // A feature whose every cut failed keeps gain −infinity and is dropped.
  if (!std::isfinite(best.gain)) return false;
  out.feature = f;
  out.gain = best.gain;
  out.levels = std::move(present);
  return true;
}

// Cell statistics of a pair: class sums per cell (cell-major, K per cell) and,
// in full mode, probability sums; rows missing in either feature go to `missing`.
struct CellStats {
  std::vector<double> G, H, P, Q;
  Sums missing;
};

template <class CellOf>
void accumulate_cells(const PairSearch& ps, uint64_t fa, uint64_t fb, size_t cells, CellOf cell_of, CellStats& cs) {
  // cell_of maps a pair of non-missing bins to a cell; a row missing in either feature adds to
  // cs.missing only. In full mode P sums each row's probabilities and Q their outer product p pᵀ,
  // K by K per cell.
  const BinnedData& bd = ps.data.binned;
  const size_t K = ps.K, n = ps.data.n;
  const uint64_t La = levels_of(bd, fa), Lb = levels_of(bd, fb);
  cs.G.assign(cells * K, 0.0);
  cs.H.assign(cells * K, 0.0);
  cs.P.assign(ps.full ? cells * K : 0, 0.0);
  cs.Q.assign(ps.full ? cells * K * K : 0, 0.0);
  cs.missing.reset(K, ps.full);
  for (uint32_t r : ps.node.rows) {
    const uint16_t ba = bin_at(bd, fa, r, La), bb = bin_at(bd, fb, r, Lb);
    const bool miss = ba == MISSING_BIN || bb == MISSING_BIN;
    double* G = miss ? cs.missing.G.data() : cs.G.data() + cell_of(ba, bb) * K;
    double* H = miss ? cs.missing.H.data() : cs.H.data() + cell_of(ba, bb) * K;
    for (size_t k = 0; k < K; ++k) {
      G[k] += ps.data.g[k * n + r];
      H[k] += ps.data.h[k * n + r];
    }
    if (!ps.full) continue;
    double* P = miss ? cs.missing.P.data() : cs.P.data() + cell_of(ba, bb) * K;
    double* Q = miss ? cs.missing.Q.data() : cs.Q.data() + cell_of(ba, bb) * K * K;
    // Probabilities are row-major with K per row, unlike g and h, which are class-major with
    // stride n.
    const double* pr = ps.data.p.data() + static_cast<size_t>(r) * K;
    for (size_t a = 0; a < K; ++a) {
      P[a] += pr[a];
      for (size_t b = 0; b < K; ++b) Q[a * K + b] += pr[a] * pr[b];
    }
  }
}

std::vector<size_t> present_cells(const PairSearch& ps, const CellStats& cs, size_t cells) {
  // Cells with a positive hessian sum, in ascending index order.
  std::vector<size_t> out;
  for (size_t c = 0; c < cells; ++c) {
    double hs = 0.0;
    for (size_t k = 0; k < ps.K; ++k) hs += cs.H[c * ps.K + k];
    if (hs > 0.0) out.push_back(c);
  }
  return out;
}

void add_cell(const PairSearch& ps, const CellStats& cs, size_t c, Sums& left) {
  // Adds one cell's class sums, and in full mode its P and Q, into left.
  const size_t K = ps.K;
  for (size_t k = 0; k < K; ++k) {
    left.G[k] += cs.G[c * K + k];
    left.H[k] += cs.H[c * K + k];
  }
  if (!ps.full) return;
  for (size_t k = 0; k < K; ++k) left.P[k] += cs.P[c * K + k];
  for (size_t i = 0; i < K * K; ++i) left.Q[i] += cs.Q[c * K * K + i];
}

SplitCandidate pair_candidate(const FeatureRecord& a, const FeatureRecord& b, double gain, bool missing_left,
                              uint64_t cell_mask, uint8_t k_buckets, std::vector<uint8_t> map_a,
                              std::vector<uint8_t> map_b) {
  // cell_mask has bit c set for each cell c that goes left; k_buckets is the cell count along
  // feature b, so cell = bucket_a * k_buckets + bucket_b.
  SplitCandidate c;
  c.gain = gain;
  c.feature = a.feature;
  c.feat2 = static_cast<uint32_t>(b.feature);
  c.is_cat_pair = true;
  c.missing_goes_left = missing_left;
  c.cell_mask = cell_mask;
  c.k_buckets = k_buckets;
  c.bucket_map_a = std::move(map_a);
  c.bucket_map_b = std::move(map_b);
  return c;
}

std::vector<uint8_t> identity_map(uint64_t L) {
  // Maps level i to bucket i, so for exact pairs the cells are raw level pairs.
  std::vector<uint8_t> m(L);
  for (uint64_t i = 0; i < L; ++i) m[i] = static_cast<uint8_t>(i);
  return m;
}

// Stage 2 scores every split of the pair's present cells into two nonempty sets, using the
// stage-2/3 base. Lb above 255 is rejected, which keeps it within the uint8_t k_buckets. The cell
// counts are bounded by kMultiOutPairExactMaxCells.
void exact_pair(PairSearch& ps, const FeatureRecord& ra, const FeatureRecord& rb, double threshold,
                SplitCandidate& best_pair) {
  const BinnedData& bd = ps.data.binned;
  const uint64_t La = levels_of(bd, ra.feature), Lb = levels_of(bd, rb.feature);
  if (La < 2 || La > kMultiOutPairExactMaxCells || La * Lb > kMultiOutPairExactMaxCells || Lb > 255) return;
  CellStats cs;
  accumulate_cells(ps, ra.feature, rb.feature, La * Lb,
                   [Lb](uint16_t ba, uint16_t bb) { return static_cast<size_t>(ba) * Lb + bb; }, cs);
  const std::vector<size_t> present = present_cells(ps, cs, La * Lb);
  const size_t c = present.size();
  if (c < 2 || c > kMultiOutPairExactMaxCells) return;
  // Subsets of the first c − 1 cells only, so present[c − 1] is always right and no split is
  // scored again as its mirror. For c = 3, s = 1, 2, 3 gives the left sets {0}, {1} and {0, 1}.
  // Starting s at 1 keeps the left side nonempty.
  const uint64_t subsets = (uint64_t{1} << (c - 1)) - 1;
  SideBest best;
  uint64_t best_mask = 0;
  Sums left;
  for (uint64_t s = 1; s <= subsets; ++s) {
    left.reset(ps.K, ps.full);
    uint64_t mask = 0;
    for (size_t j = 0; j < c; ++j) {
      if ((s >> j) & 1u) {
        add_cell(ps, cs, present[j], left);
        mask |= uint64_t{1} << present[j];
      }
    }
    evaluate(ps, left, cs.missing, ps.full, ps.parent, subsets, best);
    // best.improved is true only when this subset set a new best, so best_mask follows the winning
    // subset.
    if (best.improved) best_mask = mask;
  }
  // The result is kept only above threshold and above the best pair so far.
  if (std::isfinite(best.gain) && best.gain > threshold && best.gain > best_pair.gain) {
    best_pair = pair_candidate(ra, rb, best.gain, best.missing_left, best_mask, static_cast<uint8_t>(Lb),
                               identity_map(La), identity_map(Lb));
  }
}

// Stage 3 groups rows by the two features' bucket maps into k by k cells and sorts the present
// cells by smoothed mean. It scores every prefix of that order as the left set, as in stage 1, but
// with the stage-2/3 base and full mode when set.
void bucketed_pair(PairSearch& ps, const FeatureRecord& ra, const FeatureRecord& rb, uint64_t k, double threshold,
                   SplitCandidate& best_pair) {
  CellStats cs;
  const std::vector<uint8_t>& ma = ra.bucket_map;
  const std::vector<uint8_t>& mb = rb.bucket_map;
  accumulate_cells(ps, ra.feature, rb.feature, k * k,
                   [&](uint16_t ba, uint16_t bb) { return static_cast<size_t>(ma[ba]) * k + mb[bb]; }, cs);
  std::vector<size_t> order = present_cells(ps, cs, k * k);
  const size_t c = order.size();
  if (c < 2) return;
  const double prior = stage_prior(ps, cs.missing);
  std::vector<double> key(k * k, 0.0);
  // Cells are stored cell-major with K per cell, so the stride is 1.
  for (size_t cell : order) key[cell] = smoothed_mean(ps, &cs.G[cell * ps.K], &cs.H[cell * ps.K], 1, prior);
  stable_sort_fixed(std::span<size_t>(order), [&](size_t a, size_t b) { return key[a] < key[b]; });
  SideBest best;
  size_t best_pos = 0;
  Sums left;
  left.reset(ps.K, ps.full);
  for (size_t i = 0; i + 1 < c; ++i) {
    add_cell(ps, cs, order[i], left);
    evaluate(ps, left, cs.missing, ps.full, ps.parent, c - 1, best);
    if (best.improved) best_pos = i;
  }
  if (std::isfinite(best.gain) && best.gain > threshold && best.gain > best_pair.gain) {
    uint64_t mask = 0;
    // The mask collects cells order[0] through order[best_pos], the winning prefix.
    for (size_t i = 0; i <= best_pos; ++i) mask |= uint64_t{1} << order[i];
    best_pair = pair_candidate(ra, rb, best.gain, best.missing_left, mask, static_cast<uint8_t>(k), ma, mb);
  }
}

}  // namespace

SplitCandidate multiout_cat_pair_split(const MultiOutData& data, const MultiOutSettings& settings,
                                       const MultiOutNode& node, double numeric_gain,
                                       std::span<const uint64_t> features, bool full_flag, uint64_t depth,
                                       const JitCatPairConfig& config) {
  const size_t K = data.K;
  // Returns an empty candidate for fewer than two outputs, a disabled config, a node too deep or
  // too small, or no features; fewer than two categorical features also end the search.
  if (K < 2 || !config.enabled || depth > config.max_node_depth || node.rows.size() < config.min_node_rows ||
      features.empty()) {
    return SplitCandidate{};
  }
  const BinnedData& bd = data.binned;
  size_t n_cat = 0;
  for (uint64_t f : features) n_cat += is_cat(bd, f) ? 1 : 0;
  if (n_cat < 2) return SplitCandidate{};

  PairSearch ps{data, settings, node};
  ps.K = K;
  // Full mode also needs probability sums of the right sizes for the node and for every row.
  ps.full = full_flag && K >= 3 && node.P.size() >= K && node.Q.size() >= K * K && data.p.size() >= K * data.n;
  double d = 0.0;
  // D is the diagonal parent score, the sum of G²/(λ+H); without full mode it is also the base of
  // stages 2 and 3.
  for (size_t k = 0; k < K; ++k) d += node.G[k] * node.G[k] / (settings.lambda + node.H[k]);
  ps.diagonal = d;
  ps.parent = ps.full ? node.parent : d;
  ps.nf = std::max<uint64_t>(bd.n_features, 1);
  for (std::vector<double>* v : {&ps.gl, &ps.hl, &ps.gr, &ps.hr, &ps.pl, &ps.pr}) v->assign(K, 0.0);
  ps.ql.assign(K * K, 0.0);
  ps.qr.assign(K * K, 0.0);
  ps.solve.size_for(K);
  // A pair must beat gain_margin times the numeric gain when that gain is finite and positive,
  // otherwise just 0.
  const double threshold = std::isfinite(numeric_gain) && numeric_gain > 0.0 ? config.gain_margin * numeric_gain : 0.0;

  std::vector<FeatureRecord> records;
  for (uint64_t f : features) {
    if (!is_cat(bd, f)) continue;
    FeatureRecord rec;
    if (rank_feature(ps, f, rec)) records.push_back(std::move(rec));
  }
  if (records.size() < 2) return SplitCandidate{};
  // Descending gain, ties keeping feature order; only the first top_k go on to the pair stages.
  stable_sort_fixed(std::span<FeatureRecord>(records),
                    [](const FeatureRecord& a, const FeatureRecord& b) { return a.gain > b.gain; });
  const size_t top = std::min<uint64_t>(config.top_k, records.size());
  const uint64_t k = config.k_buckets;
  // A k of 0, or k² above kMultiOutPairMaxCells, ends the search before any pair is tried.
  if (k == 0 || k * k > kMultiOutPairMaxCells) return SplitCandidate{};
  for (size_t i = 0; i < top; ++i) {
    FeatureRecord& r = records[i];
    r.bucket_map.assign(levels_of(bd, r.feature), 0);
    const uint64_t c = r.levels.size();
    // Spreads the c present levels evenly over k buckets in key order: c = 5 and k = 3 give 0, 0,
    // 1, 1, 2. Levels that are not present stay in bucket 0.
    for (uint64_t j = 0; j < c; ++j) r.bucket_map[r.levels[j]] = static_cast<uint8_t>(std::min(j * k / c, k - 1));
  }

  SplitCandidate best_pair;
  // Exact pairs run first; a bucketed pair replaces the result only with a strictly higher gain.
  for (size_t a = 0; a < top; ++a)
    for (size_t b = a + 1; b < top; ++b) exact_pair(ps, records[a], records[b], threshold, best_pair);
  for (size_t a = 0; a < top; ++a)
    for (size_t b = a + 1; b < top; ++b) bucketed_pair(ps, records[a], records[b], k, threshold, best_pair);
  return best_pair;
}

}  // namespace vellox
