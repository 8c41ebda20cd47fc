// The hashed-row checks of split acceptance: the random-group gain, the
// leaf-halves direction audit and the held-out halves audit. Rows are hashed
// by fixed wrapping u64 formulas, so every check is reproducible.
#include <algorithm>
#include <cmath>

#include "tree/grow/grow_common.h"
#include "tree/split/split_accept.h"
#include "tree/split/split_audit.h"

namespace vellox {

namespace accept_detail {

// Reference gain of a meaningless split: rows are hashed into 32 groups, and every prefix of
// groups is tried as a left child. The hash includes the row count, so nodes of different sizes
// get different groupings.
double random_group_gain(const NodeRows& rows, GradHessSum node, double lambda, double l1, double mcw,
                         uint64_t seed, uint64_t node_id, uint64_t depth) {
  const uint64_t n = rows.rows.size();
  const uint64_t h0 = (node_id * 0xA24BAED4963EE407ULL) ^ seed ^ (depth * 0x9FB21C651E98DF25ULL) ^
                      (n * 0xBF58476D1CE4E5B9ULL);
  const auto term = [&](double g, double h) {
    const double s = soft_threshold(g, l1);
    return s * s / (h + lambda);
  };
  const double parent = term(node.grad, node.hess);
  double best = 0.0;
  // Two passes with different salts give two independent groupings, and the larger of their gains
  // is kept.
  for (const uint64_t salt : {uint64_t{0}, uint64_t{0x9E3779B97F4A7C15ULL}}) {
    const uint64_t hs = h0 ^ salt;
    double gs[32] = {}, hsum[32] = {};
    for (const uint32_t r : rows.rows) {
      uint64_t x = (uint64_t{r} * 0xD6E8FD9D50D51735ULL) ^ hs;
      x ^= x >> 33;
      x *= 0xFF51AFD7ED558CCDULL;
      // The row id is mixed with the node hash by multiply and xor-shift steps, then reduced to
      // one of 32 groups.
      const uint64_t group = (x ^ (x >> 33)) % 32;
      gs[group] += rows.g[r];
      hsum[group] += rows.h[r];
    }
    double gl = 0.0, hl = 0.0;
    // Only cuts after groups 0 through 30 are tried, so group 31 always falls on the right. The
    // right side comes from node totals, which assumes node equals the sum over these rows.
    for (int j = 0; j < 31; ++j) {
      gl += gs[j];
      hl += hsum[j];
      const double gr = node.grad - gl;
      const double hr = node.hess - hl;
      if (hl < mcw || hr < mcw) continue;
      const double gain = 0.5 * (term(gl, hl) + term(gr, hr) - parent);
      // best starts at 0 and only takes finite gains, so the result is never negative and cuts
      // that leave a child light are ignored.
      if (std::isfinite(gain) && gain > best) best = gain;
    }
  }
  return best;
}

}  // namespace accept_detail

double audit_leaf_halves(const BinnedData& data, const NodeRows& rows, const SplitCandidate& c, double score,
                         double lambda, double l1, double mcw, uint64_t depth, uint64_t seed, uint64_t node,
                         bool active) {
  const double sp = data.split_pessimism;
  // Any unmet precondition returns the score unchanged, including a non-positive score, an
  // inactive flag, fewer than 64 rows or no split_pessimism.
  if (!(score > 0.0) || !active || rows.rows.size() < 64 || !(sp > 0.0)) return score;
  const uint64_t h0 = (depth * 0x94D049BB133111EBULL) ^ seed ^ (node * 0xD2B74407B1CE6E93ULL);
  struct Half {
    double g = 0.0, h = 0.0, gl = 0.0, hl = 0.0;
    uint64_t n = 0;
  } half[2];
  const SplitRouter router(c, data);
  for (const uint32_t r : rows.rows) {
    const uint64_t x = uint64_t{r} * 0xD6E8FD9D50D51735ULL + h0;
    // Each row lands in a half by the low bit of a mixed hash of its id, so halves are stable for
    // a given node, depth and seed.
    Half& hf = half[(x ^ (x >> 32)) % 2];
    const double g = rows.g[r], h = rows.h[r];
    hf.g += g;
    hf.h += h;
    ++hf.n;
    if (router.goes_left(r)) {
      hf.gl += g;
      hf.hl += h;
    }
  }
  double delta[2];
  for (int k = 0; k < 2; ++k) {
    const Half& hf = half[k];
    // Each half needs 16 rows and both children at min_child_weight, or the audit gives up without
    // shrinking.
    if (hf.n < 16 || hf.hl < mcw || hf.h - hf.hl < mcw) return score;
    const double vl = -soft_threshold(hf.gl, l1) / (lambda + hf.hl);
    const double vr = -soft_threshold(hf.g - hf.gl, l1) / (lambda + hf.h - hf.hl);
    if (!std::isfinite(vl) || !std::isfinite(vr)) return score;
    // delta is the left child value minus the right child value fitted on one half. Its sign is
    // the direction the split pushes predictions.
    delta[k] = vl - vr;
    if (!std::isfinite(delta[k])) return score;
  }
  const double a0 = std::fabs(delta[0]), a1 = std::fabs(delta[1]);
  double agree = 0.0;
  // agree is the ratio of the smaller to the larger magnitude when both deltas share a sign, and 0
  // when they oppose or either is near zero.
  if (a0 > 1e-15 && a1 > 1e-15 && std::signbit(delta[0]) == std::signbit(delta[1]))
    agree = std::min(std::min(a0, a1) / std::max(a0, a1), 1.0);
  const double w = std::min(2.0 * sp + 0.2, 0.45);
  // Example: sp = 0.1 gives w = 0.4, and deltas 0.3 and 0.6 give agree = 0.5, so the score is
  // scaled by 0.8. Opposite signs would scale it by 0.6.
  return score * (1.0 - w * (1.0 - agree));
}

std::optional<double> audit_split_halves(const BinnedData& data, const NodeRows& rows, const SplitCandidate& c,
                                         GradHessSum node, double lambda, double l1, double mcw, uint64_t seed,
                                         uint64_t node_id, uint64_t depth) {
  const size_t n = rows.rows.size();
  if (n < 48) return std::nullopt;
  const uint64_t h0 = seed ^ (node_id * 0xBF58476D1CE4E5B9ULL) ^ (depth * 0x9E3779B97F4A7C15ULL);
  std::vector<uint32_t> a, b;
  a.reserve(n / 2 + 1);
  b.reserve(n / 2 + 1);
  for (const uint32_t r : rows.rows) {
    const uint64_t x = uint64_t{r} * 0xD6E8FD9D50D51735ULL + h0;
    (x >> 63 ? a : b).push_back(r);
  }
  if (a.size() < 16 || b.size() < 16) return std::nullopt;
  const GradHessSum sb = sum_grad_hess(rows.g, rows.h, b);
  // Half A's sums are the node totals minus B's, which relies on node equalling the sum over these
  // rows.
  const GradHessSum sa{node.grad - sb.grad, node.hess - sb.hess};
  if (sb.hess < mcw || node.hess - sb.hess < mcw) return std::nullopt;
  const double ab = audit_split_holdout(data, rows.g, rows.h, a, b, c, sa, sb, lambda, l1, mcw);
  const double ba = audit_split_holdout(data, rows.g, rows.h, b, a, c, sb, sa, lambda, l1, mcw);
  if (!std::isfinite(ab) || !std::isfinite(ba)) return std::nullopt;
  // The two directions are summed, not averaged. Callers weight this sum against a full-node
  // score.
  return ab + ba;
}

}  // namespace vellox
