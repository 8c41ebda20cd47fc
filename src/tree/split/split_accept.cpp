// evaluate_node_split and the score arithmetic it shares with the growers.
#include "tree/split/split_accept.h"

#include <algorithm>
#include <cmath>

#include "tree/grow/grow_common.h"
#include "tree/split/split_search.h"
#include "util/numeric.h"
#include "util/rng.h"

namespace vellox {
namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Kind orders the candidate flags by precedence: a candidate with several flags set counts as the
// first that matches in kind_of, so a cat-pair candidate that is also marked categorical is scored
// as CatPair.
enum class Kind { CatPair, Oblique, Categorical, Numeric };

Kind kind_of(const SplitCandidate& c) {
  if (c.is_cat_pair) return Kind::CatPair;
  if (c.is_oblique) return Kind::Oblique;
  if (c.is_cat) return Kind::Categorical;
  return Kind::Numeric;
}

// Twice the regularised leaf gain of a side: the squared soft-thresholded gradient sum over
// hessian plus lambda, so 0.5 * (left + right - parent) of these terms is the split gain.
double leaf_term(double g, double h, double lambda, double l1) {
  const double s = soft_threshold(g, l1);
  return s * s / (h + lambda);
}

// G_L, H_L, Q_L and n_L of the rows going left, and Q over all rows.
struct LeftMoments {
  double gl = 0.0, hl = 0.0, ql = 0.0, nl = 0.0, q = 0.0;
};

// One pass over the node's rows: q sums squared gradients over every row, while the other moments
// count only rows the candidate routes left. Right-side moments are left to the caller as node
// totals minus these.
LeftMoments left_moments(const BinnedData& data, const NodeRows& rows, const SplitCandidate& c) {
  const SplitRouter router(c, data);
  LeftMoments m;
  for (const uint32_t r : rows.rows) {
    const double g = rows.g[r];
    m.q += g * g;
    if (router.goes_left(r)) {
      m.gl += g;
      m.hl += rows.h[r];
      m.ql += g * g;
      m.nl += 1.0;
    }
  }
  return m;
}

// The confidence ratio of the variance-weighted gain, 1 when it yields nothing.
double confidence_ratio(const BinnedData& data, const NodeRows& rows, GradHessSum node,
                        const SplitCandidate& c, const NodeSplitContext& ctx) {
  // The right child's G, H, Q and n are derived as node totals minus the left moments, so
  // node.grad and node.hess must be the sums over exactly these rows.
  const LeftMoments m = left_moments(data, rows, c);
  const double n = static_cast<double>(rows.rows.size());
  const auto r = confidence_weighted_gain(node.grad, node.hess, m.q, n, m.gl, m.hl, m.ql, m.nl,
                                          node.grad - m.gl, node.hess - m.hl, m.q - m.ql, n - m.nl, ctx.lambda,
                                          ctx.l1, ctx.mcw, ctx.leaf_var_shrink);
  // A ratio of 1 leaves the gain unchanged whenever confidence_weighted_gain declines, for example
  // with fewer than 8 rows or a light child.
  return r ? *r : 1.0;
}

// Best gain of the same search on gradients shuffled within the node.
double shuffled_gradient_gain(const BinnedData& data, const NodeRows& rows, GradHessSum node,
                              const NodeSplitContext& ctx, GateScratch* scratch) {
  // With no features searched there is nothing to compare, so the gate reads a zero gain and can
  // never reject.
  if (ctx.features.empty()) return 0.0;
  GateScratch local;
  GateScratch& s = scratch != nullptr ? *scratch : local;
  // The copy is made only when the size differs. Otherwise the scratch is assumed to hold the true
  // gradients already, which the restore loop below keeps true between calls.
  if (s.gradients.size() != rows.g.size()) s.gradients.assign(rows.g.begin(), rows.g.end());
  // The shuffle seed mixes node id, depth and tree seed, so a given node always sees the same
  // permutation regardless of which thread evaluates it.
  const uint64_t mixed = (ctx.node * 0x517CC1B727220A95ULL) ^ (ctx.depth * 0x2545F4914F6CDD1DULL) ^ ctx.seed;
  std::vector<double> vals(rows.rows.size());
  for (size_t i = 0; i < vals.size(); ++i) vals[i] = rows.g[rows.rows[i]];
  Rng rng(mixed);
  rng.shuffle(std::span<double>(vals));
  // Only this node's rows receive permuted gradients. Hessians and row membership stay as they
  // are, so the search sees the same structure with gradients decoupled from features.
  for (size_t i = 0; i < vals.size(); ++i) s.gradients[rows.rows[i]] = vals[i];

  // Bin histograms are sized for the widest searched feature. The floor of 1 keeps them non-empty
  // when every feature reports zero bins.
  uint64_t widest = 1;
  for (const uint64_t f : ctx.features) widest = std::max(widest, feature_bin_count(data, f));
  std::vector<double> gs(widest), hs(widest);
  SplitScanParams p;
  p.lambda = ctx.lambda;
  p.l1 = ctx.l1;
  // Gamma, noise, smoothing, penalty and interval splits are all switched off, so the shuffled
  // search measures raw attainable gain rather than gain after the grower's own adjustments.
  p.gamma = 0.0;
  p.min_child_weight = ctx.mcw;
  p.noise_scale = 0.0;
  p.cat_smooth = 0.0;
  p.gain_penalty = 0.0;
  p.interval_splits = false;
  p.seed = mixed;
  const NodeRows shuffled{s.gradients, rows.h, rows.rows};
  const SplitCandidate best = find_best_split(data, shuffled, node, p, ctx.features, {}, gs, hs);
  // Restore the true gradients so the scratch can serve the next node.
  for (const uint32_t r : rows.rows) s.gradients[r] = rows.g[r];
  // A non-finite or negative best gain counts as 0, which keeps the gate threshold in
  // evaluate_node_split non-negative.
  return std::isfinite(best.gain) ? std::max(best.gain, 0.0) : 0.0;
}

// Score for the non-adaptive path, in three steps. The gain is shrunk by the confidence ratio,
// reduced by what random row groups gain, then audited on hashed halves. Every step only lowers s
// or leaves it unchanged.
double non_adaptive_score(const BinnedData& data, const NodeRows& rows, GradHessSum node,
                          const SplitCandidate& c, const NodeSplitContext& ctx, double g0,
                          double HL, double HR) {
  const uint64_t n = rows.rows.size();
  const double sp = data.split_pessimism;
  double s = g0;
  // Shrinkage needs at least 8 rows, because confidence_weighted_gain declines below that and
  // would return 1 anyway.
  if (ctx.leaf_var_shrink > 0.0 && g0 > 0.0 && n >= 8) s = g0 * confidence_ratio(data, rows, node, c, ctx);

  double noise_gain = 0.0;
  // The random-group check needs split_pessimism, at least 64 rows and a node heavy enough that
  // both sides could reach min_child_weight.
  if (s > 0.0 && sp > 0.0 && n >= 64 && node.hess >= 2.0 * ctx.mcw) {
    noise_gain = accept_detail::random_group_gain(rows, node, ctx.lambda, ctx.l1, ctx.mcw, ctx.seed, ctx.node,
                                                  ctx.depth);
    // The subtraction is capped at 80% of s, so noise alone never drives the score to zero.
    // Example: sp = 0.1, noise_gain = 2, s = 10 gives min(0.5 * 2, 8) = 1, so s = 9.
    if (noise_gain > 0.0 && std::isfinite(noise_gain))
      s = s - std::min(std::min(5.0 * sp, 0.6) * noise_gain, 0.8 * s);
  }

  // HL is NaN when evaluate_node_split skipped computing it, and the isfinite checks route that
  // case past the audits.
  if (s > 0.0 && sp > 0.0 && std::isfinite(HL) && std::isfinite(HR) && HL >= ctx.mcw && HR >= ctx.mcw) {
    const Kind kind = kind_of(c);
    const double H = node.hess;
    // Audits are forced for unbalanced splits, anything below depth 1, and non-numeric kinds. A
    // balanced numeric split near the root is audited only when random groups explained more than
    // a quarter of its gain.
    const bool forced = H <= 0.0 || accept_detail::balance(H, HL, HR) < 0.3 || ctx.depth > 1 ||
                        kind != Kind::Numeric;
    bool half_audit;
    if (forced) {
      s = audit_leaf_halves(data, rows, c, s, ctx.lambda, ctx.l1, ctx.mcw, ctx.depth, ctx.seed, ctx.node, true);
      half_audit = n >= 64;
    } else {
      const double r = noise_gain / std::max(g0, 1e-12);
      s = audit_leaf_halves(data, rows, c, s, ctx.lambda, ctx.l1, ctx.mcw, ctx.depth, ctx.seed, ctx.node,
                            r > 0.25);
      half_audit = n >= 64 && r > 0.25;
    }
    if (half_audit) {
      const auto S = audit_split_halves(data, rows, c, node, ctx.lambda, ctx.l1, ctx.mcw, ctx.seed, ctx.node,
                                        ctx.depth);
      if (S) {
        const double acc = split_acceptance_score(ctx.depth, ctx.max_depth, c, H, ctx.h_root, HL, HR);
        const double w = clamp_keep_nan(0.45 * acc + 1.5 * sp, 0.0, 0.35);
        // The blend weight is capped at 0.35 and the min keeps the audit from raising s. Example:
        // acc = 0.2, sp = 0.1 gives w = 0.24, and with S = 4, s = 9 the result is 0.24 * 4 + 0.76
        // * 9 = 7.8.
        s = std::min(s, w * *S + (1.0 - w) * s);
      }
    }
  }
  return s;
}

// Score for the adaptive path: the gain minus a complexity penalty, confidence-shrunk, then
// audited. Unlike the non-adaptive path, it rejects outright when a child is light or its hessian
// is unknown.
double adaptive_score(const BinnedData& data, const NodeRows& rows, GradHessSum node, const SplitCandidate& c,
                      const NodeSplitContext& ctx, double g0, double HL, double HR) {
  if (!std::isfinite(HL) || !std::isfinite(HR) || HL < ctx.mcw || HR < ctx.mcw) return kNegInf;
  const uint64_t n = rows.rows.size();
  const double H = node.hess;
  const double pen = split_complexity_penalty(ctx.depth, ctx.max_depth, n, ctx.features.size(), c, H,
                                              ctx.h_root, HL, HR, ctx.prior);
  const double s0 = g0 - pen;
  double s = s0;
  if (ctx.leaf_var_shrink > 0.0 && s0 > 0.0) {
    // The ratio multiplies the already-penalised s0, so shrinkage scales the margin over the
    // penalty, not the raw gain.
    const double ratio = (n >= 8 && g0 > 0.0) ? confidence_ratio(data, rows, node, c, ctx) : 1.0;
    s = s0 * ratio;
  }
  if (s > 0.0) {
    // The adaptive path uses a stricter balance threshold of 0.25, where the non-adaptive path
    // uses 0.3.
    const bool unbalanced = H <= 0.0 || accept_detail::balance(H, HL, HR) < 0.25;
    double s1;
    bool half_audit;
    // For numeric splits at depth 0 or 1, both audits run only when the split is unbalanced. All
    // other splits get both whenever rows suffice. audit_leaf_halves still returns s unchanged
    // without split_pessimism or with under 64 rows.
    if (ctx.depth <= 1 && kind_of(c) == Kind::Numeric) {
      s1 = audit_leaf_halves(data, rows, c, s, ctx.lambda, ctx.l1, ctx.mcw, ctx.depth, ctx.seed, ctx.node,
                             unbalanced);
      half_audit = s1 > 0.0 && n >= 48 && unbalanced;
    } else {
      s1 = audit_leaf_halves(data, rows, c, s, ctx.lambda, ctx.l1, ctx.mcw, ctx.depth, ctx.seed, ctx.node, true);
      half_audit = s1 > 0.0 && n >= 48;
    }
    s = s1;
    if (half_audit) {
      const auto S = audit_split_halves(data, rows, c, node, ctx.lambda, ctx.l1, ctx.mcw, ctx.seed, ctx.node,
                                        ctx.depth);
      if (S) {
        const double acc = split_acceptance_score(ctx.depth, ctx.max_depth, c, H, ctx.h_root, HL, HR);
        // The held-out sum has the penalty subtracted so it is comparable with s1, and the
        // acceptance score is its weight. The min keeps this from raising the score.
        s = std::min(s1, acc * (*S - pen) + (1.0 - acc) * s1);
      }
    }
  }
  return s;
}

}  // namespace

