/*
 * Checks multiout_random_threshold_split against a row-by-row reference. Each feature gets up to
 * three hashed cut draws, and each cut is scored with missing rows on either side. Cuts lie only
 * between bins that hold hessian, and features without cuts produce nothing. The draws depend only
 * on a feature's position in the list and on seed + depth + node, never on what a shared scratch
 * held before.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <vector>

#include "tree/split/multiout/test_multiout_fixture.h"
#include "tree/split/multiout/multiout_random_threshold.h"

namespace vellox {
namespace {

using testing::MultiOutSet;

// The gain a candidate keeps when no split was found.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// Lambda 1, minimum child weight 1e-3, everything else zero; the reference below hard-codes the
// same lambda and has no gamma.
const MultiOutSettings kSettings{1.0, 0.0, 1e-3, 0.0, 0.0, 0.0};

// Passes the node sums over all rows and their total hessian. Uses a fresh scratch unless a shared
// one is given, which lets a test reuse dirty scratch.
SplitCandidate random_split(const MultiOutSet& s, const std::vector<uint64_t>& features, uint64_t node_id,
                            uint64_t depth, uint64_t seed, MultiOutScanScratch* scratch = nullptr) {
  const std::vector<double> G = s.G(), H = s.H();
  double sum_h = 0.0;
  for (double x : H) sum_h += x;
  MultiOutScanScratch own = testing::scratch_for(s, false);
  return multiout_random_threshold_split(s.data(), kSettings, s.rows, node_id, depth, G, H, sum_h, features, seed,
                                         scratch != nullptr ? *scratch : own);
}

// The numeric search of one feature at `position`, written out row by row.
SplitCandidate reference_numeric(const MultiOutSet& s, uint64_t f, uint64_t position, uint64_t a) {
  // For a numeric feature the edge count equals its bin count.
  const size_t K = s.K, nb = s.bins.bin_edges[f].size();
  std::vector<double> hb(nb, 0.0);
  double hm = 0.0, h_all = 0.0;
  for (uint32_t r : s.rows) {
    const uint16_t b = s.bins.bin_indices[f * s.n + r];
    // Hessian is summed over all classes, per bin and separately for missing rows.
    for (size_t k = 0; k < K; ++k) (b == MISSING_BIN ? hm : hb[b]) += s.h[k * s.n + r];
  }
  for (double x : s.H()) h_all += x;
  // The missing penalty applies only when both missing and non-missing rows carry hessian; a total
  // hessian of 99 gives 0.5·ln 100 ≈ 2.30.
  const double pm = hm > 1e-12 && h_all - hm > 1e-12 ? 0.5 * std::log(1.0 + h_all) : 0.0;
  std::vector<size_t> cuts;
  // A cut after bin b counts only if bins b and b + 1 together hold hessian, so a cut between two
  // empty bins is never drawn.
  for (size_t b = 0; b + 1 < nb; ++b)
    if (hb[b] + hb[b + 1] > 0.0) cuts.push_back(b);
  const std::vector<double> G = s.G(), H = s.H();
  SplitCandidate best;
  // At most three draws, fewer when a feature has fewer cuts; repeated picks are allowed.
  for (uint64_t t = 0; t < std::min<uint64_t>(cuts.size(), 3); ++t) {
    // Each draw hashes the feature's list position, the summed seed and the draw index, then maps
    // to a cut modulo the cut count.
    const size_t pick = cuts[multiout_random_numeric_draw(position, a, t) % cuts.size()];
    for (int side = 0; side < 2; ++side) {
      std::vector<double> gl(K, 0.0), hl(K, 0.0);
      for (uint32_t r : s.rows) {
        const uint16_t b = s.bins.bin_indices[f * s.n + r];
        // Side 0 sends missing rows left; other rows go left when their bin is at most the picked
        // cut.
        if (b == MISSING_BIN ? side == 0 : b <= pick)
          for (size_t k = 0; k < K; ++k) {
            gl[k] += s.g[k * s.n + r];
            hl[k] += s.h[k * s.n + r];
          }
      }
      double sum = 0.0;
      for (size_t k = 0; k < K; ++k) {
        const double gr = G[k] - gl[k], hr = H[k] - hl[k];
        // Per-class gain term with lambda 1: left plus right minus parent.
        sum += gl[k] * gl[k] / (1.0 + hl[k]) + gr * gr / (1.0 + hr) - G[k] * G[k] / (1.0 + H[k]);
      }
      const double gain = 0.5 * sum - pm;
      // Strict comparison keeps the earliest draw and missing-left on equal gains.
      if (gain > best.gain) {
        best.gain = gain;
        best.feature = f;
        best.threshold_bin = pick;
        best.missing_goes_left = side == 0;
      }
    }
  }
  return best;
}

// Feature 0 has a single bin and so no cut. In the second and third cases it still takes a list
// position, so feature 1 is drawn at position 1 and feature 2 at position 2.
TEST(MultiOutRandomThreshold, MatchesTheHashedDrawsAndCountsSkippedFeatures) {
  // Bins 2 and 3 hold no rows, so threshold 2 is not a cut.
  MultiOutSet s = testing::random_set(600, 3, {1, 6, 12}, {false, false, false}, 0.1, 17);
  for (size_t r = 0; r < s.n; ++r) {
    // Feature 1's column starts at offset n; rows in bins 2 and 3 are moved to bin 4, leaving
    // those two bins empty.
    uint16_t& b = s.bins.bin_indices[s.n + r];
    if (b == 2 || b == 3) b = 4;
  }
  // The draws see only this sum: 1000 + 3 + 9 = 1012.
  const uint64_t seed = 1000, depth = 3, node = 9, a = seed + depth + node;
  for (const auto& [features, position, f] :
       {std::tuple{std::vector<uint64_t>{1}, 0u, 1u}, std::tuple{std::vector<uint64_t>{0, 1}, 1u, 1u},
        std::tuple{std::vector<uint64_t>{0, 0, 2}, 2u, 2u}}) {
    const SplitCandidate c = random_split(s, features, node, depth, seed);
    const SplitCandidate r = reference_numeric(s, f, position, a);
    ASSERT_TRUE(r.is_split());
    EXPECT_EQ(c.feature, r.feature);
    EXPECT_EQ(c.threshold_bin, r.threshold_bin);
    EXPECT_EQ(c.missing_goes_left, r.missing_goes_left);
    EXPECT_NEAR(c.gain, r.gain, 1e-9 * std::fabs(r.gain));
    EXPECT_NE(c.threshold_bin, 2u);
  }
}

// A numeric feature with one bin and a categorical one with one bin offer no cut. An all-missing
// column leaves no non-missing rows, so no split either.
TEST(MultiOutRandomThreshold, FeaturesWithoutCutsOrBinsGiveNoSplit) {
  const MultiOutSet s = testing::random_set(200, 3, {1, 1}, {false, true}, 0.0, 3);
  EXPECT_EQ(random_split(s, {0, 1}, 0, 0, 1).gain, kNegInf);
  const MultiOutSet missing = testing::random_set(200, 3, {5}, {false}, 1.0, 3);
  EXPECT_EQ(random_split(missing, {0}, 0, 0, 1).gain, kNegInf);
}

TEST(MultiOutRandomThreshold, TwoCategoriesCutAfterTheFirstOfTheOrder) {
  MultiOutSet s = testing::random_set(300, 3, {6, 4}, {true, false}, 0.05, 5);
  for (size_t r = 0; r < s.n; ++r) {
    uint16_t& b = s.bins.bin_indices[r];
    // Only codes 1 and 4 remain, plus about 5% missing rows.
    if (b != MISSING_BIN) b = b < 3 ? 1 : 4;
  }
  const SplitCandidate c = random_split(s, {0}, 2, 1, 8);
  ASSERT_TRUE(c.is_split());
  EXPECT_TRUE(c.is_cat);
  EXPECT_TRUE(c.missing_goes_left);
  ASSERT_EQ(c.cat_mask.size(), 1u);
  // The mask is one word holding a single bit: one of the two categories goes left, so the cut
  // falls after the first category in the order.
  EXPECT_TRUE(c.cat_mask[0] == (1u << 1) || c.cat_mask[0] == (1u << 4));
}

// The same node must get the same candidate whatever the shared scratch held from sibling and
// deeper nodes expanded before it.
TEST(MultiOutRandomThreshold, SplitDoesNotDependOnExpansionOrder) {
  const MultiOutSet s = testing::random_set(500, 4, {9, 7, 11}, {false, true, false}, 0.1, 23);
  const SplitCandidate first = random_split(s, {2, 1, 0}, 4, 2, 77);
  MultiOutScanScratch shared = testing::scratch_for(s, false);
  random_split(s, {0, 1, 2}, 5, 2, 77, &shared);  // a sibling expanded first
  random_split(s, {1}, 11, 3, 77, &shared);
  const SplitCandidate again = random_split(s, {2, 1, 0}, 4, 2, 77, &shared);
  // Only seed + depth + node enters the draws.
  const SplitCandidate same_sum = random_split(s, {2, 1, 0}, 0, 0, 83);
  EXPECT_EQ(same_sum.threshold_bin, first.threshold_bin);
  EXPECT_EQ(same_sum.cat_mask, first.cat_mask);
  EXPECT_EQ(again.gain, first.gain);
  EXPECT_EQ(again.feature, first.feature);
  EXPECT_EQ(again.threshold_bin, first.threshold_bin);
  EXPECT_EQ(again.cat_mask, first.cat_mask);
}

}  // namespace
}  // namespace vellox
