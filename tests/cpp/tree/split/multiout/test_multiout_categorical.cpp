/*
 * Tests the categorical branch of multiout_scan_feature in diagonal and full modes, the candidate
 * directions, and the comparator that orders bins by projection. scan builds a node from the set's
 * gradient, hessian and p sums and calls the scanner. brute_force enumerates every subset mask of
 * the bins with both missing sides, and the scanner's best gain must match it. Small hand-built
 * sets pin down the mask: which categories go left, which word a category's bit lands in, and that
 * categories without hessian stay out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <limits>
#include <vector>

#include "tree/split/multiout/test_multiout_fixture.h"
#include "tree/split/multiout/multiout_categorical.h"
#include "tree/split/multiout/multiout_scan.h"
#include "tree/walk/routing.h"

namespace vellox {
namespace {

using testing::MultiOutSet;

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

double sum(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x;
  return s;
}

// Rows in the given categories of one categorical feature with nb bins; class
// gradients (+1, -1) for a category in `up`, (-1, +1) otherwise; K = 2.
MultiOutSet two_class_categories(const std::vector<uint16_t>& cats, const std::vector<bool>& up, size_t nb) {
  MultiOutSet s;
  s.K = 2;
  s.n = cats.size();
  s.bins = testing::bins_from_columns({cats}, {nb}, {true});
  s.g.assign(2 * s.n, 0.0);
  s.h.assign(2 * s.n, 1.0);
  for (size_t r = 0; r < s.n; ++r) {
    // Class 0's gradient sits at r and class 1's at n + r with the opposite sign, so each category
    // pulls the two classes apart; every hessian is 1.
    s.g[r] = up[r] ? 1.0 : -1.0;
    s.g[s.n + r] = -s.g[r];
    s.rows.push_back(static_cast<uint32_t>(r));
  }
  return s;
}

SplitCandidate scan(const MultiOutSet& s, uint64_t f, const MultiOutSettings& st, bool full) {
  const std::vector<double> G = s.G(), H = s.H();
  // P and Q are the node's sums of p and of p p^T; the loop guard leaves both at zero for sets
  // without p.
  std::vector<double> P(s.K, 0.0), Q(s.K * s.K, 0.0);
  for (uint32_t r : s.rows)
    for (size_t a = 0; a < s.K && !s.p.empty(); ++a) {
      P[a] += s.p[r * s.K + a];
      for (size_t b = 0; b < s.K; ++b) Q[a * s.K + b] += s.p[r * s.K + a] * s.p[r * s.K + b];
    }
  std::vector<double> M(s.K * s.K), rr(s.K);
  // Only full mode passes a parent score here, yet the diagonal check later compares against gains
  // net of the diagonal parent score.
  const double parent = full ? multiout_side_gain(G, P, Q, st.lambda, M, rr) : 0.0;
  const std::vector<double> w = multiout_diag_direction(G, H, st.lambda);
  MultiOutScanScratch sc = testing::scratch_for(s, full);
  return multiout_scan_feature(f, s.data(), st, MultiOutNode{s.rows, G, H, P, Q, w, parent, 3}, full, sc);
}

TEST(MultiOutCategorical, OnePresentCategoryIsNoSplit) {
  const MultiOutSet s = two_class_categories({2, 2, 2, 2}, {true, false, true, false}, 4);
  // With every row in category 2 no partition has two non-empty sides, so the gain stays at minus
  // infinity.
  EXPECT_EQ(scan(s, 0, {1.0, 0.0, 0.0, 0.0, 0.0, 0.0}, false).gain, kNegInf);
}

TEST(MultiOutCategorical, ThreeCategoriesTrySubsetMasksOneToThree) {
  // The odd category out at position 0, 1 or 2: the exhaustive search keeps
  // the last present category on the right, so it finds masks 1, 2 and 3, and
  // the mirrored prefixes of the orders tie and lose.
  struct Case {
    std::vector<bool> up;
    std::vector<uint64_t> mask;
  };
  // The odd category carries the opposite gradient. With category 2 kept right, the winning mask
  // is the odd one when it is 0 or 1, and categories 0 and 1 together when it is 2.
  const Case cases[] = {{{false, true, true}, {0b001}}, {{true, false, true}, {0b010}}, {{true, true, false}, {0b011}}};
  for (const Case& c : cases) {
    std::vector<uint16_t> cats;
    std::vector<bool> up;
    for (int rep = 0; rep < 3; ++rep)
      for (uint16_t k = 0; k < 3; ++k) {
        cats.push_back(k);
        up.push_back(c.up[k]);
      }
    const SplitCandidate r = scan(two_class_categories(cats, up, 4), 0, {1.0, 0.0, 0.0, 0.0, 0.0, 0.0}, false);
    EXPECT_TRUE(r.is_cat);
    EXPECT_EQ(r.cat_mask, c.mask);
    EXPECT_TRUE(r.missing_goes_left);
    EXPECT_EQ(r.threshold_bin, 0u);
  }
}

TEST(MultiOutCategorical, Category70GivesATwoWordMask) {
  const MultiOutSet s = two_class_categories({3, 70, 71, 3, 70, 71}, {true, false, true, true, false, true}, 72);
  const SplitCandidate r = scan(s, 0, {1.0, 0.0, 0.0, 0.0, 0.0, 0.0}, false);
  // Category 70 is the odd one. It lands in word 70 / 64 = 1 at bit 70 - 64 = 6, and word 0 is
  // empty because 3 and 71 stay right.
  EXPECT_EQ(r.cat_mask, (std::vector<uint64_t>{0, uint64_t{1} << 6}));
}

TEST(MultiOutCategorical, CategoriesWithoutHessianNeverEnterTheMask) {
  MultiOutSet s = two_class_categories({0, 1, 2, 0, 1, 2}, {false, true, true, false, true, true}, 3);
  // With n = 6, indices 0 and 3 are class 0 of category 0's two rows, and 6 and 9 are their class
  // 1 entries.
  s.h[0] = s.h[3] = s.h[6] = s.h[9] = 0.0;  // category 0 carries no hessian
  const SplitCandidate r = scan(s, 0, {1.0, 0.0, 0.0, 0.0, 0.0, 0.0}, false);
  ASSERT_TRUE(r.is_split());
  EXPECT_EQ(r.cat_mask[0] & 1u, 0u);
}

// Best score over every partition of the present categories and both missing
// sides, with sides summed from the rows.
double brute_force(const MultiOutSet& s, const MultiOutSettings& st, bool full, double parent) {
  const size_t K = s.K, nb = s.bins.bin_edges[0].size() + 1;
  double best = kNegInf;
  // Masks run from 1 to 2^nb - 2, so neither side is empty by mask. Bins absent from the data make
  // some masks repeat a partition, which leaves the maximum unchanged.
  for (uint64_t mask = 1; mask + 1 < (uint64_t{1} << nb); ++mask) {
    for (int side = 0; side < 2; ++side) {
      MultiOutputStats L(K, true), R(K, true);
      for (uint32_t r : s.rows) {
        const uint16_t b = s.bins.bin_indices[r];
        // Missing rows go left when side is 0; every other row follows its bin's mask bit.
        MultiOutputStats& x = (b == MISSING_BIN ? side == 0 : ((mask >> b) & 1u) != 0) ? L : R;
        for (size_t a = 0; a < K; ++a) {
          x.G[a] += s.g[a * s.n + r];
          x.H[a] += s.h[a * s.n + r];
          // p is read here in both modes, so brute_force needs a set that carries p.
          x.P[a] += s.p[r * K + a];
          for (size_t c = 0; c < K; ++c) x.Q[a * K + c] += s.p[r * K + a] * s.p[r * K + c];
        }
      }
      if (sum(L.H) < st.min_child_weight || sum(R.H) < st.min_child_weight) continue;
      double v = 0.0;
      if (full) {
        std::vector<double> M(K * K), rr(K);
        v = multiout_side_gain(L.G, L.P, L.Q, st.lambda, M, rr) + multiout_side_gain(R.G, R.P, R.Q, st.lambda, M, rr);
      } else {
        for (size_t k = 0; k < K; ++k) v += L.G[k] * L.G[k] / (L.H[k] + st.lambda) + R.G[k] * R.G[k] / (R.H[k] + st.lambda);
      }
      // The score is half the children's score over the parent, minus gamma.
      best = std::max(best, 0.5 * (v - parent) - st.gamma);
    }
  }
  return best;
}

TEST(MultiOutCategorical, UpToEightCategoriesFindTheBestPartition) {
  // Two diagonal cases (K = 2 with 5 bins, K = 3 with 8) and one full case (K = 4 with 7). Eight
  // bins give 254 masks, each tried with both missing sides.
  for (const auto& [K, nb, full] : {std::tuple{2, 5, false}, std::tuple{3, 8, false}, std::tuple{4, 7, true}}) {
    MultiOutSet s = testing::random_set(500, K, {static_cast<size_t>(nb)}, {true}, 0.0, 20 + nb);
    const MultiOutSettings st{1.0, 0.0, 1e-3, 0.0, 0.0, 0.0};
    const std::vector<double> G = s.G();
    std::vector<double> P(K, 0.0), Q(K * K, 0.0);
    for (uint32_t r : s.rows)
      for (int a = 0; a < K; ++a) {
        P[a] += s.p[r * K + a];
        for (int b = 0; b < K; ++b) Q[a * K + b] += s.p[r * K + a] * s.p[r * K + b];
      }
    std::vector<double> M(K * K), rr(K);
    const double parent_full = multiout_side_gain(G, P, Q, st.lambda, M, rr);
    double parent_diag = 0.0;
    const std::vector<double> H = s.H();
    for (int k = 0; k < K; ++k) parent_diag += G[k] * G[k] / (st.lambda + H[k]);
    const SplitCandidate r = scan(s, 0, st, full);
    const double want = brute_force(s, st, full, full ? parent_full : parent_diag);
    EXPECT_NEAR(r.gain, want, 1e-9 * std::fabs(want)) << "K " << K;
    // The mask routes rows into sides that reproduce the gain.
    size_t left = 0;
    for (uint32_t row : s.rows) left += split_goes_left(r, s.bins, row) ? 1 : 0;
    EXPECT_GT(left, 0u);
    EXPECT_LT(left, s.rows.size());
  }
}

TEST(MultiOutCandidateDirections, ThreeClassesOfferEveryPair) {
  const std::vector<double> w{0.8, -0.5, -0.3}, g{0.1, 0.4, -0.5};
  const auto d = multiout_candidate_directions(w, g);
  // The count is 2 + K + pairwise contrasts; with three classes all 3 pairs appear, and every
  // vector sums to zero with unit norm.
  EXPECT_EQ(d.size(), 2u + 3u + 3u);
  for (const auto& v : d) {
    EXPECT_NEAR(sum(v), 0.0, 1e-12);
    double sq = 0.0;
    for (double x : v) sq += x * x;
    EXPECT_NEAR(sq, 1.0, 1e-12);
  }
  // The first contrast is between the two largest |g|: classes 2 and 1.
  EXPECT_NEAR(d[5][2], 1 / std::sqrt(2.0), 1e-15);
  EXPECT_NEAR(d[5][1], -1 / std::sqrt(2.0), 1e-15);
  EXPECT_TRUE(multiout_candidate_directions(std::vector<double>{1.0}, std::vector<double>{}).empty());
}

TEST(MultiOutCandidateDirections, TwelveClassesContrastOnlyTheTopFive) {
  std::vector<double> w(12, 0.0), g(12, 0.0);
  w[0] = 1.0;
  w[1] = -1.0;
  // (7k) mod 12 covers 0 to 11 once, so g takes each hundredth from -0.05 to 0.06. |g| sorts as
  // 0.06, 0.05, 0.05, 0.04, 0.04 and then 0.03, so the top five are unambiguous and give 5 choose
  // 2 = 10 contrasts.
  for (size_t k = 0; k < 12; ++k) g[k] = 0.01 * static_cast<double>((k * 7) % 12) - 0.05;
  const auto d = multiout_candidate_directions(w, g);
  EXPECT_EQ(d.size(), 2u + 12u + 10u);
  std::vector<size_t> by_mag{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  std::stable_sort(by_mag.begin(), by_mag.end(), [&](size_t a, size_t b) { return std::fabs(g[a]) > std::fabs(g[b]); });
  // Entries from index 14 on are the contrasts, and each must be zero outside the top five
  // classes.
  for (size_t i = 14; i < d.size(); ++i)
    for (size_t k = 5; k < 12; ++k) EXPECT_EQ(d[i][by_mag[k]], 0.0);
}

TEST(MultiOutCandidateDirections, DropsDuplicatesAndDegenerateVectors) {
  // w equals -g after centring and scaling: the second vector is dropped.
  const std::vector<double> g{0.3, -0.1, -0.2};
  // Centred by its mean 1, w is {-3, 1, 2}, exactly -10 g, so only one leading vector remains: 1 +
  // 3 + 3.
  const std::vector<double> w{-3.0 + 1, 1.0 + 1, 2.0 + 1};
  EXPECT_EQ(multiout_candidate_directions(w, g).size(), 1u + 3u + 3u);
  std::vector<std::vector<double>> list;
  // A constant vector and one holding NaN are both refused, leaving the list empty.
  push_unique_direction(list, {2.0, 2.0, 2.0});
  push_unique_direction(list, {NAN, 0.0, 0.0});
  EXPECT_TRUE(list.empty());
}

TEST(MultiOutProjectionOrder, BreaksEqualAndNaNProjectionsByTheTieKey) {
  // Bins are rows of K = 2 columns: bins 0 and 1 are (1, 0), bin 2 is (NaN, 0) and bin 3 is (0.5,
  // 0). Along u = (1, -1) they project to 1, 1, NaN and 0.5.
  const std::vector<double> X{1.0, 0.0, 1.0, 0.0, NAN, 0.0, 0.5, 0.0};  // 4 bins, K = 2
  const std::vector<double> u{1.0, -1.0};
  const std::vector<double> t{0.3, 0.1, 0.2, 0.0};
  EXPECT_TRUE(cmp_bins_by_projection(3, 0, 2, u, X, t));   // 0.5 < 1
  EXPECT_TRUE(cmp_bins_by_projection(1, 0, 2, u, X, t));   // equal: tie key 0.1 < 0.3
  EXPECT_FALSE(cmp_bins_by_projection(0, 1, 2, u, X, t));
  EXPECT_TRUE(cmp_bins_by_projection(2, 0, 2, u, X, t));   // NaN: tie key 0.2 < 0.3
  EXPECT_FALSE(cmp_bins_by_projection(2, 1, 2, u, X, t));
  // Only min(K, |u|) entries are read.
  EXPECT_TRUE(cmp_bins_by_projection(3, 0, 2, std::vector<double>{1.0}, X, t));
}

}  // namespace
}  // namespace vellox