// Linear scan returning the first match; the prior holds at most one entry per key.
double prior_value(const FeatureGainPrior& prior, uint64_t feature) {
  for (const auto& [k, v] : prior)
    if (k == feature) return v;
  return 0.0;
}

// prior, depth, features and node keep their defaults here and are set per node by the grower.
NodeSplitContext tree_split_context(const SplitRules& rules, double mcw, double h_root, uint64_t max_depth,
                                    bool adaptive) {
  NodeSplitContext ctx;
  ctx.adaptive = adaptive;
  ctx.lambda = rules.lambda_reg;
  ctx.l1 = rules.l1_reg;
  ctx.mcw = mcw;
  ctx.h_root = h_root;
  ctx.leaf_var_shrink = rules.leaf_var_shrink;
  ctx.max_depth = max_depth;
  ctx.seed = rules.seed;
  return ctx;
}

namespace accept_detail {
double balance(double H, double HL, double HR) {
  // 4 * (HL/H) * (HR/H) is 1 for an even split and falls toward the 1e-4 floor as a side empties.
  // Example: HL/H = 0.1 gives 4 * 0.1 * 0.9 = 0.36.
  return clamp_keep_nan(4.0 * clamp_keep_nan(HL / H, 1e-9, 1.0) * clamp_keep_nan(HR / H, 1e-9, 1.0), 1e-4, 1.0);
}
}  // namespace accept_detail

