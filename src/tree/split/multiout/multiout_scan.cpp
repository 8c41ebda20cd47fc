// Multi-output per-feature scan: binning of the node's rows, the numeric
// threshold scan and the candidate score shared with the categorical search.
#include "tree/split/multiout/multiout_scan.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "tree/split/multiout/multiout_scan_detail.h"
#include "util/errors.h"

namespace vellox {

// Scores the splits of one feature for a multi-output node. multiout_scan_feature checks the
// buffers, decides full or diagonal statistics, gets the feature's per-bin gradient and hessian
// block through take_block (from the node's histogram or by binning the rows in bin_rows), sets
// the parent score and missing penalty, then runs the categorical search or one of two numeric
// scans. Both numeric scans walk thresholds in bin order, form sides with missing rows left and
// right, and pass raw side scores to finish_score, which applies gamma, the gain penalty, the
// pessimism and audit shrinks, the missing penalty and hashed noise. The scratch is overwritten
// per feature, so one scratch serves one scan at a time.
MultiOutSettings multiout_settings(const SplitRules& rules, double min_child_weight) {
  MultiOutSettings s;
  s.lambda = rules.lambda_reg;
  s.gamma = rules.gamma;
  s.min_child_weight = min_child_weight;
  s.random_strength = rules.random_strength;
  s.cat_smooth = rules.cat_smooth;
  s.gain_penalty = rules.gain_penalty;
  return s;
}

namespace {

using multiout_detail::FeatureScan;

constexpr double kMissingPenaltyFloor = 1e-12;
constexpr uint64_t kNoiseSeedMul = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kNoiseFeatureMul = 0x517CC1B727220A95ull;
constexpr uint64_t kNoiseMix = 0xBF58476D1CE4E5B9ull;

// Categorical features get one bin beyond their edge count, numeric ones one bin per edge; an
// index past bin_edges throws.
size_t feature_bins(const BinnedData& d, uint64_t f) {
  if (f >= d.bin_edges.size()) {
    throw InternalError("multi-output scan: feature " + std::to_string(f) + " beyond the " +
                        std::to_string(d.bin_edges.size()) + " edge vectors");
  }
  const bool cat = f < d.is_categorical.size() && d.is_categorical[f];
  return d.bin_edges[f].size() + (cat ? 1 : 0);
}

// Full statistics also need each probability buffer large enough for nb bins; if any is short the
// feature is scored diagonally, which is why multiout_node_split enlarges the scratch beforehand.
bool full_statistics_fit(const MultiOutData& data, const MultiOutNode& node, const MultiOutScanScratch& s,
                         size_t nb) {
  const size_t K = data.K;
  return K >= 3 && data.p.size() >= data.n * K && node.P.size() >= K && s.Pm.size() >= K &&
         node.Q.size() >= K * K && s.Qm.size() >= K * K && s.Pb.size() >= nb * K && s.Qb.size() >= nb * K * K;
}

// Step 1 and 2 of the scan: clear the feature's slots and add the node's rows
// in list order into the scratch's block (one pass fills every class; with
// the node's gradient pairs it reads them in row order). Of the outer products
// only the lower triangle (k >= l) is summed: the side gains read nothing else
// (the Cholesky solve reads entries i >= j), and each entry it does sum is the
// same sum in the same order.
void bin_rows(FeatureScan& fs) {
  MultiOutScanScratch& s = fs.scratch;
  const MultiOutData& d = fs.data;
  const size_t K = d.K, K2 = 2 * K, n = d.n, nb = fs.nb;
  const BinnedData& bd = d.binned;
  // Every row is checked before any summing, so a bad row throws with nothing half added.
  for (uint32_t r : fs.node.rows) {
    if (r >= bd.n_rows || r >= n) {
      throw InternalError("multi-output scan: row " + std::to_string(r) + " outside the data");
    }
  }
  const uint16_t* bins = bd.bin_indices.data() + fs.feature * bd.n_rows;
  double* block = s.block.data();
  uint32_t* counts = s.block_counts.data();
  // With precomputed gradient pairs multiout_block_build fills the block; otherwise the rows are
  // summed below.
  if (fs.node.sums.pairs != nullptr) {
    multiout_block_build(bins, nb, K, fs.node.rows, fs.node.sums.pairs, block, counts);
  } else {
    // Block layout: nb + 1 slots of 2K doubles holding (g, h) per class, slot nb for missing rows;
    // K = 3 and nb = 4 give 30 doubles.
    std::fill_n(block, (nb + 1) * K2, 0.0);
    std::fill_n(counts, nb + 1, 0u);
    const double* g = d.g.data();
    const double* h = d.h.data();
    for (uint32_t r : fs.node.rows) {
      const uint16_t b = bins[r];
      if (b >= nb && b != MISSING_BIN) {
        throw InternalError("multi-output scan: bin " + std::to_string(b) + " beyond the feature's bins");
      }
      const size_t slot = b == MISSING_BIN ? nb : b;
      double* dst = block + slot * K2;
      for (size_t k = 0; k < K; ++k) {
        dst[2 * k] += g[k * n + r];
        dst[2 * k + 1] += h[k * n + r];
      }
      ++counts[slot];
    }
  }
  // Diagonal scans need only the block; the probability sums below are for full mode.
  if (!fs.full) return;
  std::fill_n(s.Pb.begin(), nb * K, 0.0);
  std::fill_n(s.Qb.begin(), nb * K * K, 0.0);
  std::fill_n(s.Pm.begin(), K, 0.0);
  std::fill_n(s.Qm.begin(), K * K, 0.0);
  for (uint32_t r : fs.node.rows) {
    const uint16_t b = bins[r];
    // p is row-major with K entries per row, unlike the class-major g and h.
    const double* pr = d.p.data() + r * K;
    double* pb = b == MISSING_BIN ? s.Pm.data() : s.Pb.data() + b * K;
    double* qb = b == MISSING_BIN ? s.Qm.data() : s.Qb.data() + b * K * K;
    for (size_t k = 0; k < K; ++k) pb[k] += pr[k];
    multiout_add_outer_lower(qb, pr, K);
  }
}

// The feature's block: the node's when it has one and the scan is diagonal,
// otherwise binned now into the scratch. Copies the missing slot to Gm, Hm.
void take_block(FeatureScan& fs) {
  const MultiOutNodeSums& sums = fs.node.sums;
  // The node's histogram is used only in diagonal mode and only when its layout places the feature
  // (position ≥ 0).
  const int64_t at =
      !fs.full && sums.hist != nullptr && sums.layout != nullptr ? sums.layout->position(fs.feature) : -1;
  if (at >= 0) {
    // A shape mismatch throws rather than reading with the wrong strides.
    if (sums.layout->bins(static_cast<size_t>(at)) != fs.nb || sums.layout->K() != fs.data.K) {
      throw InternalError("multi-output scan: the node's histogram has another shape");
    }
    fs.block = multiout_block(*sums.layout, *sums.hist, static_cast<size_t>(at));
  } else {
    bin_rows(fs);
    fs.block = {fs.scratch.block.data(), fs.scratch.block_counts.data()};
  }
  // The missing slot begins at nb*2K; copying it into Gm and Hm serves fill_sides and
  // missing_penalty.
  const double* missing = fs.block.sums + fs.nb * 2 * fs.data.K;
  for (size_t k = 0; k < fs.data.K; ++k) {
    fs.scratch.Gm[k] = missing[2 * k];
    fs.scratch.Hm[k] = missing[2 * k + 1];
  }
}

double missing_penalty(const FeatureScan& fs) {
  double hm_tot = 0.0, h_tot = 0.0;
  for (size_t k = 0; k < fs.data.K; ++k) hm_tot += fs.scratch.Hm[k];
  for (size_t k = 0; k < fs.data.K; ++k) h_tot += fs.node.H[k];
  const double h_non = std::fmax(h_tot - hm_tot, 0.0);
  // Same rule as the random-threshold search, with the total taken from node.H: a node hessian of
  // 99 with some missing hessian gives 0.5*ln 100 ≈ 2.30; zero when either part is at most 1e-12.
  if (hm_tot > kMissingPenaltyFloor && h_non > kMissingPenaltyFloor) return 0.5 * std::log(1.0 + std::fmax(h_tot, 0.0));
  return 0.0;
}

// Numeric thresholds scored diagonally on the block's pairs: the same sides,
// sums and score as fill_sides and score_sides, class pairs side by side.
// Without missing rows (and without noise) candidate B has candidate A's
// sides bit for bit, so it can never replace it and is not scored.
SplitCandidate scan_thresholds_diagonal(FeatureScan& fs) {
  MultiOutScanScratch& s = fs.scratch;
  const MultiOutSettings& st = fs.settings;
  const size_t K = fs.data.K, K2 = 2 * K;
  const double lambda = st.lambda;
  double* pre = s.prefix_pairs.data();
  double* present = s.present_pairs.data();
  double* L = s.left_pairs.data();
  double* R = s.right_pairs.data();
  const double* missing = fs.block.sums + fs.nb * K2;
  std::fill_n(pre, K2, 0.0);
  multiout_present_pairs(K, fs.node.G.data(), fs.node.H.data(), missing, present);
  const int sides = fs.missing_rows() > 0 || st.random_strength > 0.0 ? 2 : 1;
  const uint64_t nf = std::max<uint64_t>(fs.data.binned.n_features, 1);
  // C counts thresholds over all features for the pessimism log: 10 features with 32 bins give
  // 10*31 = 310.
  const uint64_t C = nf * std::max<uint64_t>(fs.nb - 1, 1);
  SplitCandidate best = SplitCandidate::none(fs.feature);
  // Threshold t sends bins 0 through t left; the last bin is never a threshold.
  for (size_t t = 0; t + 1 < fs.nb; ++t) {
    multiout_add_pairs_baseline(pre, fs.block.sums + t * K2, K2);
    for (int side = 0; side < sides; ++side) {
      const bool missing_left = side == 0;
      multiout_side_pairs(K, missing_left, missing, present, pre, L, R);
      const double hl_total = multiout_pair_hessian_total(L, K), hr_total = multiout_pair_hessian_total(R, K);
      if (!(hl_total >= st.min_child_weight) || !(hr_total >= st.min_child_weight)) continue;
      const double left = multiout_diag_pair_score(L, K, lambda, s.left_terms.data());
      const double right = multiout_diag_pair_score(R, K, lambda, s.right_terms.data());
      double penalty = 0.0;
      if (st.gain_penalty > 0.0) {
        for (size_t k = 0; k < K; ++k) {
          penalty += 1.0 / (L[2 * k + 1] + lambda) + 1.0 / (R[2 * k + 1] + lambda) - 1.0 / (fs.node.H[k] + lambda);
        }
      }
      const double score = multiout_detail::finish_score(fs, left, right, hl_total, hr_total, penalty, C, false, 0,
                                                         2 * t + static_cast<uint64_t>(side));
      if (std::isfinite(score) && score > best.gain) {
        best.gain = score;
        best.threshold_bin = t;
        best.missing_goes_left = missing_left;
      }
    }
  }
  return best;
}

// The numeric scan with full statistics: sides through fill_sides, scores
// through score_sides.
SplitCandidate scan_thresholds(FeatureScan& fs) {
  MultiOutScanScratch& s = fs.scratch;
  const size_t K = fs.data.K;
  std::fill_n(s.sg.begin(), K, 0.0);
  std::fill_n(s.sh.begin(), K, 0.0);
  // The probability prefixes are cleared only in full mode, where fill_sides reads them.
  if (fs.full) {
    std::fill_n(s.sp.begin(), K, 0.0);
    std::fill_n(s.sq.begin(), K * K, 0.0);
  }
  const uint64_t nf = std::max<uint64_t>(fs.data.binned.n_features, 1);
  const uint64_t C = nf * std::max<uint64_t>(fs.nb - 1, 1);
  SplitCandidate best = SplitCandidate::none(fs.feature);
  for (size_t t = 0; t + 1 < fs.nb; ++t) {
    for (size_t k = 0; k < K; ++k) {
      s.sg[k] += fs.gb(k, t);
      s.sh[k] += fs.hb(k, t);
    }
    if (fs.full) {
      // In full mode sp and sq accumulate the probability and outer-product sums of bins 0 through
      // t alongside sg and sh.
      for (size_t k = 0; k < K; ++k) s.sp[k] += s.Pb[t * K + k];
      for (size_t i = 0; i < K * K; ++i) s.sq[i] += s.Qb[t * K * K + i];
    }
    // Unlike the diagonal scan, this path scores both missing directions even without missing
    // rows.
    for (int side = 0; side < 2; ++side) {
      const bool missing_left = side == 0;
      multiout_detail::fill_sides(fs, missing_left);
      const double score = multiout_detail::score_sides(fs, C, false, 0, 2 * t + static_cast<uint64_t>(side));
      if (std::isfinite(score) && score > best.gain) {
        best.gain = score;
        best.threshold_bin = t;
        best.missing_goes_left = missing_left;
      }
    }
  }
  return best;
}

}  // namespace

namespace multiout_detail {

void fill_sides(FeatureScan& fs, bool missing_left) {
  MultiOutScanScratch& s = fs.scratch;
  const MultiOutNode& nd = fs.node;
  const size_t K = fs.data.K;
  multiout_side_sums(K, missing_left, nd.G.data(), nd.H.data(), s.Gm.data(), s.Hm.data(), s.sg.data(), s.sh.data(),
                     s.lg.data(), s.lh.data(), s.rg.data(), s.rh.data());
  if (!fs.full) return;
  for (size_t k = 0; k < K; ++k) {
    // Missing probabilities join the left prefix only when missing goes left; the right side is
    // the node total minus the left.
    s.lp[k] = missing_left ? s.Pm[k] + s.sp[k] : s.sp[k];
    s.rp[k] = nd.P[k] - s.lp[k];
  }
  for (size_t i = 0; i < K * K; ++i) {
    s.lq[i] = missing_left ? s.Qm[i] + s.sq[i] : s.sq[i];
    s.rq[i] = nd.Q[i] - s.lq[i];
  }
}

double shrink_score(double score, double hl_total, double hr_total, double lambda, double c) {
  // m is the lighter side's hessian; the score is scaled by m/(m + c) and reduced by c times a
  // non-negative variance term, so m 8 and c 2 scale it by 0.8 before the subtraction.
  const double m = std::fmax(std::fmin(hl_total, hr_total), 0.0);
  double v = 0.5 * (1.0 / std::fmax(hl_total + lambda, 1e-12) + 1.0 / std::fmax(hr_total + lambda, 1e-12) -
                    1.0 / std::fmax(hl_total + hr_total + lambda, 1e-12));
  v = std::fmax(v, 0.0);
  return score * m / std::fmax(m + c, 1e-12) - c * v;
}

double multiout_noise_unit(uint64_t seed, uint64_t feature, uint64_t noise_index) {
  uint64_t x = (seed * kNoiseSeedMul + feature) * kNoiseFeatureMul + noise_index;
  x ^= x >> 32;
  x *= kNoiseMix;
  x ^= x >> 32;
  // The signed 64-bit hash divided by 2^63 gives a value in [-1, 1).
  return static_cast<double>(static_cast<int64_t>(x)) / 9223372036854775808.0;
}

double finish_score(const FeatureScan& fs, double left, double right, double hl_total, double hr_total,
                    double penalty_sum, uint64_t pessimism_count, bool categorical, uint64_t audit_count,
                    uint64_t noise_index) {
  const MultiOutSettings& st = fs.settings;
  const double lambda = st.lambda;
  // Raw score is half of left + right − parent, minus gamma.
  double score = 0.5 * (left + right - fs.parent) - st.gamma;
  if (st.gain_penalty > 0.0) score -= 0.5 * st.gain_penalty * penalty_sum;
  const BinnedData& bd = fs.data.binned;
  if (bd.split_pessimism > 0.0 && std::isfinite(score) && score > 0.0) {
    // The pessimism count goes through ln(max(count, 2)), so counts 0 and 1 shrink as if 2.
    const double c1 = bd.split_pessimism * std::log(static_cast<double>(std::max<uint64_t>(pessimism_count, 2)));
    score = shrink_score(score, hl_total, hr_total, lambda, c1);
  }
  // Categorical candidates get a second shrink with the audit strength and count, again only while
  // the score stays positive and finite.
  if (categorical && bd.cat_audit_strength > 0.0 && std::isfinite(score) && score > 0.0) {
    const double c2 = bd.cat_audit_strength * std::log(static_cast<double>(std::max<uint64_t>(audit_count, 2)));
    score = shrink_score(score, hl_total, hr_total, lambda, c2);
  }
  // The missing penalty is subtracted from every score, non-positive ones included.
  score -= fs.missing_penalty;
  if (st.random_strength > 0.0 && score > 0.0) {
    // Noise multiplies a positive score by 1 + strength*u: strength 0.5 and u = −0.5 give a factor
    // of 0.75.
    score = score * (1.0 + st.random_strength * multiout_noise_unit(fs.node.seed, fs.feature, noise_index));
  }
  return score;
}

double score_sides(FeatureScan& fs, uint64_t pessimism_count, bool categorical, uint64_t audit_count,
                   uint64_t noise_index) {
  MultiOutScanScratch& s = fs.scratch;
  const MultiOutSettings& st = fs.settings;
  const size_t K = fs.data.K;
  const double lambda = st.lambda;
  double hl_total = 0.0, hr_total = 0.0;
  for (size_t k = 0; k < K; ++k) hl_total += s.lh[k];
  for (size_t k = 0; k < K; ++k) hr_total += s.rh[k];
  // Checked first so that sides that can never be accepted skip the solves;
  // the accepted set is the same.
  if (!(hl_total >= st.min_child_weight) || !(hr_total >= st.min_child_weight)) {
    return -std::numeric_limits<double>::infinity();
  }
  double left = 0.0, right = 0.0;
  // Full mode solves each side through multiout_side_gain; the diagonal branch sums G²/(H + λ) per
  // class.
  if (fs.full) {
    left = multiout_side_gain(std::span<const double>(s.lg.data(), K), s.lp, s.lq, lambda, s.solve);
    right = multiout_side_gain(std::span<const double>(s.rg.data(), K), s.rp, s.rq, lambda, s.solve);
  } else {
    for (size_t k = 0; k < K; ++k) left += s.lg[k] * s.lg[k] / (s.lh[k] + lambda);
    for (size_t k = 0; k < K; ++k) right += s.rg[k] * s.rg[k] / (s.rh[k] + lambda);
  }
  double penalty = 0.0;
  if (st.gain_penalty > 0.0) {
    for (size_t k = 0; k < K; ++k) {
      // The gain penalty sums each class's change in inverse hessian from node to the two sides.
      penalty += 1.0 / (s.lh[k] + lambda) + 1.0 / (s.rh[k] + lambda) - 1.0 / (fs.node.H[k] + lambda);
    }
  }
  return finish_score(fs, left, right, hl_total, hr_total, penalty, pessimism_count, categorical, audit_count,
                      noise_index);
}

}  // namespace multiout_detail

void MultiOutScanScratch::size_for(size_t K, size_t max_bins, bool full) {
  // Every buffer is reassigned for K classes and max_bins; the block gets one extra slot for
  // missing rows, and the probability buffers are emptied when full is false.
  block.assign((max_bins + 1) * 2 * K, 0.0);
  block_counts.assign(max_bins + 1, 0);
  Gb.assign(K * max_bins, 0.0);
  Hb.assign(K * max_bins, 0.0);
  Gm.assign(K, 0.0);
  Hm.assign(K, 0.0);
  Pb.assign(full ? max_bins * K : 0, 0.0);
  Qb.assign(full ? max_bins * K * K : 0, 0.0);
  Pm.assign(full ? K : 0, 0.0);
  Qm.assign(full ? K * K : 0, 0.0);
  for (std::vector<double>* v : {&lg, &lh, &lp, &rg, &rh, &rp, &sg, &sh, &sp, &left_terms, &right_terms}) {
    v->assign(K, 0.0);
  }
  for (std::vector<double>* v : {&lq, &rq, &sq}) v->assign(K * K, 0.0);
  for (std::vector<double>* v : {&prefix_pairs, &present_pairs, &left_pairs, &right_pairs}) v->assign(2 * K, 0.0);
  solve.size_for(K);
  v.assign(K, 0.0);
  // The categorical search buffers are sized for up to max_bins categories.
  const size_t cat_bins = max_bins;
  present.reserve(cat_bins);
  order.reserve(cat_bins);
  chosen.reserve(cat_bins);
  cat_score.assign(cat_bins, 0.0);
  catv.assign(cat_bins * K, 0.0);
  records.reserve(cat_bins);
}

// The largest bin count over all features, the extra categorical bin included.
size_t multiout_max_bins(const BinnedData& binned) {
  size_t m = 0;
  for (uint64_t f = 0; f < binned.bin_edges.size(); ++f) m = std::max(m, feature_bins(binned, f));
  return m;
}

SplitCandidate multiout_scan_feature(uint64_t feature, const MultiOutData& data, const MultiOutSettings& settings,
                                     const MultiOutNode& node, bool full_request, MultiOutScanScratch& scratch) {
  const size_t nb = feature_bins(data.binned, feature);
  // A feature with fewer than two bins has no threshold and returns no split.
  if (nb < 2) return SplitCandidate::none(feature);
  const size_t K = data.K;
  if (K == 0 || node.G.size() < K || node.H.size() < K) throw InternalError("multi-output scan: node sums shorter than K");
  // These checks throw rather than let the scan write past the scratch or read past g and h.
  if (scratch.block.size() < (nb + 1) * 2 * K || scratch.block_counts.size() < nb + 1 || scratch.Gm.size() < K ||
      scratch.Hm.size() < K || scratch.lg.size() < K || scratch.lq.size() < K * K ||
      scratch.left_pairs.size() < 2 * K || data.g.size() < K * data.n || data.h.size() < K * data.n) {
    throw InternalError("multi-output scan: work buffers or gradients too short for feature " + std::to_string(feature));
  }
  FeatureScan fs{data, settings, node, scratch};
  fs.feature = feature;
  fs.nb = nb;
  // Full scoring needs both the request and buffers that fit this feature's nb.
  fs.full = full_request && full_statistics_fit(data, node, scratch, nb);
  take_block(fs);
  if (fs.full) {
    fs.parent = node.parent;
  } else {
    double parent = 0.0;
    // The diagonal parent is computed here from G and H; node.parent is read only in full mode.
    for (size_t k = 0; k < K; ++k) parent += node.G[k] * node.G[k] / (settings.lambda + node.H[k]);
    fs.parent = parent;
  }
  fs.missing_penalty = missing_penalty(fs);
  const bool cat = feature < data.binned.is_categorical.size() && data.binned.is_categorical[feature];
  if (cat) return multiout_detail::scan_categorical(fs);
  return fs.full ? scan_thresholds(fs) : scan_thresholds_diagonal(fs);
}

}  // namespace vellox
