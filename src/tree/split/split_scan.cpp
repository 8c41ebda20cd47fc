// Numeric threshold scan, the per-feature entry points and the contrast penalty.
#include "tree/split/split_scan.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "tree/split/split_scan_detail.h"
#include "tree/split/split_scan_gain.h"
#include "util/cpu_features.h"
#include "util/errors.h"
#include "util/numeric.h"

namespace vellox {

// The minimum child weight comes from the argument, not from rules.min_child_weight, so the
// caller's floored value is what every scan compares against; interval_splits keeps its false
// default.
SplitScanParams split_scan_params(const SplitRules& rules, double min_child_weight) {
  SplitScanParams p;
  p.lambda = rules.lambda_reg;
  p.l1 = rules.l1_reg;
  p.gamma = rules.gamma;
  p.min_child_weight = min_child_weight;
  p.noise_scale = rules.random_strength;
  p.cat_smooth = rules.cat_smooth;
  p.gain_penalty = rules.gain_penalty;
  p.seed = rules.seed;
  return p;
}
namespace scan {
namespace {

// Prefix sums for up to 64 thresholds are gathered into stack arrays, then scored in one vector
// call per missing-value variant.
constexpr size_t kBlock = 64;  // thresholds per block of the numeric scan

// L1 soft threshold on two lanes through masks: with l1 = 1, x = 3 gives 2, x = -4 gives -3, and x
// = -0.5 fails both comparisons and gives +0. A NaN lane also fails both and gives +0. A
// non-positive or NaN l1 returns x unchanged.
inline __m128d soft2(__m128d x, double l1) {
  if (!(l1 > 0.0)) return x;
  const __m128d l = _mm_set1_pd(l1);
  const __m128d nl = _mm_set1_pd(-l1);
  const __m128d above = _mm_and_pd(_mm_cmpgt_pd(x, l), _mm_sub_pd(x, l));
  const __m128d below = _mm_and_pd(_mm_cmplt_pd(x, nl), _mm_add_pd(x, l));
  return _mm_or_pd(above, below);
}

// Lane-wise s^2 / (h + lambda), the vector form of the scalar score_term.
inline __m128d score_term2(__m128d g, __m128d h, double lambda, double l1) {
  const __m128d s = soft2(g, l1);
  return _mm_div_pd(_mm_mul_pd(s, s), _mm_add_pd(h, _mm_set1_pd(lambda)));
}

}  // namespace

// Base gains of m consecutive thresholds, two per vector. Lane arithmetic is
// the scalar base_gain's, operation for operation, so the bits are the same.
//   left  = (GL + add_l.grad, HL + add_l.hess)
//   right = ((Gn - GL) + add_r.grad, (Hn - HL) + add_r.hess)
// A side lighter than min_child_weight makes the entry NaN: inadmissible, and
// dropped like any non-finite gain (no later step can make it finite).
void base_gains_baseline(const FeatureGain& fg, const double* gl, const double* hl, size_t m,
                         GradHessSum non_missing, GradHessSum add_l, GradHessSum add_r, double min_child_weight,
                         double* out) {
  const __m128d mcw = _mm_set1_pd(min_child_weight);
  const __m128d nan = _mm_set1_pd(std::numeric_limits<double>::quiet_NaN());
  const __m128d gn = _mm_set1_pd(non_missing.grad), hn = _mm_set1_pd(non_missing.hess);
  const __m128d alg = _mm_set1_pd(add_l.grad), alh = _mm_set1_pd(add_l.hess);
  const __m128d arg = _mm_set1_pd(add_r.grad), arh = _mm_set1_pd(add_r.hess);
  const __m128d parent = _mm_set1_pd(fg.parent_term);
  const __m128d half = _mm_set1_pd(0.5), gamma = _mm_set1_pd(fg.gamma);
  size_t j = 0;
  // Two thresholds per step: left adds add_l to the prefix and right adds add_r to (total -
  // prefix), in the same operation order as the scalar tail below.
  for (; j + 2 <= m; j += 2) {
    const __m128d g = _mm_loadu_pd(gl + j), h = _mm_loadu_pd(hl + j);
    const __m128d lg = _mm_add_pd(g, alg), lh = _mm_add_pd(h, alh);
    const __m128d rg = _mm_add_pd(_mm_sub_pd(gn, g), arg), rh = _mm_add_pd(_mm_sub_pd(hn, h), arh);
    const __m128d t = _mm_add_pd(score_term2(lg, lh, fg.lambda, fg.l1), score_term2(rg, rh, fg.lambda, fg.l1));
    const __m128d v = _mm_sub_pd(_mm_mul_pd(half, _mm_sub_pd(t, parent)), gamma);
    // Ordered comparisons are false for NaN, so a NaN hessian on either side also yields the NaN
    // "inadmissible" entry.
    const __m128d ok = _mm_and_pd(_mm_cmpge_pd(lh, mcw), _mm_cmpge_pd(rh, mcw));
    // SSE2 has no blend instruction, so and/andnot/or picks v where ok is set and NaN elsewhere.
    _mm_storeu_pd(out + j, _mm_or_pd(_mm_and_pd(ok, v), _mm_andnot_pd(ok, nan)));
  }
  // At most one entry is left when m is odd; it goes through the scalar base_gain under the same
  // admissibility test.
  for (; j < m; ++j) {
    const double lh = hl[j] + add_l.hess, rh = (non_missing.hess - hl[j]) + add_r.hess;
    out[j] = (lh >= min_child_weight && rh >= min_child_weight)
                 ? base_gain(fg, gl[j] + add_l.grad, lh, (non_missing.grad - gl[j]) + add_r.grad, rh)
                 : std::numeric_limits<double>::quiet_NaN();
  }
}

namespace {

// AVX2 copy of soft2; _CMP_GT_OQ and _CMP_LT_OQ are ordered, so NaN lanes behave as in the SSE
// version.
__attribute__((target("avx2"))) inline __m256d soft4(__m256d x, double l1) {
  if (!(l1 > 0.0)) return x;
  const __m256d l = _mm256_set1_pd(l1);
  const __m256d nl = _mm256_set1_pd(-l1);
  const __m256d above = _mm256_and_pd(_mm256_cmp_pd(x, l, _CMP_GT_OQ), _mm256_sub_pd(x, l));
  const __m256d below = _mm256_and_pd(_mm256_cmp_pd(x, nl, _CMP_LT_OQ), _mm256_add_pd(x, l));
  return _mm256_or_pd(above, below);
}

__attribute__((target("avx2"))) inline __m256d score_term4(__m256d g, __m256d h, double lambda, double l1) {
  const __m256d s = soft4(g, l1);
  return _mm256_div_pd(_mm256_mul_pd(s, s), _mm256_add_pd(h, _mm256_set1_pd(lambda)));
}

}  // namespace

// The baseline's lane arithmetic four thresholds at a time; the remainder
// goes through the baseline, so every entry gets the same bits.
__attribute__((target("avx2"))) void base_gains_avx2(const FeatureGain& fg, const double* gl, const double* hl,
                                                     size_t m, GradHessSum non_missing, GradHessSum add_l,
                                                     GradHessSum add_r, double min_child_weight, double* out) {
  const __m256d mcw = _mm256_set1_pd(min_child_weight);
  const __m256d nan = _mm256_set1_pd(std::numeric_limits<double>::quiet_NaN());
  const __m256d gn = _mm256_set1_pd(non_missing.grad), hn = _mm256_set1_pd(non_missing.hess);
  const __m256d alg = _mm256_set1_pd(add_l.grad), alh = _mm256_set1_pd(add_l.hess);
  const __m256d arg = _mm256_set1_pd(add_r.grad), arh = _mm256_set1_pd(add_r.hess);
  const __m256d parent = _mm256_set1_pd(fg.parent_term);
  const __m256d half = _mm256_set1_pd(0.5), gamma = _mm256_set1_pd(fg.gamma);
  size_t j = 0;
  for (; j + 4 <= m; j += 4) {
    const __m256d g = _mm256_loadu_pd(gl + j), h = _mm256_loadu_pd(hl + j);
    const __m256d lg = _mm256_add_pd(g, alg), lh = _mm256_add_pd(h, alh);
    const __m256d rg = _mm256_add_pd(_mm256_sub_pd(gn, g), arg), rh = _mm256_add_pd(_mm256_sub_pd(hn, h), arh);
    const __m256d t =
        _mm256_add_pd(score_term4(lg, lh, fg.lambda, fg.l1), score_term4(rg, rh, fg.lambda, fg.l1));
    const __m256d v = _mm256_sub_pd(_mm256_mul_pd(half, _mm256_sub_pd(t, parent)), gamma);
    const __m256d ok = _mm256_and_pd(_mm256_cmp_pd(lh, mcw, _CMP_GE_OQ), _mm256_cmp_pd(rh, mcw, _CMP_GE_OQ));
    // blendv takes v in lanes whose ok mask is set (all ones) and NaN in the others.
    _mm256_storeu_pd(out + j, _mm256_blendv_pd(nan, v, ok));
  }
  _mm256_zeroupper();  // the baseline tail is legacy SSE code
  // Up to three remaining thresholds, offset by j in every array.
  if (j < m) base_gains_baseline(fg, gl + j, hl + j, m - j, non_missing, add_l, add_r, min_child_weight, out + j);
}

namespace {

// The widest path this CPU runs.
inline void base_gains(const FeatureGain& fg, const double* gl, const double* hl, size_t m,
                       GradHessSum non_missing, GradHessSum add_l, GradHessSum add_r, double min_child_weight,
                       double* out) {
  widest(base_gains_baseline, base_gains_avx2)(fg, gl, hl, m, non_missing, add_l, add_r, min_child_weight, out);
}

// The last scored threshold of a variant, waiting for its successor. A NaN
// gain stands for "none": every judgement of it compares false.
struct Pending {
  // A NaN pending gain makes judge compute a NaN score, and NaN > best.score is false, so the
  // first threshold of a variant is never judged against anything.
  double v = std::numeric_limits<double>::quiet_NaN();
  uint64_t t = 0;
};

struct Best {
  // Stays at negative infinity when no threshold is judged, which makes the scan report no split.
  double score = kNegInf;
  uint64_t t = 0;
  bool missing_left = true;
};

// Neighbour smoothing: a scored threshold is judged when its variant scores
// the next one, leaning towards the successor when the successor is weaker.
// `next` is finite; with a finite pending gain the score is finite too, and
// plain comparisons give max(0, min(g_p, g)).
inline void judge(Best& best, const Pending& p, double next, bool missing_left) {
  // Example: p.v = 4 with next = 2 gives lower = 2 and s = 0.75 * 4 + 0.25 * 2 = 3.5; with next =
  // 6, s = 4; with next = -1, lower is clamped to 0 and s = 3. A non-positive p.v passes
  // unchanged.
  const double lower = next < p.v ? next : p.v;
  const double s = p.v <= 0.0 ? p.v : 0.75 * p.v + 0.25 * (lower > 0.0 ? lower : 0.0);
  if (s > best.score) best = {s, p.t, missing_left};
}

// A threshold with no scored successor is shrunk.
inline void judge_last(Best& best, const Pending& p, bool missing_left) {
  // Example: a pending gain of 5 scores 4.6; a NaN pending (a variant that never scored) changes
  // nothing.
  const double s = p.v > 0.0 ? 0.92 * p.v : p.v;
  if (s > best.score) best = {s, p.t, missing_left};
}

// Leaf values are -G / (lambda + H); a positive sign needs left <= right, a negative sign left >=
// right. Example: lambda = 1, left (-2, 1) gives 1 and right (-6, 2) gives 2, which passes for +1
// and fails for -1.
inline bool monotone_ok(int8_t sign, double lg, double lh, double rg, double rh, double lambda) {
  if (sign == 0) return true;
  const double left = -lg / (lambda + lh);
  const double right = -rg / (lambda + rh);
  return sign > 0 ? left <= right : left >= right;
}

}  // namespace

// Variant 0 sends missing rows left, variant 1 right; each keeps its own pending threshold, so a
// gain is smoothed only against the next scored threshold of the same variant.
SplitCandidate scan_numeric(const FeatureGain& fg, const double* gs, const double* hs, uint64_t nb,
                            GradHessSum missing, double min_child_weight, const NumericScanOptions& opt) {
  SplitCandidate out = SplitCandidate::none(fg.feature);
  // Fewer than two bins leave no threshold to scan.
  if (nb < 2) return out;
  const GradHessSum nm{fg.G - missing.grad, fg.H - missing.hess};
  const uint64_t thresholds = nb - 1;
  Tests tests;
  // The per-feature multiple-testing penalty, scaled by pessimism and counting every threshold of
  // the feature.
  tests.penalty = fg.pessimism * log_tests(fg.data->n_features, thresholds);
  tests.count = thresholds;
  const GradHessSum zero{};
  Pending pend[2];
  Best best;
  double gl_run = 0.0, hl_run = 0.0;
  double gl[kBlock], hl[kBlock], v_left[kBlock], v_right[kBlock];
  // With only the missing-value penalty among the later steps (the usual
  // case for features with missing values), those steps come down to one
  // subtraction, made before the finiteness check: a finite gain gives the
  // same value, a non-finite one stays non-finite.
  const bool shift_only = fg.extras && opt.monotone == 0 && !(fg.gain_penalty > 0.0) && !(fg.pessimism > 0.0) &&
                          !(fg.contrast > 0.0) && !(fg.noise_scale > 0.0);
  // The per-threshold block below runs only for monotone constraints or extras that are more than
  // a plain shift.
  const bool slow = (fg.extras && !shift_only) || opt.monotone != 0;
  for (uint64_t blk = 0; blk < thresholds; blk += kBlock) {
    // The last block may be short: 130 thresholds give blocks of 64, 64 and 2.
    const size_t m = static_cast<size_t>(std::min<uint64_t>(kBlock, thresholds - blk));
    for (size_t j = 0; j < m; ++j) {
      // The running sums carry across blocks, so gl[j] is the gradient sum of bins 0..blk + j.
      gl_run += gs[blk + j];
      hl_run += hs[blk + j];
      gl[j] = gl_run;
      hl[j] = hl_run;
    }
    // Missing sums are added to the left side here and, for the second variant, to the right side.
    base_gains(fg, gl, hl, m, nm, missing, zero, min_child_weight, v_left);
    if (opt.try_missing_right) base_gains(fg, gl, hl, m, nm, zero, missing, min_child_weight, v_right);
    const int variants = opt.try_missing_right ? 2 : 1;
    for (size_t j = 0; j < m; ++j) {
      const uint64_t t = blk + j;
      // A bin with zero hessian is not a candidate threshold: it is neither judged nor held as a
      // neighbour for smoothing.
      if (hs[t] == 0.0) continue;
      // Jumps straight to the final judgement, where each variant's pending threshold still gets
      // its last-threshold shrink.
      if (opt.stop_when_right_light && nm.hess - hl[j] < min_child_weight) goto done;
      for (int var = 0; var < variants; ++var) {
        double v = var == 0 ? v_left[j] : v_right[j];
        // Subtracted before the finiteness test, so the base-gain NaN of an inadmissible side
        // still drops the variant.
        if (shift_only) v -= fg.missing_penalty;
        if (!std::isfinite(v)) continue;  // also every inadmissible variant
        const bool ml = var == 0;
        if (slow) {
          // Adding 0.0 turns a -0 into +0 exactly as base_gains' addition of the zero sums does,
          // so these children match the ones that were scored.
          const double lg = ml ? gl[j] + missing.grad : gl[j] + 0.0;
          const double lh = ml ? hl[j] + missing.hess : hl[j] + 0.0;
          const double gr = nm.grad - gl[j], hr = nm.hess - hl[j];
          const double rg = ml ? gr + 0.0 : gr + missing.grad;
          const double rh = ml ? hr + 0.0 : hr + missing.hess;
          if (!monotone_ok(opt.monotone, lg, lh, rg, rh, fg.lambda)) continue;
          // Each threshold and variant gets its own hash key, 2t for missing-left and 2t + 1 for
          // missing-right.
          if (fg.extras) v = finish_gain(fg, v, lg, lh, rg, rh, tests, fg.hash_base + 2 * t + (ml ? 0 : 1));
          if (!std::isfinite(v)) continue;
        }
        // The previous pending threshold of this variant is judged now that its successor's gain
        // is known; then this threshold waits in its place.
        judge(best, pend[var], v, ml);
        pend[var] = {v, t};
      }
    }
  }
done:
  // With a single variant pend[1] is still NaN, so the second call changes nothing.
  judge_last(best, pend[0], true);
  judge_last(best, pend[1], false);
  if (best.score == kNegInf) return out;
  // The winner's left sums, in the scan's own summation order.
  double gl_best = 0.0, hl_best = 0.0;
  // Bins 0..best.t are summed in the same order as the running sums, giving the exact left sums
  // the winner was scored with.
  for (uint64_t b = 0; b <= best.t; ++b) {
    gl_best += gs[b];
    hl_best += hs[b];
  }
  out.gain = best.score;
  out.threshold_bin = best.t;
  out.missing_goes_left = best.missing_left;
  // The left child holds the missing rows only when they go left.
  out.left_grad_sum = best.missing_left ? gl_best + missing.grad : gl_best + 0.0;
  out.left_hess_sum = best.missing_left ? hl_best + missing.hess : hl_best + 0.0;
  return out;
}

SplitCandidate scan_histogram_slices(const BinnedData& data, uint64_t feature, const double* gs,
                                     const double* hs, uint64_t nb, GradHessSum missing, GradHessSum node,
                                     const SplitScanParams& params, int8_t monotone, bool from_rows) {
  if (nb < 2) return SplitCandidate::none(feature);
  const FeatureGain fg = make_feature_gain(data, feature, node, missing, params);
  // A feature beyond the is_categorical list is numeric.
  const bool categorical = feature < data.is_categorical.size() && data.is_categorical[feature];
  if (categorical)
    return scan_categorical(fg, gs, hs, nb, missing, params.min_child_weight, params.cat_smooth,
                            data.cat_prototype_bins);
  const bool has_missing = missing.grad != 0.0 || missing.hess != 0.0;
  NumericScanOptions opt;
  opt.monotone = monotone;
  // A scan over rows always tries missing-right; a caller's histogram slice tries it only when its
  // missing sums are non-zero.
  opt.try_missing_right = from_rows || has_missing;
  // The early stop applies only when no missing rows, L1, constraint, interval search, penalty,
  // noise, pessimism, contrast or category audit is active.
  opt.stop_when_right_light = !from_rows && !has_missing && !(params.l1 != 0.0) && monotone == 0 &&
                              !params.interval_splits && !(params.gain_penalty > 0.0) &&
                              !(params.noise_scale > 0.0) && !(data.split_pessimism > 0.0) &&
                              !(data.split_contrast_penalty > 0.0) && !(data.cat_audit_strength > 0.0);
  SplitCandidate best = scan_numeric(fg, gs, hs, nb, missing, params.min_child_weight, opt);
  if (params.interval_splits && monotone == 0) {
    SplitCandidate iv = interval_split_scan(data, feature, std::span<const double>(gs, nb),
                                            std::span<const double>(hs, nb), missing, node, params);
    // An interval split must beat 1.5 times the non-negative threshold gain: best 2 gives a bar of
    // 3 + 1e-12, and no split (negative infinity) gives 1e-12.
    const double bar = 1.5 * std::fmax(best.gain, 0.0) + 1e-12;
    if (iv.gain > bar) return iv;
  }
  return best;
}

}  // namespace scan

// The histogram comes from the feature's column over the node's rows; features flagged with
// missing values also gather the missing rows' sums.
SplitCandidate split_scan_feature(uint64_t feature, const BinnedData& data, const NodeRows& node_rows,
                                  GradHessSum node, const SplitScanParams& params, int8_t monotone,
                                  std::span<double> grad_scratch, std::span<double> hess_scratch) {
  const uint64_t nb = feature_bin_count(data, feature);
  if (nb < 2) return SplitCandidate::none(feature);
  if (grad_scratch.size() < nb || hess_scratch.size() < nb)
    throw InternalError("split_scan_feature: scratch shorter than the feature's bins");
  // Feature f's column fills bin_indices[f * n_rows, (f + 1) * n_rows); the saturating product
  // keeps the bound test from wrapping around.
  if (feature >= data.n_features || scan::sat_mul(feature + 1, data.n_rows) > data.bin_indices.size())
    throw InternalError("split_scan_feature: feature index out of range");
  const std::span<double> gs = grad_scratch.first(nb), hs = hess_scratch.first(nb);
  // Only the first nb entries of the scratch are cleared and used.
  std::fill(gs.begin(), gs.end(), 0.0);
  std::fill(hs.begin(), hs.end(), 0.0);
  const std::span<const uint16_t> column(data.bin_indices.data() + feature * data.n_rows, data.n_rows);
  GradHessSum missing;
  const bool flagged = feature < data.feature_has_missing.size() && data.feature_has_missing[feature];
  if (flagged)
    feature_histogram_with_missing(column, node_rows.g, node_rows.h, node_rows.rows, gs, hs, missing);
  else
    feature_histogram(column, node_rows.g, node_rows.h, node_rows.rows, gs, hs);
  return scan::scan_histogram_slices(data, feature, gs.data(), hs.data(), nb, missing, node, params, monotone,
                                     /*from_rows=*/true);
}

// Scans the caller's histogram slice as given; nothing is zeroed or copied.
SplitCandidate split_scan_histogram(uint64_t feature, const BinnedData& data,
                                    std::span<const double> grad_slice, std::span<const double> hess_slice,
                                    GradHessSum missing, GradHessSum node, const SplitScanParams& params,
                                    int8_t monotone) {
  const uint64_t nb = feature_bin_count(data, feature);
  if (nb < 2) return SplitCandidate::none(feature);
  if (grad_slice.size() < nb || hess_slice.size() < nb)
    throw InternalError("split_scan_histogram: slice shorter than the feature's bins");
  return scan::scan_histogram_slices(data, feature, grad_slice.data(), hess_slice.data(), nb, missing, node,
                                     params, monotone, /*from_rows=*/false);
}

double apply_split_contrast_penalty(const BinnedData& data, uint64_t feature, uint64_t tests, double gain,
                                    double left_g, double left_h, double right_g, double right_h,
                                    double lambda, double l1) {
  const double c = data.split_contrast_penalty;
  // Off, or a gain that is non-positive or non-finite: returned unchanged.
  if (!(c > 0.0) || !(std::isfinite(gain) && gain > 0.0)) return gain;
  const double d = scan::soft(right_g, l1) / (right_h + lambda) - scan::soft(left_g, l1) / (left_h + lambda);
  // Children with equal (or non-finite) value differences lose the whole gain.
  if (!std::isfinite(d) || std::fabs(d) <= 1e-15) return 0.0;
  const double noise = 1.0 / std::fmax(right_h + lambda, 1e-12) + 1.0 / std::fmax(left_h + lambda, 1e-12);
  const double w = std::fmax(d * d / std::fmax(noise, 1e-12), 0.0);
  const double l = std::fmax(scan::log_tests(data.n_features, tests), 1.0);
  // Also the case where the penalty c * l reaches the contrast w.
  if (c * l >= w) return 0.0;
  double out = gain * clamp_keep_nan(1.0 - c * l / w, 0.0, 1.0);
  const uint64_t n_raw = data.n_raw_features;
  // Appended features have an index at or past n_raw_features but below n_features.
  const bool appended = n_raw > 0 && n_raw <= feature && n_raw < data.n_features;
  if (appended && out > 0.0) {
    const double p = std::fmax(data.split_pessimism, 0.1 * c);
    if (p > 0.0) {
      // With n_raw = 10: pairs = 45, lq = ln 45 ≈ 3.81, and the gain is scaled by m / (m + p *
      // lq), where m is the lighter child's hessian.
      const uint64_t r = n_raw > 2 ? n_raw : 2;
      const uint64_t pairs = scan::sat_mul(r, r - 1) / 2;
      const double lq = std::fmax(std::log(static_cast<double>(pairs > 2 ? pairs : 2)), 1.0);
      const double m = std::fmax(std::fmin(left_h, right_h), 0.0);
      out *= m / std::fmax(m + p * lq, 1e-12);
    }
  }
  return out;
}

}  // namespace vellox