double evaluate_node_split(const BinnedData& data, const NodeRows& rows, GradHessSum node,
                           const SplitCandidate& c, const NodeSplitContext& ctx, GateScratch* scratch) {
  const double g0 = c.gain;
  // A non-finite search gain, including a candidate the search marked as none, is rejected before
  // any child sums are read.
  if (!std::isfinite(g0)) return kNegInf;
  const uint64_t n = rows.rows.size();
  const double sp = data.split_pessimism;
  // The child hessians are read only by the audits and the adaptive path.
  const bool need_child = ctx.adaptive || (sp > 0.0 && g0 > 0.0);
  double HL = std::numeric_limits<double>::quiet_NaN();
  if (need_child) {
    // The candidate's cached left hessian is reused when finite. Otherwise the rows are re-routed,
    // and the second member of left_sums's result is taken as the left hessian.
    HL = std::isfinite(c.left_hess_sum) ? c.left_hess_sum : left_sums(rows.g, rows.h, rows.rows,
                                                                       SplitRouter(c, data)).second;
  }
  // When HL was skipped, it stays NaN and so does HR, which the scoring paths check before use.
  const double HR = node.hess - HL;

  double s = ctx.adaptive ? adaptive_score(data, rows, node, c, ctx, g0, HL, HR)
                          : non_adaptive_score(data, rows, node, c, ctx, g0, HL, HR);

  const double sg = data.signal_gate;
  // The shuffled-gradient gate runs last and only on a still-positive score, since it repeats a
  // full split search.
  if (s > 0.0 && n >= 16 && sg > 0.0 && g0 > 0.0) {
    const double n2 = shuffled_gradient_gain(data, rows, node, ctx, scratch);
    // The real gain must reach signal_gate times the shuffled gain. Example: signal_gate = 1.5 and
    // a shuffled gain of 4 require g0 >= 6, or the split is rejected.
    if (g0 < sg * n2) return kNegInf;
  }
  return s;
}

