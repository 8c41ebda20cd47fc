/*
 * Scores a node's split candidates with a one-level lookahead. A candidate's score is ln(1 + its
 * gain) plus alpha times a bonus. The bonus is what its children could reach next, less a penalty.
 * The penalty grows with an uneven split, with depth, as the node's share of the root hessian
 * shrinks, and with the feature count. lookahead_choose scores the incoming best split, then the
 * best split restricted to each other feature, and keeps the highest score. Each score first calls
 * lookahead_child_gain, which re-partitions a copy of the node's rows.
 */
#include "tree/grow/grow_lookahead.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "tree/grow/grow_common.h"
#include "tree/leaf/leaf_lookup_fit.h"
#include "tree/split/split_search.h"
#include "util/numeric.h"

namespace vellox {

namespace {

bool positive_finite(double x) { return std::isfinite(x) && x > 0.0; }

}  // namespace

double lookahead_child_gain(const LookaheadContext& ctx, const SplitCandidate& c) {
  if (!positive_finite(c.gain)) return 0.0;
  const BinnedData& data = *ctx.data;
  // The rows are copied so partitioning leaves ctx.rows in its order for the other candidates
  // scored from the same context.
  std::vector<uint32_t> copy(ctx.rows.rows.begin(), ctx.rows.rows.end());
  const size_t nl = partition_rows(copy, SplitRouter(c, data));
  // A split that sends every row one way has no children to look ahead into.
  if (nl == 0 || nl == copy.size()) return 0.0;
  const std::span<const uint32_t> left(copy.data(), nl);
  const std::span<const uint32_t> right(copy.data() + nl, copy.size() - nl);
  const GradHessSum sl = split_left_sums(c, ctx.rows.g, ctx.rows.h, left);
  const double mcw = ctx.scan.min_child_weight;
  // Either child lighter than min_child_weight makes the candidate worth nothing ahead; the right
  // sums then come by subtraction from the node's.
  if (sl.hess < mcw || ctx.node.hess - sl.hess < mcw) return 0.0;
  const GradHessSum sr{ctx.node.grad - sl.grad, ctx.node.hess - sl.hess};

  if (ctx.leaf_model) {
    // Each child valued by the score of its best leaf model (table, ramps or
    // product) around its own damped value, without L1.
    LookupFitParams lp;
    lp.lambda = ctx.scan.lambda;
    lp.penalty = ctx.scan.gamma;
    lp.min_child_weight = mcw;
    lp.smooth = ctx.lookup_smooth;
    double value = 0.0;
    for (const auto& [rows, sums] : {std::pair{left, sl}, std::pair{right, sr}}) {
      const double n = static_cast<double>(rows.size());
      // Damped Newton value: the extra lambda/sqrt(n) term shrinks small children more; e.g. G=-4,
      // H=3, lambda=1, n=4 gives 4/(3+1+0.5) ≈ 0.889.
      const double v = -sums.grad / (sums.hess + lp.lambda + lp.lambda / std::sqrt(std::max(n, 1.0)));
      const LeafRowSums leaf{ctx.rows.g, ctx.rows.h, rows, sums.grad, sums.hess};
      // Negative leaf-model scores count as 0, so a child never lowers the sum.
      value += std::max(leaf_model_score(fit_cat_lookup(data, leaf, v, lp, std::nullopt, nullptr)), 0.0);
    }
    return value;
  }
  double best = 0.0;
  const auto child = [&](std::span<const uint32_t> rows, GradHessSum sums, uint64_t salt) {
    // A child of fewer than two rows cannot split and leaves best unchanged.
    if (rows.size() < 2) return;
    SplitScanParams p = ctx.scan;
    // Noise and interval splits are off so the child search is repeatable; the salts 101 and 202
    // give the two children different seeds.
    p.noise_scale = 0.0;
    p.interval_splits = false;
    p.seed = ctx.seed + salt;
    const SplitCandidate s = find_best_split(data, NodeRows{ctx.rows.g, ctx.rows.h, rows}, sums, p,
                                             ctx.features, ctx.monotone, ctx.grad_scratch, ctx.hess_scratch);
    const double v = std::isfinite(s.gain) ? std::max(s.gain, 0.0) : 0.0;
    best = std::max(best, v);
  };
  child(left, sl, 101);
  child(right, sr, 202);
  return best;
}

double lookahead_score(const LookaheadContext& ctx, const SplitCandidate& c, double value) {
  if (!positive_finite(c.gain)) return -std::numeric_limits<double>::infinity();
  const double H = ctx.node.hess;
  // q is the node's share of the root hessian, at most 1; the floor on h_root avoids dividing by
  // zero.
  const double q = clamp_keep_nan(H / std::max(ctx.h_root, 1e-12), 1e-9, 1.0);
  const double hl = std::isfinite(c.left_hess_sum)
                        ? c.left_hess_sum
                        : left_sums(ctx.rows.g, ctx.rows.h, ctx.rows.rows, SplitRouter(c, *ctx.data)).second;
  const double hr = H - hl;
  const double mn = (std::isfinite(hl) && std::isfinite(hr)) ? std::min(hl, hr) : 0.0;
  // b is 1 for an even split and 0 when one side holds no hessian; e.g. hl=3, H=10 gives 2*0.3 =
  // 0.6.
  const double b = H <= 0.0 ? 0.0 : 2.0 * clamp_keep_nan(mn / H, 0.0, 0.5);
  const double t = std::min(static_cast<double>(ctx.depth + 1) /
                                static_cast<double>(std::max<uint64_t>(ctx.max_depth, 1)),
                            1.0);
  // e.g. b=0.6, t=0.5, q=0.25 gives shape = 0.4*0.5/0.5 = 0.4.
  const double shape = std::max(1.0 - b, 0.0) * t / std::sqrt(q);
  const double k = static_cast<double>(std::max<uint64_t>(ctx.features.size(), 2));
  // With value = e-1, an even split (shape 0) and 65 features, bonus = 1 - 0.23 = 0.77; the bonus
  // never goes below 0, so lookahead never lowers a score.
  const double bonus = std::max(0.0, std::log(1.0 + std::max(value, 0.0)) - 0.53 * shape -
                                         0.23 * std::log(k) / std::log(65.0));
  return std::log(1.0 + c.gain) + ctx.alpha * bonus;
}

SplitCandidate lookahead_choose(const LookaheadContext& ctx, SplitCandidate best) {
  // The incoming best is not checked: without a positive finite gain it scores -infinity and any
  // usable alternative replaces it.
  double sc = lookahead_score(ctx, best, lookahead_child_gain(ctx, best));
  const uint64_t best_feature = best.feature;
  for (const uint64_t f : ctx.features) {
    if (f == best_feature) continue;
    SplitScanParams p = ctx.scan;
    p.noise_scale = ctx.random_strength;
    p.interval_splits = ctx.interval_splits;
    // Each alternative gets its own seed from the feature id, with the noise and interval flag of
    // the node's own search.
    p.seed = ctx.seed + 17 * f + 7;
    const uint64_t one[1] = {f};
    SplitCandidate alt = find_best_split(*ctx.data, ctx.rows, ctx.node, p, one, ctx.monotone,
                                         ctx.grad_scratch, ctx.hess_scratch);
    if (!positive_finite(alt.gain)) continue;
    const double s_alt = lookahead_score(ctx, alt, lookahead_child_gain(ctx, alt));
    // Strictly greater: on a tie the earlier candidate, the incoming best first, is kept.
    if (s_alt > sc) {
      best = std::move(alt);
      sc = s_alt;
    }
  }
  return best;
}

}  // namespace vellox
