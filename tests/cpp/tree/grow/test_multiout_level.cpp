/*
 * Tests that multiout_oblivious_level picks the same level split as a slow reference search
 * written out in this test. make_level builds a level from a random set: it groups rows into
 * leaves by feature 0's bin, puts an empty leaf after each group, and gathers each listed leaf's
 * sums, parent gain and the level's direction w. reference_gain rescores one candidate over every
 * leaf from per-bin sums. reference_level walks features, thresholds and category orders, keeping
 * the first strictly larger gain. The test runs the real search on one and four workers and
 * requires an identical split and a bit-equal gain.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "tree/split/multiout/test_multiout_fixture.h"
#include "tree/grow/multiout_level.h"
#include "tree/split/multiout/multiout_categorical.h"
#include "tree/split/multiout/multiout_hist.h"
#include "tree/split/multiout/multiout_stats.h"
#include "util/parallel.h"

namespace vellox {
namespace {

using testing::MultiOutSet;
using testing::random_set;
using Range = std::pair<size_t, size_t>;

// A level of the search: the rows grouped into leaves by feature 0's bin
// (mod `groups`), with empty leaves between them, and every statistic the
// grower hands over.
struct Level {
  // Row ids stored leaf after leaf; each range in `all` and `listed` is a [begin, end) span of
  // positions in this vector.
  std::vector<uint32_t> rows;
  std::vector<Range> all, listed;  // every leaf; the leaves holding rows
  // Gi, Hi and Pi hold K values per listed leaf, Qi holds K*K per listed leaf, parent holds one
  // gain per listed leaf, and Gt/Ht are the level totals that w is derived from.
  std::vector<double> pairs, Gi, Hi, Pi, Qi, parent, Gt, Ht, w;
};

// Leaves are built in group order, so `all` is [group 0, empty, group 1, empty, ...], giving
// 2*groups ranges.
Level make_level(const MultiOutSet& s, size_t groups, bool full, double lambda) {
  const size_t K = s.K;
  Level lv;
  for (size_t q = 0; q < groups; ++q) {
    const size_t start = lv.rows.size();
    for (uint32_t r : s.rows) {
      // Feature 0 occupies the first n entries of the feature-major bin array. A missing row joins
      // group 0; with groups 3, bin 7 gives 7 % 3 = 1.
      const uint16_t b = s.bins.bin_indices[r];
      if ((b == MISSING_BIN ? 0 : b % groups) == q) lv.rows.push_back(r);
    }
    lv.all.push_back({start, lv.rows.size()});
    lv.all.push_back({lv.rows.size(), lv.rows.size()});  // an empty leaf
  }
  // Two doubles per output per row.
  lv.pairs.resize(lv.rows.size() * 2 * K);
  multiout_gather_pairs(s.g, s.h, K, s.n, lv.rows, lv.pairs.data());
  lv.Gt.assign(K, 0.0);
  lv.Ht.assign(K, 0.0);
  for (const Range& leaf : lv.all) {
    if (leaf.first == leaf.second) continue;
    lv.listed.push_back(leaf);
    std::vector<double> G(K, 0.0), H(K, 0.0), P(K, 0.0), Q(K * K, 0.0);
    for (size_t q = leaf.first; q < leaf.second; ++q) {
      const uint32_t r = lv.rows[q];
      for (size_t k = 0; k < K; ++k) {
        // g and h are output-major (k*n + r), while p is row-major (r*K + k).
        G[k] += s.g[k * s.n + r];
        H[k] += s.h[k * s.n + r];
        P[k] += s.p[r * K + k];
        // Q is the full K×K sum of outer products of p, with both triangles filled.
        for (size_t l = 0; l < K; ++l) Q[k * K + l] += s.p[r * K + k] * s.p[r * K + l];
      }
    }
    double par = 0.0;
    // In full mode the parent gain comes from multiout_side_gain with scratch M and rr. Otherwise
    // it is the diagonal sum of G²/(H+lambda); for example G=2, H=3, lambda=0.9 gives 4/3.9 ≈
    // 1.026.
    if (full) {
      std::vector<double> M(K * K), rr(K);
      par = multiout_side_gain(G, P, Q, lambda, M, rr);
    } else {
      for (size_t k = 0; k < K; ++k) par += G[k] * G[k] / (H[k] + lambda);
    }
    lv.parent.push_back(par);
    for (size_t k = 0; k < K; ++k) {
      lv.Gt[k] += G[k];
      lv.Ht[k] += H[k];
    }
    lv.Gi.insert(lv.Gi.end(), G.begin(), G.end());
    lv.Hi.insert(lv.Hi.end(), H.begin(), H.end());
    lv.Pi.insert(lv.Pi.end(), P.begin(), P.end());
    lv.Qi.insert(lv.Qi.end(), Q.begin(), Q.end());
  }
  lv.w = multiout_diag_direction(lv.Gt, lv.Ht, lambda);
  return lv;
}

// Sums of one leaf's rows per bin of feature f (slot nb: the missing rows),
// rows in order; Q in both triangles.
struct BinSums {
  std::vector<double> G, H, P, Q;
};

// The arrays get nb+1 slots so that missing rows land in slot nb, after every real bin.
BinSums leaf_bins(const MultiOutSet& s, const Level& lv, const Range& leaf, uint64_t f, size_t nb) {
  const size_t K = s.K;
  BinSums b{std::vector<double>((nb + 1) * K, 0.0), std::vector<double>((nb + 1) * K, 0.0),
            std::vector<double>((nb + 1) * K, 0.0), std::vector<double>((nb + 1) * K * K, 0.0)};
  for (size_t q = leaf.first; q < leaf.second; ++q) {
    const uint32_t r = lv.rows[q];
    const uint16_t bin = s.bins.bin_indices[f * s.n + r];
    const size_t slot = bin == MISSING_BIN ? nb : bin;
    for (size_t k = 0; k < K; ++k) {
      b.G[slot * K + k] += s.g[k * s.n + r];
      b.H[slot * K + k] += s.h[k * s.n + r];
      b.P[slot * K + k] += s.p[r * K + k];
      for (size_t l = 0; l < K; ++l) b.Q[slot * K * K + k * K + l] += s.p[r * K + k] * s.p[r * K + l];
    }
  }
  return b;
}

// Scales ci by mm/(mm+c), where mm is the smaller side hessian clamped at zero, then subtracts c
// times a variance term. For ci=1, hl=2, hr=4, lambda=0 and c=0.2: v = 0.5*(0.5+0.25−1/6) ≈
// 0.2917, giving 2/2.2 − 0.0583 ≈ 0.851. The 1e-12 floors keep the denominators positive.
double shrink(double ci, double hl, double hr, double lambda, double c) {
  const double mm = std::max(std::min(hl, hr), 0.0);
  const double v = std::max(0.0, 0.5 * (1.0 / std::max(hl + lambda, 1e-12) + 1.0 / std::max(hr + lambda, 1e-12) -
                                        1.0 / std::max(hl + hr + lambda, 1e-12)));
  return ci * mm / std::max(mm + c, 1e-12) - c * v;
}

// The level gain of one candidate, leaf by leaf over every leaf of the level
// (an empty leaf has zero sums and fails min_child_weight), as the search
// describes it: C = the sums of `left_bins`; with the missing rows left
// L = missing + C, R = (leaf - missing) - C, otherwise L = C,
// R = missing + ((leaf - missing) - C); right P, Q = leaf - left.
double reference_gain(const MultiOutSet& s, const Level& lv, const ObliviousLevelContext& c, uint64_t f, size_t nb,
                      const std::vector<size_t>& left_bins, bool missing_left, double pess, double audit) {
  const size_t K = s.K, KK = K * K;
  double total = 0.0;
  for (const Range& leaf : lv.all) {
    const BinSums b = leaf_bins(s, lv, leaf, f, nb);
    // For an empty leaf, find returns listed.end(), so `at` equals listed.size(); it is read only
    // when the leaf is non-empty.
    const size_t at = static_cast<size_t>(std::find(lv.listed.begin(), lv.listed.end(), leaf) - lv.listed.begin());
    const bool empty = leaf.first == leaf.second;
    std::vector<double> G(K, 0.0), H(K, 0.0), P(K, 0.0), Q(KK, 0.0);
    // An empty leaf keeps zero sums and a zero parent gain, so both hessian sides are 0 and fail
    // any positive mcw, adding 0 to the total.
    double parent = 0.0;
    if (!empty) {
      std::copy_n(&lv.Gi[at * K], K, G.begin());
      std::copy_n(&lv.Hi[at * K], K, H.begin());
      std::copy_n(&lv.Pi[at * K], K, P.begin());
      std::copy_n(&lv.Qi[at * KK], KK, Q.begin());
      parent = lv.parent[at];
    }
    std::vector<double> CG(K, 0.0), CH(K, 0.0), CP(K, 0.0), CQ(KK, 0.0);
    for (size_t bin : left_bins) {
      for (size_t k = 0; k < K; ++k) {
        CG[k] += b.G[bin * K + k];
        CH[k] += b.H[bin * K + k];
        CP[k] += b.P[bin * K + k];
      }
      for (size_t q = 0; q < KK; ++q) CQ[q] += b.Q[bin * KK + q];
    }
    std::vector<double> lg(K), lh(K), rg(K), rh(K), lp(K), rp(K), lq(KK), rq(KK);
    for (size_t k = 0; k < K; ++k) {
      const double mg = b.G[nb * K + k], mh = b.H[nb * K + k];
      lg[k] = missing_left ? mg + CG[k] : CG[k];
      lh[k] = missing_left ? mh + CH[k] : CH[k];
      // When missing rows go right, the right side is the missing sums plus the non-missing rows
      // outside C.
      rg[k] = missing_left ? (G[k] - mg) - CG[k] : mg + ((G[k] - mg) - CG[k]);
      rh[k] = missing_left ? (H[k] - mh) - CH[k] : mh + ((H[k] - mh) - CH[k]);
      lp[k] = missing_left ? b.P[nb * K + k] + CP[k] : CP[k];
      // The right P and Q are always the leaf minus the left side, whichever way the missing rows
      // go.
      rp[k] = P[k] - lp[k];
    }
    for (size_t q = 0; q < KK; ++q) {
      lq[q] = missing_left ? b.Q[nb * KK + q] + CQ[q] : CQ[q];
      rq[q] = Q[q] - lq[q];
    }
    double hl = 0.0, hr = 0.0;
    for (size_t k = 0; k < K; ++k) hl += lh[k];
    for (size_t k = 0; k < K; ++k) hr += rh[k];
    double ci = 0.0;
    // A side whose hessian sum is below mcw leaves this leaf's contribution at 0.
    if (!(hl < c.mcw) && !(hr < c.mcw)) {
      double sl = 0.0, sr = 0.0;
      if (c.full) {
        std::vector<double> M(KK), rr(K);
        sl = multiout_side_gain(lg, lp, lq, c.lambda, M, rr);
        sr = multiout_side_gain(rg, rp, rq, c.lambda, M, rr);
      } else {
        for (size_t k = 0; k < K; ++k) sl += lg[k] * lg[k] / (lh[k] + c.lambda);
        for (size_t k = 0; k < K; ++k) sr += rg[k] * rg[k] / (rh[k] + c.lambda);
      }
      ci = 0.5 * (sl + sr - parent) - c.gamma;
      if (c.gain_penalty > 0.0) {
        double pen = 0.0;
        for (size_t k = 0; k < K; ++k) {
          // The penalty adds, per output, the left and right reciprocal hessians minus the leaf's
          // own.
          pen += 1.0 / (lh[k] + c.lambda) + 1.0 / (rh[k] + c.lambda) - 1.0 / (H[k] + c.lambda);
        }
        ci -= 0.5 * c.gain_penalty * pen;
      }
      // Pessimism and then audit shrink only finite, positive gains, and the audit shrink sees the
      // already-shrunk value.
      if (pess > 0.0 && std::isfinite(ci) && ci > 0.0) ci = shrink(ci, hl, hr, c.lambda, pess);
      if (audit > 0.0 && std::isfinite(ci) && ci > 0.0) ci = shrink(ci, hl, hr, c.lambda, audit);
    }
    total += ci;
  }
  return total;
}

// The search as written: features in allowed order, thresholds upward (one
// in extra mode), category prefixes of each order, missing rows left first.
ObliviousLevelSplit reference_level(const MultiOutSet& s, const Level& lv, const ObliviousLevelContext& c) {
  ObliviousLevelSplit best;
  best.gain = -std::numeric_limits<double>::infinity();
  const size_t K = s.K;
  const double nf = static_cast<double>(s.bins.n_features);
  for (const uint64_t f : c.allowed) {
    const bool cat = s.bins.is_categorical[f];
    // A categorical feature has one more bin than it has edges.
    const size_t nb = s.bins.bin_edges[f].size() + (cat ? 1 : 0);
    auto consider = [&](double gain, bool ml, uint64_t t, const std::vector<size_t>* left) {
      // A strict comparison keeps the earliest of equal gains, so the order of evaluation decides
      // ties and must match the real search.
      if (!(gain > best.gain)) return;
      // Numeric candidates carry their threshold and no mask; categorical ones carry threshold 0
      // and a mask built from their left bins.
      best = {gain, f, t, ml, left != nullptr, left ? multiout_category_mask(*left) : std::vector<uint64_t>{}};
    };
    if (!cat) {
      // For nb=7 and five features, log(max(6*5, 2)) = log 30 ≈ 3.40, which scaled by pessimism
      // 0.2 gives about 0.68.
      const double pess = s.bins.split_pessimism > 0.0 ? s.bins.split_pessimism * std::log(std::max((nb - 1) * nf, 2.0)) : 0.0;
      std::vector<size_t> left;
      // Left grows to bins 0..t, and t stops at nb−2 so the last bin always stays right.
      for (size_t t = 0; t + 1 < nb; ++t) {
        left.push_back(t);
        // In extra mode only one threshold is scored, but `left` still accumulates every bin up to
        // it.
        if (c.extra && t != multiout_level_extra_threshold(f, c.seed, c.level, nb)) continue;
        consider(reference_gain(s, lv, c, f, nb, left, true, pess, 0.0), true, t, nullptr);
        consider(reference_gain(s, lv, c, f, nb, left, false, pess, 0.0), false, t, nullptr);
      }
      continue;
    }
    // T interleaves each bin's gradient and hessian totals over all leaves; Gn and Hn are the
    // level totals with the missing rows removed.
    std::vector<double> T(nb * 2 * K, 0.0), Gn = lv.Gt, Hn = lv.Ht;
    for (const Range& leaf : lv.all) {
      const BinSums b = leaf_bins(s, lv, leaf, f, nb);
      for (size_t bin = 0; bin < nb; ++bin) {
        for (size_t k = 0; k < K; ++k) {
          T[bin * 2 * K + 2 * k] += b.G[bin * K + k];
          T[bin * 2 * K + 2 * k + 1] += b.H[bin * K + k];
        }
      }
      for (size_t k = 0; k < K; ++k) {
        Gn[k] -= b.G[nb * K + k];
        Hn[k] -= b.H[nb * K + k];
      }
    }
    std::vector<size_t> present;
    for (size_t bin = 0; bin < nb; ++bin) {
      double hs = 0.0;
      for (size_t k = 0; k < K; ++k) hs += T[bin * 2 * K + 2 * k + 1];
      if (hs > 0.0) present.push_back(bin);
    }
    // A feature needs at least two bins with positive hessian to be split.
    if (present.size() < 2) continue;
    double wg = 0.0, hn = 0.0;
    for (size_t k = 0; k < K; ++k) wg += c.w[k] * Gn[k];
    for (size_t k = 0; k < K; ++k) hn += Hn[k];
    // t0 is the w-weighted non-missing gradient per unit of hessian, or 0 when the hessian is at
    // most 1e-10.
    const double t0 = hn <= 1e-10 ? 0.0 : wg / hn;
    std::vector<double> X(nb * K, 0.0), sc(nb, 0.0);
    for (size_t bin : present) {
      double num = 0.0, den = 0.0;
      for (size_t k = 0; k < K; ++k) {
        const double vp = -Gn[k] / std::max(Hn[k] + c.lambda, 1e-12);
        // Each output's bin value is pulled toward vp, the non-missing leaf value, with weight
        // lambda; the epsilon keeps the division defined.
        X[bin * K + k] = -(T[bin * 2 * K + 2 * k] + c.lambda * vp) / (T[bin * 2 * K + 2 * k + 1] + c.lambda + 1e-12);
        num += c.w[k] * T[bin * 2 * K + 2 * k];
        den += T[bin * 2 * K + 2 * k + 1];
      }
      sc[bin] = (num + t0 * c.lambda) / (den + c.lambda);
    }
    const size_t m = present.size();
    std::vector<std::vector<size_t>> orders;
    // The bins in natural order are tried only when fewer than 33 are present. The score order is
    // always tried, and for K≥3 one projection order per candidate direction is added. stable_sort
    // keeps equal keys in bin order.
    if (m < 33) orders.push_back(present);
    orders.push_back(present);
    std::stable_sort(orders.back().begin(), orders.back().end(), [&](size_t a, size_t b) { return sc[a] < sc[b]; });
    if (K >= 3) {
      for (const std::vector<double>& u : multiout_candidate_directions(c.w, c.G_tot)) {
        orders.push_back(present);
        std::stable_sort(orders.back().begin(), orders.back().end(),
                         [&](size_t a, size_t b) { return cmp_bins_by_projection(a, b, K, u, X, sc); });
      }
    }
    const double pess = s.bins.split_pessimism > 0.0 ? s.bins.split_pessimism * std::log(std::max((m - 1) * nf, 2.0)) : 0.0;
    // Audit strength scales with log(max(m−1, 2)), so with m=3 present bins it is multiplied by
    // log 2.
    const double audit = s.bins.cat_audit_strength > 0.0 ? s.bins.cat_audit_strength * std::log(std::max(m - 1.0, 2.0)) : 0.0;
    for (const std::vector<size_t>& order : orders) {
      std::vector<size_t> left;
      // Each order yields prefixes of length 1 to m−1, and each prefix is scored with missing rows
      // left and then right.
      for (size_t j = 0; j + 1 < m; ++j) {
        left.push_back(order[j]);
        consider(reference_gain(s, lv, c, f, nb, left, true, pess, audit), true, 0, &left);
        consider(reference_gain(s, lv, c, f, nb, left, false, pess, audit), false, 0, &left);
      }
    }
  }
  return best;
}

// The leaf-by-leaf search (leaves without rows left out, repeated
// contributions reused, features in groups on the pool) finds the written
// search's split with the same gain, bit for bit.
TEST(MultiOutLevel, MatchesTheWrittenSearchOverEveryLeaf) {
  struct Case {
    size_t K;
    bool full, extra;
    double missing, pessimism, audit, gain_penalty, mcw;
  };
  const Case cases[] = {
      {3, false, false, 0.0, 0.0, 0.0, 0.0, 1e-3}, {3, false, false, 0.15, 0.2, 0.4, 0.1, 0.5},
      {4, true, false, 0.1, 0.0, 0.0, 0.0, 1e-3},  {3, true, false, 0.0, 0.3, 0.3, 0.2, 1.0},
      {2, false, true, 0.1, 0.0, 0.0, 0.0, 1e-3},  {5, false, false, 0.05, 0.0, 0.0, 0.0, 8.0},
  };
  for (const Case& cs : cases) {
    MultiOutSet s = random_set(700, cs.K, {7, 9, 5, 11, 6}, {false, true, false, true, false}, cs.missing, 30 + cs.K);
    s.bins.split_pessimism = cs.pessimism;
    s.bins.cat_audit_strength = cs.audit;
    const double lambda = 0.9;
    // Three groups give six leaves, three of them empty, and only the non-empty ones enter
    // c.leaves.
    const Level lv = make_level(s, 3, cs.full, lambda);
    const std::vector<uint64_t> allowed = {0, 1, 2, 3, 4};
    ObliviousLevelContext c;
    c.allowed = allowed;
    c.binned = &s.bins;
    c.p = s.p;
    c.pairs = lv.pairs.data();
    c.K = s.K;
    c.full = cs.full;
    c.rows = lv.rows;
    c.leaves = lv.listed;
    c.Gi = lv.Gi;
    c.Hi = lv.Hi;
    c.Pi = lv.Pi;
    c.Qi = lv.Qi;
    c.parent = lv.parent;
    c.G_tot = lv.Gt;
    c.H_tot = lv.Ht;
    c.w = lv.w;
    c.lambda = lambda;
    c.gamma = 0.01;
    c.mcw = cs.mcw;
    c.gain_penalty = cs.gain_penalty;
    c.extra = cs.extra;
    c.seed = 77;
    c.level = 2;
    const ObliviousLevelSplit want = reference_level(s, lv, c);
    // A non-finite reference gain would make the comparisons below meaningless.
    ASSERT_TRUE(std::isfinite(want.gain));
    // Both one worker and four workers must reproduce the reference exactly.
    for (const size_t threads : {size_t{1}, size_t{4}}) {
      WorkerPool pool(threads);
      const ObliviousLevelSplit got = pool.run([&] { return multiout_oblivious_level(c); });
      // Exact equality of doubles: the grouped, reused sums must add up in the same order as the
      // reference.
      EXPECT_EQ(got.gain, want.gain) << "K " << cs.K << " full " << cs.full << " threads " << threads;
      EXPECT_EQ(got.feature, want.feature);
      EXPECT_EQ(got.threshold, want.threshold);
      EXPECT_EQ(got.missing_goes_left, want.missing_goes_left);
      EXPECT_EQ(got.is_cat, want.is_cat);
      EXPECT_EQ(got.mask, want.mask);
    }
  }
}

}  // namespace
}  // namespace vellox