std::optional<double> confidence_weighted_gain(double G, double H, double Q, double n, double GL, double HL,
                                               double QL, double nL, double GR, double HR, double QR, double nR,
                                               double lambda, double l1, double mcw, double power) {
  // Declines when there are too few rows, shrinkage is disabled, a child is empty or a child is
  // below min_child_weight. Callers then treat the ratio as 1.
  if (n < 8.0 || power <= 0.0 || nL < 1.0 || nR < 1.0 || HL < mcw || HR < mcw) return std::nullopt;
  const double tl = leaf_term(GL, HL, lambda, l1);
  const double tr = leaf_term(GR, HR, lambda, l1);
  const double tp = leaf_term(G, H, lambda, l1);
  const double plain = 0.5 * (tl + tr - tp);
  // The negated comparison also declines a NaN plain gain, and a near-zero gain would make the
  // ratio meaningless.
  if (!(plain > 1e-12) || !std::isfinite(plain)) return std::nullopt;
  const auto certainty = [&](double g, double q, double cnt) {
    double x = 1.0;
    if (cnt >= 2.0) {
      const double m = g / cnt;
      // den is the squared mean gradient plus the squared standard error of the mean, with
      // variance floored at 0. m^2 / den therefore approaches 1 as the mean dominates its noise,
      // and sides with under 2 rows count as fully certain.
      const double den = m * m + std::max(q / cnt - m * m, 0.0) / cnt;
      if (!(den <= 1e-30) && std::isfinite(den)) x = std::pow(std::min(m * m / den, 1.0), power);
    }
    x = clamp_keep_nan(x, 0.0, 1.0);
    // 2x - x^2 bends certainty upward. Example: x = 0.5 becomes 0.75, while 0 and 1 stay fixed.
    return clamp_keep_nan(2.0 * x - x * x, 0.0, 1.0);
  };
  const double cl = certainty(GL, QL, nL);
  const double cr = certainty(GR, QR, nR);
  const double cp = certainty(G, Q, n);
  const double weighted = 0.5 * (tl * cl + tr * cr - tp * cp);
  if (!std::isfinite(weighted)) return std::nullopt;
  // The parent's certainty-weighted term is subtracted, so the weighted gain can fall below zero.
  // The clamp turns that into a full rejection factor of 0.
  return clamp_keep_nan(weighted / plain, 0.0, 1.0);
}

