#include "tree/grow/honest_level.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tree/walk/routing.h"
#include "tree/split/split_scan.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {
namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr uint32_t kNoSlice = std::numeric_limits<uint32_t>::max();

SplitScanParams scan_params(const HonestNodeInputs& in) {
  SplitScanParams p;
  p.lambda = in.lambda;
  p.l1 = 0.0;
  p.gamma = in.gamma;
  p.min_child_weight = in.mcw;
  p.noise_scale = in.random_strength;
  p.cat_smooth = in.cat_smooth;
  p.gain_penalty = in.gain_penalty;
  p.interval_splits = false;
  p.seed = in.node_seed;
  return p;
}

// `gh`, when given, holds (g[rows[i]], h[rows[i]]) at gh[2i], gh[2i + 1]: the
// same values read in the same order, gathered once per node so that each
// feature's pass reads them sequentially instead of at random rows.
double eval_fixed_split_core(const BinnedData& data, std::span<const double> g, std::span<const double> h,
                             const double* gh, std::span<const uint32_t> rows, uint64_t feature, double G, double H, double lambda,
                        double gamma, double min_child_hess, double gain_penalty, uint16_t threshold_bin,
                        bool missing_goes_left, bool is_cat, std::span<const uint64_t> cat_mask) {
  if (rows.size() < 2 || H < min_child_hess) return kNegInf;
  if (feature >= data.n_features || (feature + 1) * data.n_rows > data.bin_indices.size())
    throw InternalError("eval_fixed_split: feature " + std::to_string(feature) + " outside the bins");
  const uint16_t* column = data.bin_indices.data() + feature * data.n_rows;
  const uint64_t limit = std::min<uint64_t>({data.n_rows, g.size(), h.size()});
  // Every row adds to the sums, a row off the side adding +0.0 instead of its
  // value: the sums start at +0.0 and so never hold -0.0, which makes s + 0.0
  // bitwise s, and the running order stays the row-list order. Selecting the
  // addend avoids a mispredicted branch per row (a split sends rows either way
  // at random).
  double gl = 0.0, hl = 0.0, hm = 0.0;
  const auto walk = [&](auto goes_left_bin) {
    const size_t n = rows.size();
    for (size_t i = 0; i < n; ++i) {
      const uint32_t r = rows[i];
      if (r >= limit) throw InternalError("eval_fixed_split: row " + std::to_string(r) + " out of range");
      const uint16_t b = column[r];
      const bool missing = b == MISSING_BIN;
      const bool left = missing ? missing_goes_left : goes_left_bin(b);
      const double gv = gh != nullptr ? gh[2 * i] : g[r];
      const double hv = gh != nullptr ? gh[2 * i + 1] : h[r];
      hm += missing ? hv : 0.0;
      gl += left ? gv : 0.0;
      hl += left ? hv : 0.0;
    }
  };
  if (is_cat) {
    const uint64_t* words = cat_mask.data();
    const size_t n_words = cat_mask.size();
    walk([&](uint16_t b) { return size_t{b} / 64 < n_words && ((words[b / 64] >> (b % 64)) & 1u) != 0; });
  } else {
    walk([&](uint16_t b) { return b <= threshold_bin; });
  }
  const double hr = H - hl;
  if (hl < min_child_hess || hr < min_child_hess) return kNegInf;
  const double gr = G - gl;
  double gain = 0.5 * (gl * gl / (lambda + hl) + gr * gr / (lambda + hr) - G * G / (H + lambda)) - gamma;
  if (gain_penalty > 0.0)
    gain -= 0.5 * gain_penalty * (1.0 / (lambda + hl) + 1.0 / (lambda + hr) - 1.0 / (lambda + H));
  const double p = data.split_pessimism;
  if (p > 0.0 && std::isfinite(gain) && gain > 0.0) {
    const uint64_t bins = feature_bin_count(data, feature);
    const uint64_t t = bins > 0 ? bins - 1 : 0;
    const uint64_t f = std::max<uint64_t>(data.n_features, 1);
    uint64_t tests = 0;
    if (__builtin_mul_overflow(std::max<uint64_t>(t, 1), f, &tests)) tests = std::numeric_limits<uint64_t>::max();
    tests = std::max<uint64_t>(tests, 2);
    const double P = p * std::log(static_cast<double>(tests));
    const double q = std::fmax(std::fmin(hl, hr), 0.0);
    const double shrink = q / std::fmax(q + P, 1e-12);
    const double w = std::fmax(0.5 * (1.0 / std::fmax(lambda + hl, 1e-12) + 1.0 / std::fmax(lambda + hr, 1e-12) -
                                      1.0 / std::fmax(lambda + H, 1e-12)),
                               0.0);
    gain = gain * shrink - w * P;
  }
  if (hm > 1e-12 && std::fmax(H - hm, 0.0) > 1e-12) gain -= 0.5 * std::log(std::fmax(H, 0.0) + 1.0);
  return gain;
}

// The scanned candidate's gain replaced by its combined score. `gh` as for
// eval_fixed_split_core (may be null).
void combine_in_place(const HonestNodeInputs& in, SplitCandidate& c, const double* gh = nullptr) {
  const double e = eval_fixed_split_core(*in.data, in.g, in.h, gh, in.estimation_rows, c.feature, in.estimation_sums.grad,
                                         in.estimation_sums.hess, in.lambda, in.gamma, in.mcw, in.gain_penalty,
                                         static_cast<uint16_t>(std::min<uint64_t>(c.threshold_bin, MISSING_BIN)),
                                         c.missing_goes_left, c.is_cat, c.cat_mask);
  c.gain = combine_honest_scores(in.combine_mode, c.gain, e);
}

}  // namespace

