// Interval split: bins s..e of a numeric feature against the bins on both
// sides, for effects that sit in the middle of a feature's range.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "tree/split/split_scan.h"
#include "tree/split/split_scan_gain.h"

namespace vellox {

// Searches for an interval split of one numeric feature. It seeds candidates from the strongest
// positive and negative runs of residuals over the inner bins, widens each seed's ends by up to
// four bins, and filters the resulting pairs. The survivors are scored through the shared gain
// chain, once with missing rows outside the interval and once with them inside.
SplitCandidate interval_split_scan(const BinnedData& data, uint64_t feature, std::span<const double> grad_hist,
                                   std::span<const double> hess_hist, GradHessSum missing, GradHessSum node,
                                   const SplitScanParams& params) {
  using scan::score_term;
  using scan::soft;
  SplitCandidate out = SplitCandidate::none(feature);
  const uint64_t nb = feature_bin_count(data, feature);
  const bool categorical = feature < data.is_categorical.size() && data.is_categorical[feature];
  // Categorical features, features with fewer than four bins and histograms shorter than the bin
  // count all return the empty candidate.
  if (categorical || nb < 4 || grad_hist.size() < nb || hess_hist.size() < nb) return out;
  const double lambda = params.lambda, l1 = params.l1;
  const double gn = node.grad - missing.grad, hn = node.hess - missing.hess;
  // The residual of a bin, g - mean * h, is its gradient beyond the node average; with gn = 6 and
  // hn = 3, mean = 2, so a bin with g = 5 and h = 1 has residual 3.
  const double mean = hn > 1e-12 ? gn / hn : 0.0;

  // Seeds: the runs of inner bins with the largest and the smallest residual sum.
  const uint64_t lo = 1, hi = nb - 2;
  // Seeds come only from bins 1..nb-2, so any interval leaves bin 0 on its left and bin nb-1 on
  // its right.
  std::vector<std::pair<uint64_t, uint64_t>> seeds;
  {
    double run = 0.0, best = scan::kNegInf;
    uint64_t start = lo, bs = 0, be = 0;
    for (uint64_t b = lo; b <= hi; ++b) {
      const double r = grad_hist[b] - mean * hess_hist[b];
      // A run restarts whenever the running sum is not positive; for residuals 2, -1, 3 the runs
      // are 2, 1, 4, so the best seed covers all three bins.
      if (b == lo || run <= 0.0) {
        run = r;
        start = b;
      } else {
        run += r;
      }
      if (run > best) {
        best = run;
        bs = start;
        be = b;
      }
    }
    // The maximum-run seed is kept only when its sum is finite and positive.
    if (std::isfinite(best) && best > 0.0) seeds.emplace_back(bs, be);
  }
  {
    double run = 0.0, best = std::numeric_limits<double>::infinity();
    uint64_t start = lo, bs = 0, be = 0;
    for (uint64_t b = lo; b <= hi; ++b) {
      const double r = grad_hist[b] - mean * hess_hist[b];
      if (b == lo || run >= 0.0) {
        run = r;
        start = b;
      } else {
        run += r;
      }
      if (run < best) {
        best = run;
        bs = start;
        be = b;
      }
    }
    // A minimum run covering the same bins as the first seed is not added again.
    const bool dup = !seeds.empty() && seeds[0] == std::make_pair(bs, be);
    if (std::isfinite(best) && best < 0.0 && !dup) seeds.emplace_back(bs, be);
  }
  if (seeds.empty()) return out;

  // Neighbourhoods of the seeds, in listing order without repeats.
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  for (const auto& [s0, e0] : seeds) {
    // Each end may move up to four bins either way, clamped to [1, hi]; the s0 >= 4 test keeps the
    // unsigned subtraction from wrapping. With s0 = 2 and hi = 10, s ranges over 1..6.
    const uint64_t s_lo = std::max<uint64_t>(s0 >= 4 ? s0 - 4 : 0, 1), s_hi = std::min(s0 + 4, hi);
    const uint64_t e_lo = std::max<uint64_t>(e0 >= 4 ? e0 - 4 : 0, 1), e_hi = std::min(e0 + 4, hi);
    // Starting e at s or later keeps s <= e, and the linear find keeps the first-listed copy of
    // each pair.
    for (uint64_t s = s_lo; s <= s_hi; ++s)
      for (uint64_t e = std::max(e_lo, s); e <= e_hi; ++e)
        if (std::find(pairs.begin(), pairs.end(), std::make_pair(s, e)) == pairs.end()) pairs.emplace_back(s, e);
  }
  const uint64_t k = pairs.size();
  // The test count is nb times the number of pairs, with the pair count floored at 2 and the
  // product saturating; nb = 32 with 50 pairs gives 1600.
  const uint64_t t_count = std::max<uint64_t>(scan::sat_mul(nb, k > 2 ? k : 2), 2);
  scan::Tests tests;
  tests.count = t_count;
  tests.penalty = data.split_pessimism * scan::log_tests(data.n_features, t_count);

  // Prefix sums give cg[i] as the sum over bins 0..i-1, so bins s..e sum to cg[e+1] - cg[s].
  std::vector<double> cg(nb + 1, 0.0), ch(nb + 1, 0.0);
  for (uint64_t i = 0; i < nb; ++i) {
    cg[i + 1] = cg[i] + grad_hist[i];
    ch[i + 1] = ch[i] + hess_hist[i];
  }
  const scan::FeatureGain fg = scan::make_feature_gain(data, feature, node, missing, params);
  // Each outer piece needs 6% of the non-missing hessian. Each final side needs 10% of the whole
  // node hessian, and either threshold is raised to min_child_weight when that is larger.
  const double piece_min = std::fmax(params.min_child_weight, 0.06 * std::fmax(hn, 0.0));
  const double side_min = std::fmax(params.min_child_weight, 0.1 * std::fmax(node.hess, 0.0));
  const auto value = [&](double g, double h) { return soft(g, l1) / (lambda + h); };
  const double a0 = score_term(gn, hn, lambda, l1);

  double best = scan::kNegInf;
  for (const auto& [s, e] : pairs) {
    const double h_in = ch[e + 1] - ch[s];
    if (!(h_in > 1e-12)) continue;
    // h_l covers bins 0..s-1 and h_r covers bins e+1..nb-1.
    const double h_l = ch[s], h_r = ch[nb] - ch[e + 1];
    if (!(h_l >= piece_min && h_r >= piece_min)) continue;
    const double g_l = cg[s], g_in = cg[e + 1] - cg[s], g_r = cg[nb] - cg[e + 1];
    // Both outer pieces must lean away from the mean in the same direction, so their residual sums
    // must have a positive product.
    if (!((g_l - mean * h_l) * (g_r - mean * h_r) > 0.0)) continue;
    const double h_out = hn - h_in;
    if (!(h_out > 1e-12)) continue;
    const double g_out = gn - g_in;
    // The two outer pieces must look alike, and a three-way split must not
    // explain much more than the interval does.
    const double jump = std::fabs(value(g_out, h_out) - value(g_in, h_in));
    if (!(jump > 1e-12)) continue;
    // The two outer leaf values may differ by at most 70% of the jump between the interval and the
    // rest.
    if (!(std::fabs(value(g_r, h_r) - value(g_l, h_l)) <= 0.7 * jump + 1e-12)) continue;
    const double a3 = score_term(g_l, h_l, lambda, l1) + score_term(g_in, h_in, lambda, l1) +
                      score_term(g_r, h_r, lambda, l1);
    const double a2 = score_term(g_in, h_in, lambda, l1) + score_term(g_out, h_out, lambda, l1);
    // The gain a3 of a three-way split over a2 may be at most 20% of a2's gain over the unsplit
    // a0; with a0 = 10, a2 = 20 and a3 = 23, 3 > 2 rejects the pair.
    if (std::fmax(a3 - a2, 0.0) > 0.2 * std::fmax(a2 - a0, 0.0) + 1e-12) continue;
    for (int var = 0; var < 2; ++var) {
      const bool inside_missing = var == 1;
      const double ig = inside_missing ? g_in + missing.grad : g_in;
      const double ih = inside_missing ? h_in + missing.hess : h_in;
      const double og = inside_missing ? g_out : g_out + missing.grad;
      const double oh = inside_missing ? h_out : h_out + missing.hess;
      if (!(ih >= side_min && oh >= side_min)) continue;
      // With s and e below nb, 2 * (s * nb + e) + variant is distinct for every interval and
      // missing placement.
      const uint64_t w = fg.hash_base + 2 * (s * nb + e) + (inside_missing ? 1 : 0);
      const double v = scan::full_gain(fg, ig, ih, og, oh, tests, w);
      if (std::isfinite(v) && v > best) {
        best = v;
        out.gain = v;
        // The interval is returned as a category mask over bins s..e, and the interval itself is
        // the left side.
        out.is_cat = true;
        out.threshold_bin = 0;
        out.missing_goes_left = inside_missing;
        out.left_grad_sum = ig;
        out.left_hess_sum = ih;
        // The mask holds e / 64 + 1 words, enough for bit e; with e = 70 that is two words, and
        // bin 70 sets bit 6 of word 1.
        out.cat_mask.assign(e / 64 + 1, 0);
        for (uint64_t b = s; b <= e; ++b) out.cat_mask[b / 64] |= uint64_t{1} << (b % 64);
      }
    }
  }
  return out;
}

}  // namespace vellox