// The acceptance score adds depth progress, smallness relative to the root, imbalance and a
// per-kind base. Example: a balanced numeric root split with max_depth 4 gives 0.25 * 0.25 + 0 + 0
// + 0.0225 = 0.085.
double split_acceptance_score(uint64_t depth, uint64_t max_depth, const SplitCandidate& c, double H,
                              double h_root, double HL, double HR) {
  const double rl = clamp_keep_nan(HL / H, 1e-9, 1.0);
  const double rr = clamp_keep_nan(HR / H, 1e-9, 1.0);
  // o is the square root of balance, or 0.01 when the node hessian is not positive, which
  // maximises the imbalance term.
  const double o = H > 0.0 ? std::sqrt(clamp_keep_nan(4.0 * rl * rr, 1e-4, 1.0)) : 0.01;
  // q is the node's share of the root hessian, taken as at most 1 even when H exceeds h_root.
  const double q = clamp_keep_nan(H / std::max({h_root, H, 1e-12}), 1e-9, 1.0);
  const double t = std::min(static_cast<double>(depth + 1) / static_cast<double>(std::max<uint64_t>(max_depth, 1)),
                            1.0);
  double base = 0.0225;
  switch (kind_of(c)) {
    case Kind::CatPair: base = 0.11249999999999999; break;
    case Kind::Oblique: base = 0.0825; break;
    case Kind::Categorical: base = 0.0525; break;
    case Kind::Numeric: base = 0.0225; break;
  }
  // Each term lies in [0, 0.25] or [0, 0.2], and the total is clamped to 0.6.
  return clamp_keep_nan(0.25 * t + 0.25 * (1.0 - std::sqrt(q)) + 0.2 * (1.0 - o) + base, 0.0, 0.6);
}