double combine_honest_scores(uint8_t mode, double split_score, double estimation_score) {
  const double a = std::fmax(split_score, 0.0);
  const double e = std::isfinite(estimation_score) ? std::fmax(estimation_score, 0.0) : 0.0;
  switch (mode) {
    case 1: return std::sqrt(a * e);
    case 2: return std::min(a, e);
    case 3: return (a + e) * 0.5;
    default: return a;
  }
}

double eval_fixed_split(const BinnedData& data, std::span<const double> g, std::span<const double> h,
                        std::span<const uint32_t> rows, uint64_t feature, double G, double H, double lambda,
                        double gamma, double min_child_hess, double gain_penalty, uint16_t threshold_bin,
                        bool missing_goes_left, bool is_cat, std::span<const uint64_t> cat_mask) {
  return eval_fixed_split_core(data, g, h, nullptr, rows, feature, G, H, lambda, gamma, min_child_hess, gain_penalty,
                               threshold_bin, missing_goes_left, is_cat, cat_mask);
}

namespace {

SplitCandidate refine_level_split_gathered(const HonestNodeInputs& in, uint64_t feature, const double* gh) {
  const uint32_t k = feature < in.slice_of.size() ? in.slice_of[feature] : kNoSlice;
  if (k == kNoSlice || in.histogram == nullptr) return SplitCandidate::none(feature);
  const NodeHistogram& hist = *in.histogram;
  const uint64_t base = uint64_t{k} * hist.stride;
  if (base + hist.stride > hist.grad_sums.size() || base + hist.stride > hist.hess_sums.size() ||
      k >= hist.missing_grad.size() || k >= hist.missing_hess.size())
    throw InternalError("refine_level_split: histogram has no slice at position " + std::to_string(k));
  const std::span<const double> gs(hist.grad_sums.data() + base, hist.stride);
  const std::span<const double> hs(hist.hess_sums.data() + base, hist.stride);
  SplitCandidate c = split_scan_histogram(feature, *in.data, gs, hs, {hist.missing_grad[k], hist.missing_hess[k]},
                                          in.split_sums, scan_params(in), monotone_sign(in.monotone, feature));
  if (!std::isfinite(c.gain) || !(c.gain > 0.0)) return SplitCandidate::none(feature);
  combine_in_place(in, c, gh);
  return c;
}

}  // namespace

SplitCandidate refine_level_split(const HonestNodeInputs& in, uint64_t feature) {
  return refine_level_split_gathered(in, feature, nullptr);
}

SplitCandidate honest_rows_split(const HonestNodeInputs& in, uint64_t feature, std::span<double> grad_scratch,
                                 std::span<double> hess_scratch) {
  SplitCandidate c = split_scan_feature(feature, *in.data, NodeRows{in.g, in.h, in.split_rows}, in.split_sums,
                                        scan_params(in), monotone_sign(in.monotone, feature), grad_scratch,
                                        hess_scratch);
  if (std::isfinite(c.gain) && c.gain > 0.0) combine_in_place(in, c);
  return c;
}

SplitCandidate honest_best_split(const HonestNodeInputs& in, std::span<const uint64_t> features,
                                 std::span<double> grad_scratch, std::span<double> hess_scratch) {
  const size_t nf = features.size();
  std::vector<SplitCandidate> cands(nf);
  const bool from_hist = in.histogram != nullptr;
  bool parallel = nf >= 4;
  if (!from_hist) {
    uint64_t work = 0;
    const bool overflow = __builtin_mul_overflow(uint64_t{nf}, uint64_t{in.split_rows.size()}, &work);
    parallel = parallel && (overflow || work / 32 > 3124);
  }
  // The estimation rows' gradients and hessians, gathered once for all the
  // features that the histogram form scores on them.
  std::vector<double> gh;
  if (from_hist && nf >= 2 && in.estimation_rows.size() >= 2 && in.estimation_sums.hess >= in.mcw) {
    const uint64_t limit = std::min<uint64_t>({in.data->n_rows, in.g.size(), in.h.size()});
    gh.resize(2 * in.estimation_rows.size());
    for (size_t i = 0; i < in.estimation_rows.size(); ++i) {
      const uint32_t r = in.estimation_rows[i];
      if (r >= limit) throw InternalError("eval_fixed_split: row " + std::to_string(r) + " out of range");
      gh[2 * i] = in.g[r];
      gh[2 * i + 1] = in.h[r];
    }
  }
  const double* ghp = gh.empty() ? nullptr : gh.data();
  if (parallel) {
    const size_t scratch = grad_scratch.size();
    parallel_for_each(nf, [&](size_t i) {
      if (from_hist) {
        cands[i] = refine_level_split_gathered(in, features[i], ghp);
      } else {
        std::vector<double> gs(scratch, 0.0), hs(scratch, 0.0);
        cands[i] = honest_rows_split(in, features[i], gs, hs);
      }
    });
  } else {
    for (size_t i = 0; i < nf; ++i)
      cands[i] = from_hist ? refine_level_split_gathered(in, features[i], ghp)
                           : honest_rows_split(in, features[i], grad_scratch, hess_scratch);
  }
  SplitCandidate best;
  for (SplitCandidate& c : cands)
    if (c.gain > best.gain) best = std::move(c);
  return best;
}

}  // namespace vellox
