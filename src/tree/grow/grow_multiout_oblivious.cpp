/*
 * Grows a multi-output oblivious tree level by level: every leaf of a level takes the same split,
 * found from all leaves' class sums at once. Each pass sums statistics for the leaves holding rows
 * and writes every leaf of the level as finished. It then searches the level split, which a
 * categorical-pair split may replace and a within-leaf permutation gate may veto. The split
 * partitions each leaf's rows from buffer side level % 2 into the other side, and the children
 * form the next level. leaves and ids run in parallel, while the per-leaf statistics are indexed
 * by a leaf's position among leaves with rows.
 */
#include "tree/grow/grow_multiout_oblivious.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "tree/grow/grow_multiout_depthwise.h"
#include "tree/grow/multiout_level.h"
#include "tree/grow/multiout_node_rows.h"
#include "tree/split/multiout/multiout_cat_pair.h"
#include "tree/split/multiout/multiout_stats.h"
#include "tree/tree_builder.h"
#include "tree/walk/routing.h"
#include "util/errors.h"
#include "util/rng.h"

namespace vellox {

namespace {

// Combined with the tree seed and the level into the gate's shuffle seed.
constexpr uint64_t kGateLevelMul = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kGateSalt = 0x0B11710B5EED2026ull;
// A level may hold at most max(rows, this) leaves: past that a complete
// tree's node count outgrows what its rows can separate.
constexpr size_t kMaxLevelLeaves = 32768;

bool usable_gain(double gain) { return std::isfinite(gain) && gain > 0.0; }

// Consumes the level split: its category mask is moved into the candidate, and fields the level
// split lacks keep SplitCandidate's defaults.
SplitCandidate level_candidate(ObliviousLevelSplit&& ls) {
  SplitCandidate c;
  c.gain = ls.gain;
  c.feature = ls.feature;
  c.threshold_bin = ls.threshold;
  c.missing_goes_left = ls.missing_goes_left;
  c.is_cat = ls.is_cat;
  c.cat_mask = std::move(ls.mask);
  return c;
}


// Class sums of every listed leaf (leaf i at i*K; with full also the
// probability sums Pi and both triangles of the outer products Qi), each
// entry over the leaf's rows in buffer order.
void leaf_statistics(const MultiOutNodeRows& rows, int side, std::span<const std::pair<size_t, size_t>> leaves,
                     std::span<const double> p, size_t K, bool full, std::vector<double>& Gi,
                     std::vector<double>& Hi, std::vector<double>& Pi, std::vector<double>& Qi) {
  // Qi holds a K×K block per leaf, so with K=3 each leaf takes 9 entries starting at i*9.
  const size_t A = leaves.size(), KK = K * K;
  Gi.assign(A * K, 0.0);
  Hi.assign(A * K, 0.0);
  if (full) {
    Pi.assign(A * K, 0.0);
    Qi.assign(A * KK, 0.0);
  }
  for (size_t i = 0; i < A; ++i) {
    const auto [start, end] = leaves[i];
    rows.class_sums(side, start, end, &Gi[i * K], &Hi[i * K]);
    if (!full) continue;
    // Probabilities are read row-major, K per row, starting at p[r*K].
    for (const uint32_t r : rows.rows(side, start, end)) {
      const double* pr = &p[static_cast<size_t>(r) * K];
      for (size_t k = 0; k < K; ++k) {
        Pi[i * K + k] += pr[k];
        for (size_t l = 0; l < K; ++l) Qi[i * KK + k * K + l] += pr[k] * pr[l];
      }
    }
  }
}

// The level as the categorical-pair search sees it: its rows, the leaves that
// hold rows with their statistics, and the level's totals.
struct LevelPairInputs {
  // data is held by reference, so the inputs must not outlive the MultiOutData built for them.
  const MultiOutData& data;
  std::span<const uint32_t> rows;
  std::span<const std::pair<size_t, size_t>> leaves;
  // Gi, Hi, Pi, Qi and parent are per active leaf; Gt, Ht, Pt, Qt are the level's totals and w
  // their direction.
  std::span<const double> Gi, Hi, Pi, Qi, parent, Gt, Ht, Pt, Qt, w;
  double score_tot;
};

// A categorical-pair split of the whole level competes with the level split:
// each leaf's part as in the level search (no shrink), the total against
// max(level gain, 0) * gain_margin. cand becomes the pair split when it wins.
void pair_competition(const LevelPairInputs& in, const MultiOutGrowParams& prm, double mcw, bool full,
                      std::span<const uint64_t> allowed, uint64_t level, double ls_gain, SideGainScratch& side,
                      SplitCandidate& cand) {
  const size_t K = prm.K, KK = K * K, n = in.data.n;
  const double lambda = prm.rules.lambda_reg;
  // The pair competition scores without noise and with unit category smoothing.
  MultiOutSettings st = multiout_settings(prm.rules, mcw);
  st.random_strength = 0.0;
  st.cat_smooth = 1.0;
  MultiOutNode node;
  node.rows = in.rows;
  node.G = in.Gt;
  node.H = in.Ht;
  node.P = in.Pt;
  node.Q = in.Qt;
  node.w = in.w;
  node.parent = in.score_tot;
  // The pair split is searched over the whole level as one node with the level totals; only its
  // routing is used, since the per-leaf scores below replace its gain.
  SplitCandidate pc = multiout_cat_pair_split(in.data, st, node, 0.0, allowed, full, level, prm.jit_catpair);
  // A non-finite pair gain leaves cand as the level split.
  if (!std::isfinite(pc.gain)) return;
  const std::span<const double> g = in.data.g, h = in.data.h, p = in.data.p;
  std::vector<double> GL(K), HL(K), GR(K), HR(K), PL, QL, PR, QR;
  double total = 0.0;
  for (size_t i = 0; i < in.leaves.size(); ++i) {
    std::fill(GL.begin(), GL.end(), 0.0);
    std::fill(HL.begin(), HL.end(), 0.0);
    if (full) {
      PL.assign(K, 0.0);
      QL.assign(KK, 0.0);
    }
    for (size_t q = in.leaves[i].first; q < in.leaves[i].second; ++q) {
      const uint32_t r = in.rows[q];
      // Only rows routed left are summed; each leaf's right side comes by subtraction from the
      // leaf's sums.
      if (!split_goes_left(pc, in.data.binned, r)) continue;
      for (size_t k = 0; k < K; ++k) {
        GL[k] += g[k * n + r];
        HL[k] += h[k * n + r];
      }
      if (full) {
        const double* pr = &p[static_cast<size_t>(r) * K];
        for (size_t k = 0; k < K; ++k) {
          PL[k] += pr[k];
          for (size_t l = 0; l < K; ++l) QL[k * K + l] += pr[k] * pr[l];
        }
      }
    }
    double hl = 0.0, hr = 0.0;
    for (size_t k = 0; k < K; ++k) {
      GR[k] = in.Gi[i * K + k] - GL[k];
      HR[k] = in.Hi[i * K + k] - HL[k];
    }
    for (size_t k = 0; k < K; ++k) hl += HL[k];
    for (size_t k = 0; k < K; ++k) hr += HR[k];
    // A leaf whose child falls under min child weight adds nothing, rather than rejecting the
    // whole pair split.
    if (hl < mcw || hr < mcw) continue;
    double sl, sr;
    if (full) {
      PR.assign(K, 0.0);
      QR.assign(KK, 0.0);
      for (size_t k = 0; k < K; ++k) PR[k] = in.Pi[i * K + k] - PL[k];
      for (size_t q = 0; q < KK; ++q) QR[q] = in.Qi[i * KK + q] - QL[q];
      sl = multiout_side_gain(GL, PL, QL, lambda, side);
      sr = multiout_side_gain(GR, PR, QR, lambda, side);
    } else {
      sl = sr = 0.0;
      for (size_t k = 0; k < K; ++k) sl += GL[k] * GL[k] / (HL[k] + lambda);
      for (size_t k = 0; k < K; ++k) sr += GR[k] * GR[k] / (HR[k] + lambda);
    }
    // Each leaf adds half its children's score over its parent score, less gamma; e.g. sl=5, sr=3,
    // parent=6, gamma=0.5 gives 0.5.
    double ci = 0.5 * (sl + sr - in.parent[i]) - prm.rules.gamma;
    // The penalty grows with how much splitting shrinks each class's hessian denominators.
    if (prm.rules.gain_penalty > 0.0) {
      double pen = 0.0;
      for (size_t k = 0; k < K; ++k) {
        pen += 1.0 / (lambda + HL[k]) + 1.0 / (lambda + HR[k]) - 1.0 / (lambda + in.Hi[i * K + k]);
      }
      ci -= 0.5 * prm.rules.gain_penalty * pen;
    }
    total += ci;
  }
  if (multiout_pair_beats_level(total, ls_gain, prm.jit_catpair.gain_margin)) {
    cand = std::move(pc);
    // The level total becomes the gain that the caller's usable-gain and gate tests read.
    cand.gain = total;
  }
}

}  // namespace

bool multiout_pair_beats_level(double pair_total, double level_gain, double gain_margin) {
  // A NaN or negative level gain counts as 0; e.g. level gain 2 and margin 1.1 need a pair total
  // above 2.2.
  const double base = std::isnan(level_gain) ? 0.0 : std::max(level_gain, 0.0);
  return std::isfinite(pair_total) && pair_total > base * gain_margin;
}

DecisionTree grow_multiout_tree_oblivious(const BinnedData& binned, std::span<const double> g,
                                          std::span<const double> h, std::span<const double> p,
                                          std::span<const uint32_t> rows_in, const MultiOutGrowParams& prm) {
  const size_t K = prm.K, n = binned.n_rows, KK = prm.K * prm.K;
  const std::vector<uint64_t> allowed = multiout_allowed_features(binned, g, h, rows_in, prm);
  const double lambda = prm.rules.lambda_reg;
  const double mcw = multiout_min_child_weight(prm.rules.min_child_weight);
  // Full statistics need more than two classes, a coupled search and a probability row for every
  // data row.
  const bool full = K > 2 && prm.coupled && p.size() >= n * K;
  TreeBuilder b = tree_builder_with_capacity(multiout_node_capacity(prm.max_depth));
  add_node(b);
  MultiOutNodeRows rows(g, h, K, n, rows_in, prm.buffers);
  // Every leaf of the level (empty ones included) with its node id; the
  // statistics and the search cover only the leaves that hold rows.
  std::vector<std::pair<size_t, size_t>> leaves{{0, rows.size()}}, next, active;
  std::vector<uint32_t> ids{0}, next_ids;
  std::vector<double> Gi, Hi, Pi, Qi, parent, Gt(K), Ht(K), Pt, Qt;
  SideGainScratch side_scratch;
  side_scratch.size_for(K);
  std::vector<double> perm_pairs, p_perm;
  std::vector<uint32_t> shuffled;

  for (uint64_t level = 0;; ++level) {
    // The level's rows live on side level % 2; partitioning moves each child's rows to the other
    // side, where the next level reads them.
    const int side = static_cast<int>(level % 2);
    const size_t L = leaves.size();
    active.clear();
    for (const auto& leaf : leaves) {
      if (leaf.first != leaf.second) active.push_back(leaf);
    }
    const size_t A = active.size();
    leaf_statistics(rows, side, active, p, K, full, Gi, Hi, Pi, Qi);
    // Every leaf is first written as final; a leaf split below is rewritten by
    // apply_split_to_node. a advances only on leaves with rows, keeping it aligned with Gi and Hi.
    for (size_t i = 0, a = 0; i < L; ++i) {
      const uint32_t v = ids[i];
      const uint64_t m = leaves[i].second - leaves[i].first;
      const bool has_rows = m > 0;
      double sh = 0.0;
      if (has_rows) {
        for (size_t k = 0; k < K; ++k) sh += Hi[a * K + k];
      }
      b.node_h_sum[v] = sh;
      b.node_count[v] = static_cast<uint32_t>(m);
      b.split_features[v] = NO_FEATURE;
      // An empty leaf's placeholder uses zero sums, which gives 0 when lambda is positive.
      b.values[v] = has_rows ? multiout_placeholder(Gi[a * K], Hi[a * K], lambda, m)
                             : multiout_placeholder(0.0, 0.0, lambda, 0);
      if (has_rows) ++a;
    }
    // Leaves double each level: with 1000 rows the limit is 32768, which level 15 reaches without
    // exceeding, so (for max_depth above 16) the loop breaks at level 16 with 65536 leaves.
    if (level >= prm.max_depth || L > std::max(rows.size(), kMaxLevelLeaves)) break;

    parent.assign(A, 0.0);
    std::fill(Gt.begin(), Gt.end(), 0.0);
    std::fill(Ht.begin(), Ht.end(), 0.0);
    if (full) {
      Pt.assign(K, 0.0);
      Qt.assign(KK, 0.0);
    }
    // parent[i] is the leaf's own score, the baseline its children are measured against; the
    // totals sum all active leaves.
    for (size_t i = 0; i < A; ++i) {
      const std::span<const double> G(&Gi[i * K], K), H(&Hi[i * K], K);
      if (full) {
        parent[i] = multiout_side_gain(G, std::span<const double>(&Pi[i * K], K),
                                       std::span<const double>(&Qi[i * KK], KK), lambda, side_scratch);
      } else {
        double s = 0.0;
        for (size_t k = 0; k < K; ++k) s += G[k] * G[k] / (H[k] + lambda);
        parent[i] = s;
      }
      for (size_t k = 0; k < K; ++k) {
        Gt[k] += G[k];
        Ht[k] += H[k];
      }
      if (full) {
        for (size_t k = 0; k < K; ++k) Pt[k] += Pi[i * K + k];
        for (size_t q = 0; q < KK; ++q) Qt[q] += Qi[i * KK + q];
      }
    }
    // w, the direction of the level totals, is handed to both the level search and the pair
    // search.
    const std::vector<double> w =
        full ? multiout_newton_direction(Gt, Pt, Qt, lambda) : multiout_diag_direction(Gt, Ht, lambda);
    // score_tot is computed only with full statistics and is 0 otherwise.
    const double score_tot = full ? multiout_side_gain(Gt, Pt, Qt, lambda, side_scratch) : 0.0;
    const std::span<const uint32_t> level_rows = rows.rows(side, 0, rows.size());

    ObliviousLevelContext ctx;
    ctx.allowed = allowed;
    ctx.binned = &binned;
    ctx.p = p;
    ctx.pairs = rows.pairs(side, 0);
    ctx.K = K;
    ctx.full = full;
    ctx.rows = level_rows;
    ctx.leaves = active;
    ctx.Gi = Gi;
    ctx.Hi = Hi;
    ctx.Pi = Pi;
    ctx.Qi = Qi;
    ctx.parent = parent;
    ctx.G_tot = Gt;
    ctx.H_tot = Ht;
    ctx.w = w;
    ctx.lambda = lambda;
    ctx.gamma = prm.rules.gamma;
    ctx.mcw = mcw;
    ctx.gain_penalty = prm.rules.gain_penalty;
    ctx.extra = prm.rules.extra_trees;
    ctx.seed = prm.rules.seed;
    ctx.level = level;
    // ls_gain is kept apart because cand.gain may be replaced by the pair total.
    ObliviousLevelSplit ls = multiout_oblivious_level(ctx);
    const double ls_gain = ls.gain;
    SplitCandidate cand = level_candidate(std::move(ls));

    if (prm.jit_catpair.enabled) {
      const MultiOutData data{binned, g, h, p, K, n};
      LevelPairInputs in{data, level_rows, active, Gi, Hi, Pi, Qi, parent, Gt, Ht, Pt, Qt, w, score_tot};
      pair_competition(in, prm, mcw, full, allowed, level, ls_gain, side_scratch, cand);
    }
    // Without a usable gain the leaves written above remain the tree's leaves.
    if (!usable_gain(cand.gain)) break;

    // Runs only for trees of at least 16 rows: the level search is rerun on gradients shuffled
    // within each leaf, and a real gain below signal_gate times that gain ends growth.
    if (binned.signal_gate > 0.0 && rows.size() >= 16) {
      Rng rng((level * kGateLevelMul) ^ prm.rules.seed ^ kGateSalt);
      const double* real = rows.pairs(side, 0);
      // A copy of the pair buffer; only the slots at q*2K + 2k take the shuffled row's class-k
      // gradient, the others stay as copied.
      perm_pairs.assign(real, real + rows.size() * 2 * K);
      const bool perm_p = !p.empty();
      if (perm_p) p_perm.assign(p.begin(), p.end());
      for (const auto& [start, end] : active) {
        // A leaf of fewer than two rows has nothing to shuffle; one generator serves all leaves in
        // order, so the shuffles depend on leaf order.
        if (end - start < 2) continue;
        shuffled.assign(level_rows.begin() + static_cast<std::ptrdiff_t>(start),
                        level_rows.begin() + static_cast<std::ptrdiff_t>(end));
        rng.slice_shuffle(std::span<uint32_t>(shuffled));
        for (size_t j = 0; j < shuffled.size(); ++j) {
          const size_t q = start + j, r = level_rows[q], s = shuffled[j];
          for (size_t k = 0; k < K; ++k) perm_pairs[q * 2 * K + 2 * k] = g[k * n + s];
          if (full) {
            // Probabilities are permuted by row id into the full copy of p.
            for (size_t k = 0; k < K; ++k) p_perm[r * K + k] = p[s * K + k];
          }
        }
      }
      ctx.pairs = perm_pairs.data();
      if (perm_p) ctx.p = p_perm;
      const ObliviousLevelSplit gate = multiout_oblivious_level(ctx);
      // A NaN or negative permuted gain counts as 0, so any positive real gain passes when the
      // permuted search finds nothing.
      const double gp = std::isnan(gate.gain) ? 0.0 : std::max(gate.gain, 0.0);
      if (cand.gain < binned.signal_gate * gp) break;
    }

    next.clear();
    next_ids.clear();
    for (size_t i = 0, a = 0; i < L; ++i) {
      const uint32_t v = ids[i];
      const size_t start = leaves[i].first, end = leaves[i].second;
      // Each leaf gets its own copy of the level split.
      SplitCandidate copy = cand;
      // An empty leaf is still split so every level stays complete, giving two empty children at
      // the same offset and value 0.
      if (start == end) {
        const auto [l, r] = apply_split_to_node(b, v, std::move(copy), 0.0);
        next.push_back({start, start});
        next.push_back({start, start});
        next_ids.push_back(l);
        next_ids.push_back(r);
        continue;
      }
      const double* Ga = &Gi[a * K];
      const double* Ha = &Hi[a * K];
      ++a;
      // No left sums: the next level's pass writes every child's statistics
      // and value before anything reads them.
      const size_t mid = rows.partition(side, start, end, cand, binned, true, nullptr, nullptr);
      // The internal node keeps the placeholder of the leaf's sums before the split.
      const double vnode = multiout_placeholder(Ga[0], Ha[0], lambda, end - start);
      const auto [l, r] = apply_split_to_node(b, v, std::move(copy), vnode);
      // Children are appended left then right, so leaf i's children sit at 2i and 2i+1 of the next
      // level.
      next.push_back({start, mid});
      next.push_back({mid, end});
      next_ids.push_back(l);
      next_ids.push_back(r);
    }
    // Swapping reuses the old vectors' storage for the next pass, which clears them first.
    leaves.swap(next);
    ids.swap(next_ids);
  }
  return tree_from_builder(std::move(b));
}

}  // namespace vellox