double split_complexity_penalty(uint64_t depth, uint64_t max_depth, uint64_t n, uint64_t k,
                                const SplitCandidate& c, double H, double h_root, double HL, double HR,
                                double prior) {
  double r = 0.0;
  // The size part r is zero unless there is a depth limit, at least 3 rows and a positive finite
  // node hessian.
  if (max_depth > 0 && n >= 3 && H > 0.0 && std::isfinite(H)) {
    const double q = clamp_keep_nan(H / std::max({h_root, H, 1e-12}), 1e-9, 1.0);
    const double u = std::min(static_cast<double>(depth + 1) / static_cast<double>(max_depth), 1.0);
    double base = 0.02;
    switch (kind_of(c)) {
      case Kind::CatPair: base = 0.044000000000000004; break;
      case Kind::Oblique: base = 0.036000000000000004; break;
      case Kind::Categorical: base = 0.027000000000000003; break;
      case Kind::Numeric: base = 0.02; break;
    }
    const double ln_n = std::log(static_cast<double>(std::max<uint64_t>(n, 2)));
    const double ln_k = std::log(static_cast<double>(std::max<uint64_t>(k, 2)));
    // Example: n = 100, k = 10, depth 0, max_depth 4, q = 1 and a numeric split give (2.303 +
    // 0.806) * 0.02 * 1.094 ≈ 0.068. Smaller nodes, with lower q, get larger penalties through
    // 1/sqrt(q).
    r = (0.5 * ln_n + 0.35 * ln_k) * base * (1.0 + 1.5 * u * u) / std::sqrt(q);
  }
  // The multiplier is 1 for a perfectly even split and grows as 1/sqrt(balance). It becomes
  // infinite when any hessian sum is not positive.
  const double t = (HR > 0.0 && H > 0.0 && HL > 0.0)
                       ? 1.0 + 0.25 * (1.0 / std::sqrt(accept_detail::balance(H, HL, HR)) - 1.0)
                       : kInf;
  double v = r * t;
  if (v > 0.0 && std::isfinite(v)) {
    const double pc = clamp_keep_nan(prior, 0.0, 4.0);
    // A strong prior for the feature, up to 4, divides the penalty by as much as 1.88.
    v = v / (1.0 + 0.22 * pc);
    // Features with almost no prior gain are penalised more with depth. Example: depth 3 gives 1 +
    // 0.08 * 4 = 1.32.
    if (pc < 0.15 && depth >= 2) {
      const double dm = static_cast<double>(depth - 1);
      v = v * (1.0 + 0.08 * dm * dm);
    }
  }
  return v;
}

FeatureGainPrior update_feature_gain_prior(const FeatureGainPrior& prior, uint64_t feature, double score,
                                           double penalty) {
  double d = 0.0;
  // d is log(1 + score / penalty), clamped to [0, 4], and stays 0 unless both score and penalty
  // are positive.
  if (score > 0.0 && penalty > 0.0)
    d = clamp_keep_nan(std::log(1.0 + std::max(score / (penalty + 1e-12), 0.0)), 0.0, 4.0);
  FeatureGainPrior out = prior;
  // An existing entry moves toward d by an exponential average. A missing entry is added with
  // value d, but only when d is positive.
  const auto update = [&](uint64_t key, double keep, double take) {
    for (auto& [k, v] : out) {
      if (k == key) {
        v = clamp_keep_nan(take * d + keep * v, 0.0, 4.0);
        return;
      }
    }
    if (d > 0.0) out.emplace_back(key, d);
  };
  // Example: an old feature entry of 1.0 and d = 2 give 0.35 * 2 + 0.65 * 1 = 1.35. The global
  // entry moves more slowly, with weight 0.25.
  update(feature, 0.65, 0.35);
  update(GLOBAL_PRIOR_KEY, 0.75, 0.25);
  return out;
}

}  // namespace vellox
