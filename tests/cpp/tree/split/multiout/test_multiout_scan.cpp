/*
 * Checks multiout_scan_feature, which scores every threshold of one feature for a node and keeps
 * the best. node_of computes the parent's class sums, probability sums and parent score, and view
 * wraps them with the rows and a seed. A row-by-row reference scan recomputes each candidate from
 * scratch and applies the same penalties, shrinking, missing penalty and noise in the same order.
 * The remaining tests pin edge cases: one bin, all missing rows, ties, stale scratch, noise on
 * non-positive scores and the histogram path.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tree/split/multiout/test_multiout_fixture.h"
#include "tree/split/multiout/multiout_scan.h"
#include "tree/split/multiout/multiout_scan_detail.h"

namespace vellox {
namespace {

using testing::MultiOutSet;

// The gain a candidate keeps when no split was found.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Holds the vectors that view hands to MultiOutNode, so a Node must stay alive while the scan
// runs.
struct Node {
  std::vector<double> G, H, P, Q, w;
  double parent = 0.0;
};

// G and H are summed over the set's rows. P and Q stay zero when there are no probabilities.
// parent is the full-statistics score and w the diagonal direction.
Node node_of(const MultiOutSet& s, const MultiOutSettings& st) {
  Node nd;
  nd.G = s.G();
  nd.H = s.H();
  nd.P.assign(s.K, 0.0);
  nd.Q.assign(s.K * s.K, 0.0);
  for (uint32_t r : s.rows)
    for (size_t a = 0; a < s.K && !s.p.empty(); ++a) {
      nd.P[a] += s.p[r * s.K + a];
      for (size_t b = 0; b < s.K; ++b) nd.Q[a * s.K + b] += s.p[r * s.K + a] * s.p[r * s.K + b];
    }
  std::vector<double> M(s.K * s.K), rr(s.K);
  nd.parent = multiout_side_gain(nd.G, nd.P, nd.Q, st.lambda, M, rr);
  nd.w = multiout_diag_direction(nd.G, nd.H, st.lambda);
  return nd;
}

MultiOutNode view(const MultiOutSet& s, const Node& nd, uint64_t seed = 7) {
  return MultiOutNode{s.rows, nd.G, nd.H, nd.P, nd.Q, nd.w, nd.parent, seed};
}

// Row-by-row reference of the numeric scan: each candidate's sides summed
// from the rows it sends left and right, scored by the written formula.
SplitCandidate reference_scan(const MultiOutSet& s, uint64_t f, const MultiOutSettings& st, const Node& nd,
                              bool full, uint64_t seed) {
  // A numeric feature with nb bins has thresholds 0 to nb − 2.
  const size_t K = s.K, nb = s.bins.bin_edges[f].size();
  const double sp = s.bins.split_pessimism;
  double hm = 0.0, ht = 0.0;
  for (uint32_t r : s.rows)
    for (size_t k = 0; k < K; ++k) {
      if (s.bins.bin_indices[f * s.n + r] == MISSING_BIN) hm += s.h[k * s.n + r];
    }
  for (double x : nd.H) ht += x;
  // The missing penalty, 0.5·ln(1 + total hessian), applies only when both missing and non-missing
  // rows carry hessian above 1e-12.
  const double mp = (hm > 1e-12 && std::fmax(ht - hm, 0.0) > 1e-12) ? 0.5 * std::log(1.0 + std::fmax(ht, 0.0)) : 0.0;
  double parent = 0.0;
  // Full mode reuses the parent's full-statistics score; diagonal mode sums G²/(λ + H) per class.
  if (full) {
    parent = nd.parent;
  } else {
    for (size_t k = 0; k < K; ++k) parent += nd.G[k] * nd.G[k] / (st.lambda + nd.H[k]);
  }
  SplitCandidate best;
  for (size_t t = 0; t + 1 < nb; ++t) {
    for (int side = 0; side < 2; ++side) {
      // Both sides always collect P and Q; they are read only in full mode.
      MultiOutputStats L(K, true), R(K, true);
      for (uint32_t r : s.rows) {
        const uint16_t b = s.bins.bin_indices[f * s.n + r];
        const bool left = b == MISSING_BIN ? side == 0 : b <= t;
        MultiOutputStats& x = left ? L : R;
        for (size_t a = 0; a < K; ++a) {
          x.G[a] += s.g[a * s.n + r];
          x.H[a] += s.h[a * s.n + r];
          x.P[a] += s.p[r * K + a];
          for (size_t c = 0; c < K; ++c) x.Q[a * K + c] += s.p[r * K + a] * s.p[r * K + c];
        }
      }
      double hl = 0.0, hr = 0.0, vl = 0.0, vr = 0.0, pen = 0.0;
      for (size_t k = 0; k < K; ++k) {
        hl += L.H[k];
        hr += R.H[k];
        // The gain penalty term: for each class, the reciprocal child hessians minus the parent's.
        pen += 1.0 / (L.H[k] + st.lambda) + 1.0 / (R.H[k] + st.lambda) - 1.0 / (nd.H[k] + st.lambda);
      }
      if (full) {
        std::vector<double> M(K * K), rr(K);
        vl = multiout_side_gain(L.G, L.P, L.Q, st.lambda, M, rr);
        vr = multiout_side_gain(R.G, R.P, R.Q, st.lambda, M, rr);
      } else {
        for (size_t k = 0; k < K; ++k) {
          vl += L.G[k] * L.G[k] / (L.H[k] + st.lambda);
          vr += R.G[k] * R.G[k] / (R.H[k] + st.lambda);
        }
      }
      // The diagonal score uses the summed per-class terms; for example, gamma 0.01 simply lowers
      // every candidate by 0.01.
      double score = 0.5 * (vl + vr - parent) - st.gamma;
      if (st.gain_penalty > 0.0) score -= 0.5 * st.gain_penalty * pen;
      // Shrinking applies only to a finite positive score. Its strength grows with the log of
      // features × thresholds: 2 features of 7 bins give sp·ln 12.
      if (sp > 0.0 && std::isfinite(score) && score > 0.0) {
        const double c = sp * std::log(std::fmax(static_cast<double>(s.bins.n_features * (nb - 1)), 2.0));
        score = multiout_detail::shrink_score(score, hl, hr, st.lambda, c);
      }
      // The missing penalty comes after shrinking and before noise, so noise only touches a score
      // that is still positive.
      score -= mp;
      if (st.random_strength > 0.0 && score > 0.0) {
        // Each candidate gets its own noise draw, indexed 2t + side, so the two missing sides of
        // one threshold draw differently.
        score *= 1.0 + st.random_strength * multiout_detail::multiout_noise_unit(seed, f, 2 * t + side);
      }
      // Both children must reach the minimum weight in hessian summed over classes. The strict >
      // keeps the lowest threshold and missing-left on equal scores.
      if (hl >= st.min_child_weight && hr >= st.min_child_weight && std::isfinite(score) && score > best.gain) {
        best.gain = score;
        best.threshold_bin = t;
        best.missing_goes_left = side == 0;
      }
    }
  }
  return best;
}

TEST(MultiOutScan, FeatureWithOneBinIsNoSplit) {
  MultiOutSet s = testing::random_set(50, 3, {1, 4}, {false, false}, 0.1, 1);
  const MultiOutSettings st{1.0, 0.0, 1e-3, 0.0, 0.0, 0.0};
  const Node nd = node_of(s, st);
  MultiOutScanScratch sc = testing::scratch_for(s, true);
  // Feature 0 has one bin and therefore no threshold, so the candidate keeps its defaults: gain
  // −inf, threshold 0, missing left and a NaN left gradient sum.
  const SplitCandidate c = multiout_scan_feature(0, s.data(), st, view(s, nd), false, sc);
  EXPECT_EQ(c.gain, kNegInf);
  EXPECT_EQ(c.threshold_bin, 0u);
  EXPECT_TRUE(c.missing_goes_left);
  EXPECT_TRUE(std::isnan(c.left_grad_sum));
}

// Worked case with lambda 1. The left side holds row 0 with G = (1, −1) and H = (1, 1), scoring
// 1/2 + 1/2 = 1; the right side mirrors it. The parent's G is zero, so the gain is 0.5·(1 + 1 − 0)
// = 1.
TEST(MultiOutScan, TwoBinDiagonalExampleHasGainOne) {
  MultiOutSet s;
  s.K = 2;
  s.n = 2;
  s.bins = testing::bins_from_columns({{0, 1}}, {2}, {false});
  s.g = {1, -1, -1, 1};  // class 0: rows 0, 1; class 1: rows 0, 1
  s.h = {1, 1, 1, 1};
  s.rows = {0, 1};
  const MultiOutSettings st{1.0, 0.0, 1.0, 0.0, 0.0, 0.0};
  const Node nd = node_of(s, st);
  MultiOutScanScratch sc = testing::scratch_for(s, false);
  const SplitCandidate c = multiout_scan_feature(0, s.data(), st, view(s, nd), false, sc);
  EXPECT_EQ(c.gain, 1.0);
  EXPECT_EQ(c.threshold_bin, 0u);
  EXPECT_TRUE(c.missing_goes_left);
  EXPECT_FALSE(c.is_cat);
}

TEST(MultiOutScan, MatchesRowByRowReference) {
  struct Case {
    size_t K;
    bool full;
    double missing, gain_penalty, pessimism, random_strength;
  };
  // Fields per case: K, full, missing rate, gain penalty, split pessimism, noise strength.
  const Case cases[] = {
      {2, false, 0.0, 0.0, 0.0, 0.0}, {3, false, 0.2, 0.0, 0.0, 0.0}, {3, true, 0.2, 0.0, 0.0, 0.0},
      {4, true, 0.1, 0.5, 0.3, 0.0},  {5, false, 0.3, 0.2, 0.5, 0.4}, {4, true, 0.0, 0.0, 0.0, 0.5},
      {2, true, 0.2, 0.0, 0.0, 0.0},  // K = 2: full request still scores diagonally
  };
  for (const Case& cs : cases) {
    MultiOutSet s = testing::random_set(400, cs.K, {7, 5}, {false, false}, cs.missing, 11 + cs.K);
    s.bins.split_pessimism = cs.pessimism;
    // Lambda 0.7, gamma 0.01, minimum child weight 0.5, the case's noise and gain penalty.
    const MultiOutSettings st{0.7, 0.01, 0.5, cs.random_strength, 0.0, cs.gain_penalty};
    const Node nd = node_of(s, st);
    MultiOutScanScratch sc = testing::scratch_for(s, true);
    for (uint64_t f : {0u, 1u}) {
      const SplitCandidate c = multiout_scan_feature(f, s.data(), st, view(s, nd, 99), cs.full, sc);
      // The reference scores fully only when K ≥ 3, matching the scan's fallback to diagonal for
      // two classes.
      const SplitCandidate r = reference_scan(s, f, st, nd, cs.full && cs.K >= 3, 99);
      ASSERT_TRUE(r.is_split());
      EXPECT_NEAR(c.gain, r.gain, 1e-9 * std::fabs(r.gain)) << "K " << cs.K << " f " << f;
      EXPECT_EQ(c.threshold_bin, r.threshold_bin);
      EXPECT_EQ(c.missing_goes_left, r.missing_goes_left);
      EXPECT_EQ(c.feature, f);
    }
  }
}

// With two classes a full request must give the same gain and threshold as a diagonal one.
TEST(MultiOutScan, FullRequestWithTwoClassesScoresDiagonally) {
  MultiOutSet s = testing::random_set(300, 2, {6}, {false}, 0.1, 3);
  const MultiOutSettings st{1.0, 0.0, 1e-3, 0.0, 0.0, 0.0};
  const Node nd = node_of(s, st);
  MultiOutScanScratch sc = testing::scratch_for(s, true);
  const SplitCandidate a = multiout_scan_feature(0, s.data(), st, view(s, nd), true, sc);
  const SplitCandidate b = multiout_scan_feature(0, s.data(), st, view(s, nd), false, sc);
  EXPECT_EQ(a.gain, b.gain);
  EXPECT_EQ(a.threshold_bin, b.threshold_bin);
}

TEST(MultiOutScan, EqualScoresKeepTheLowerThresholdAndMissingLeft) {
  // Bin 1 is empty, so thresholds 0 and 1 give identical sides; no missing
  // rows, so both missing sides are identical too.
  MultiOutSet s;
  s.K = 2;
  s.n = 4;
  s.bins = testing::bins_from_columns({{0, 0, 2, 2}}, {3}, {false});
  // Class 0 is (1, 1, −1, −1) and class 1 the negation. Each side gets G = (±2, ∓2) and H = (2,
  // 2), scoring 4/3 + 4/3. The gain is 0.5·16/3 = 8/3 at every tied candidate.
  s.g = {1, 1, -1, -1, -1, -1, 1, 1};
  s.h = {1, 1, 1, 1, 1, 1, 1, 1};
  s.rows = {0, 1, 2, 3};
  const MultiOutSettings st{1.0, 0.0, 1.0, 0.0, 0.0, 0.0};
  const Node nd = node_of(s, st);
  MultiOutScanScratch sc = testing::scratch_for(s, false);
  const SplitCandidate c = multiout_scan_feature(0, s.data(), st, view(s, nd), false, sc);
  EXPECT_GT(c.gain, 0.0);
  EXPECT_EQ(c.threshold_bin, 0u);
  EXPECT_TRUE(c.missing_goes_left);
}

TEST(MultiOutScan, OnlyMissingRowsGiveNoSplit) {
  // A missing rate of 1 makes every row missing, so no threshold has a non-empty side.
  MultiOutSet s = testing::random_set(100, 3, {4}, {false}, 1.0, 5);
  const MultiOutSettings st{1.0, 0.0, 1e-3, 0.0, 0.0, 0.0};
  const Node nd = node_of(s, st);
  MultiOutScanScratch sc = testing::scratch_for(s, true);
  EXPECT_EQ(multiout_scan_feature(0, s.data(), st, view(s, nd), true, sc).gain, kNegInf);
}

TEST(MultiOutScan, ClearsOnlyTheBinsInUseAndIgnoresStaleScratch) {
  MultiOutSet s = testing::random_set(300, 3, {3, 9}, {false, false}, 0.1, 8);
  const MultiOutSettings st{1.0, 0.0, 1e-3, 0.0, 0.0, 0.0};
  const Node nd = node_of(s, st);
  // The scratch is sized for 9 bins plus the missing slot, larger than feature 0 needs.
  MultiOutScanScratch clean = testing::scratch_for(s, true);
  const SplitCandidate want = multiout_scan_feature(0, s.data(), st, view(s, nd), true, clean);
  MultiOutScanScratch dirty = testing::scratch_for(s, true);
  // Every scratch array is filled with a sentinel so any slot the scan reads without clearing
  // would change the result.
  for (auto* v : {&dirty.block, &dirty.Gm, &dirty.Hm, &dirty.Pb, &dirty.Qb, &dirty.Pm, &dirty.Qm})
    std::fill(v->begin(), v->end(), 12345.0);
  std::fill(dirty.block_counts.begin(), dirty.block_counts.end(), 777u);
  const SplitCandidate got = multiout_scan_feature(0, s.data(), st, view(s, nd), true, dirty);
  EXPECT_EQ(got.gain, want.gain);
  EXPECT_EQ(got.threshold_bin, want.threshold_bin);
  // Slots of 2K = 6 sums: feature 0 uses slots 0 to 3 (three bins and the
  // missing slot); slot 5 is beyond them.
  EXPECT_EQ(dirty.block[5 * 6 + 2], 12345.0);
  EXPECT_EQ(dirty.block_counts[5], 777u);
  EXPECT_EQ(dirty.Pb[5 * 3], 12345.0);
  EXPECT_NE(dirty.block[2 * 6 + 2], 12345.0);
  EXPECT_NE(dirty.block_counts[3], 777u);
}

TEST(MultiOutScan, NoiseIsSeededAndLeavesNonPositiveScoresAlone) {
  for (uint64_t i = 0; i < 200; ++i) {
    // The noise unit is a deterministic function of seed, feature and index, in [−1, 1), and
    // changes with the seed.
    const double u = multiout_detail::multiout_noise_unit(42, 3, i);
    EXPECT_GE(u, -1.0);
    EXPECT_LT(u, 1.0);
    EXPECT_EQ(u, multiout_detail::multiout_noise_unit(42, 3, i));
  }
  EXPECT_NE(multiout_detail::multiout_noise_unit(42, 3, 0), multiout_detail::multiout_noise_unit(43, 3, 0));
  // Every score is negative (a large gamma): noise leaves them as they are.
  MultiOutSet s = testing::random_set(200, 3, {5}, {false}, 0.0, 9);
  // Gamma of 1e6 pushes every score below zero, and noise scales only positive scores, so both
  // runs must agree exactly.
  const MultiOutSettings quiet{1.0, 1e6, 1e-3, 0.0, 0.0, 0.0};
  const MultiOutSettings noisy{1.0, 1e6, 1e-3, 0.9, 0.0, 0.0};
  const Node nd = node_of(s, quiet);
  MultiOutScanScratch sc = testing::scratch_for(s, false);
  const SplitCandidate a = multiout_scan_feature(0, s.data(), quiet, view(s, nd), false, sc);
  const SplitCandidate b = multiout_scan_feature(0, s.data(), noisy, view(s, nd), false, sc);
  EXPECT_LT(a.gain, 0.0);
  EXPECT_EQ(a.gain, b.gain);
  EXPECT_EQ(a.threshold_bin, b.threshold_bin);
}

}  // namespace
}  // namespace vellox

namespace vellox {
namespace {

// A scan reads the node's histogram (built from its gradient pairs) or bins
// the rows itself, with the same result bit for bit; full statistics always
// bin the rows (the histogram holds no probabilities).
TEST(MultiOutScan, NodeHistogramAndOwnBinningGiveTheSameCandidate) {
  for (const double missing : {0.0, 0.2}) {
    // Three features, two of them categorical, with and without missing values.
    MultiOutSet s = testing::random_set(500, 4, {9, 6, 12}, {false, true, true}, missing, 17);
    // Nonzero noise, gain penalty and the fifth setting, so every scoring step runs on both paths.
    const MultiOutSettings st{0.8, 0.0, 0.2, 0.3, 2.0, 0.1};
    const Node nd = node_of(s, st);
    std::vector<double> pairs(s.rows.size() * 2 * s.K);
    // Gradient and hessian pairs gathered per row in list order, as the histogram build reads
    // them.
    multiout_gather_pairs(s.g, s.h, s.K, s.n, s.rows, pairs.data());
    const std::vector<uint64_t> features = {2, 0, 1};
    const MultiOutHistLayout layout(s.bins, features, s.K);
    MultiOutHist hist;
    multiout_hist_build(s.bins, layout, s.rows, pairs.data(), hist);
    MultiOutNode with_hist = view(s, nd, 5);
    // Attaching the pairs, layout and histogram lets the scan read the node's histogram instead of
    // binning the rows itself.
    with_hist.sums = {pairs.data(), &layout, &hist};
    // Separate scratches keep either run from seeing the other's leftovers.
    MultiOutScanScratch a = testing::scratch_for(s, true), b = testing::scratch_for(s, true);
    for (const uint64_t f : features) {
      for (const bool full : {false, true}) {
        const SplitCandidate want = multiout_scan_feature(f, s.data(), st, view(s, nd, 5), full, a);
        const SplitCandidate got = multiout_scan_feature(f, s.data(), st, with_hist, full, b);
        EXPECT_EQ(got.gain, want.gain) << "feature " << f << " full " << full;
        EXPECT_EQ(got.threshold_bin, want.threshold_bin);
        EXPECT_EQ(got.missing_goes_left, want.missing_goes_left);
        EXPECT_EQ(got.cat_mask, want.cat_mask);
      }
    }
  }
}

}  // namespace
}  // namespace vellox
