/*
 * Checks multiout_node_split, which picks one candidate for a node from its feature list. The
 * local split helper sums G and H over the given rows, sizes the scratch and calls it with seed 5
 * and depth 0 unless told otherwise. The tests cover an empty feature list, equal results across
 * pool sizes, first-in-list tie breaks and the fallback from full to diagonal scoring. They also
 * cover the held-out audit that can only lower a gain, and a categorical pair split beating the
 * numeric winner.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tree/split/multiout/test_multiout_fixture.h"
#include "tree/split/multiout/multiout_node_split.h"
#include "util/parallel.h"

namespace vellox {
namespace {

using testing::MultiOutSet;

// The gain a candidate keeps when no split was found; the tests compare against it exactly.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// Lambda 1 and the minimum child weight of 1e-3 in the third field; every other setting is zero,
// so no gamma, noise or gain penalty.
const MultiOutSettings kSettings{1.0, 0.0, 1e-3, 0.0, 0.0, 0.0};

// Only the node sums come from `rows`; the data handed over is always the whole set. The scratch
// is sized for full statistics exactly when `coupled` is set.
SplitCandidate split(const MultiOutSet& s, std::span<const uint32_t> rows, const std::vector<uint64_t>& features,
                     bool coupled, const MultiOutSettings& st = kSettings, JitCatPairConfig pairs = {},
                     uint64_t seed = 5, uint64_t depth = 0) {
  // A copy is needed because G() and H() sum over the set's own row list.
  MultiOutSet sub = s;
  sub.rows.assign(rows.begin(), rows.end());
  const std::vector<double> G = sub.G(), H = sub.H();
  MultiOutScanScratch sc = testing::scratch_for(s, coupled);
  return multiout_node_split(s.data(), st, rows, features, G, H, sc, seed, coupled, pairs, depth);
}

// Exact comparison of the fields that define a split; is_cat_pair is not compared.
void expect_same(const SplitCandidate& a, const SplitCandidate& b) {
  EXPECT_EQ(a.gain, b.gain);
  EXPECT_EQ(a.feature, b.feature);
  EXPECT_EQ(a.threshold_bin, b.threshold_bin);
  EXPECT_EQ(a.missing_goes_left, b.missing_goes_left);
  EXPECT_EQ(a.cat_mask, b.cat_mask);
}

// Twelve features over 20,000 rows (enough feature-rows for parallel dispatch);
// feature 7 copies feature 0, which carries the label signal.
MultiOutSet wide_set(size_t K) {
  // Feature 7 also has 16 bins, so copying feature 0's column into it stays within its bin range.
  std::vector<size_t> nb{16, 8, 32, 5, 12, 16, 9, 16, 4, 20, 6, 11};
  std::vector<bool> cat(12, false);
  cat[3] = cat[10] = true;
  // 20,000 rows, 5% missing, seed 77, signal 0.3 tied to feature 0's bin.
  MultiOutSet s = testing::random_set(20000, K, nb, cat, 0.05, 77, 0.3);
  // bin_indices is feature-major with n entries per feature, so this overwrites feature 7's column
  // with feature 0's.
  std::copy_n(s.bins.bin_indices.begin(), s.n, s.bins.bin_indices.begin() + 7 * s.n);
  return s;
}

TEST(MultiOutNodeSplit, NoFeaturesAndNoPairsIsNoSplit) {
  const MultiOutSet s = testing::random_set(100, 3, {4}, {false}, 0.0, 1);
  const SplitCandidate c = split(s, s.rows, {}, true);
  EXPECT_EQ(c.gain, kNegInf);
  EXPECT_EQ(c.feature, 0u);
  EXPECT_FALSE(c.is_cat_pair);
}

TEST(MultiOutNodeSplit, FullModeGivesTheSameCandidateInEveryDispatch) {
  const MultiOutSet s = wide_set(4);
  const std::vector<uint64_t> features{11, 7, 2, 3, 0, 5, 1, 9, 10, 4, 6, 8};
  SplitCandidate one, eight;
  WorkerPool(1).run([&] { one = split(s, s.rows, features, true); });
  WorkerPool(8).run([&] { eight = split(s, s.rows, features, true); });
  ASSERT_TRUE(one.is_split());
  expect_same(one, eight);
  // Features 0 and 7 have identical columns and so equal gains; 7 sits before 0 in the list.
  EXPECT_EQ(one.feature, 7u);  // the copy of feature 0 comes first in the list

  // The winner is the strict fold of full-statistics scans in list order.
  const std::vector<double> G = s.G(), H = s.H();
  // P sums each class probability and Q sums the K×K products of a row's probabilities, over every
  // row: the full statistics of the parent.
  std::vector<double> P(4, 0.0), Q(16, 0.0);
  for (uint32_t r : s.rows)
    for (size_t a = 0; a < 4; ++a) {
      P[a] += s.p[r * 4 + a];
      for (size_t b = 0; b < 4; ++b) Q[a * 4 + b] += s.p[r * 4 + a] * s.p[r * 4 + b];
    }
  std::vector<double> M(16), rr(4);
  // M and rr are scratch for the call; the result is the parent's full-statistics score that each
  // scan subtracts from.
  const double parent = multiout_side_gain(G, P, Q, 1.0, M, rr);
  const std::vector<double> w = multiout_newton_direction(G, P, Q, 1.0);
  MultiOutScanScratch sc = testing::scratch_for(s, true);
  SplitCandidate fold;
  for (uint64_t f : features) {
    // The node view uses seed 5, the same seed the split helper passes, so any seeded part of the
    // scan matches.
    SplitCandidate c = multiout_scan_feature(f, s.data(), kSettings, MultiOutNode{s.rows, G, H, P, Q, w, parent, 5},
                                             true, sc);
    // A strict comparison keeps the first of equal gains, so the fold follows list order.
    if (c.gain > fold.gain) fold = c;
  }
  expect_same(one, fold);
  // A sequential scan handed diagonal-sized scratch still scores fully.
  MultiOutScanScratch diagonal_sized = testing::scratch_for(s, false);
  const SplitCandidate topped_up = WorkerPool(1).run([&] {
    return multiout_node_split(s.data(), kSettings, s.rows, features, G, H, diagonal_sized, 5, true, {}, 0);
  });
  expect_same(topped_up, one);
  // And full statistics matter: the diagonal scores differ.
  EXPECT_NE(split(s, s.rows, features, false).gain, one.gain);
}

// The two lists swap features 0 and 7 between positions 1 and 3; whichever sits at position 1 must
// win.
TEST(MultiOutNodeSplit, EarlierFeatureWinsTiesInBothDispatches) {
  const MultiOutSet s = wide_set(3);
  for (const std::vector<uint64_t>& features :
       {std::vector<uint64_t>{1, 7, 2, 0, 3, 5}, std::vector<uint64_t>{1, 0, 2, 7, 3, 5}}) {
    const uint64_t first = features[1];
    SplitCandidate seq, par;
    // 2,000 rows by 6 features stays under the parallel threshold, while the full 20,000 rows
    // reach it, so both dispatches are run in the same pool.
    const std::vector<uint32_t> few(s.rows.begin(), s.rows.begin() + 2000);  // 12,000 feature-rows: sequential
    WorkerPool(8).run([&] {
      seq = split(s, few, features, false);
      par = split(s, s.rows, features, false);
    });
    EXPECT_EQ(seq.feature, first);
    EXPECT_EQ(par.feature, first);
  }
}

// Full scoring must fall back to diagonal scoring when K is 2 or when the probabilities do not
// cover n × K entries; either way it gives the same candidate as an uncoupled call.
TEST(MultiOutNodeSplit, FullModeNeedsThreeClassesCouplingAndProbabilities) {
  const MultiOutSet two = testing::random_set(500, 2, {8, 6}, {false, false}, 0.1, 4);
  expect_same(split(two, two.rows, {0, 1}, true), split(two, two.rows, {0, 1}, false));
  MultiOutSet short_p = testing::random_set(500, 3, {8, 6}, {false, false}, 0.1, 4);
  // One probability short of n × K.
  short_p.p.resize(short_p.p.size() - 1);
  expect_same(split(short_p, short_p.rows, {0, 1}, true), split(short_p, short_p.rows, {0, 1}, false));
}

// Node split gain of one numeric feature against the scan's own gain and the
// audit formula with weight b.
void check_audit(size_t n_rows, double pessimism, double b, bool audited) {
  // One numeric feature of 10 bins, no missing values, signal 0.2.
  MultiOutSet s = testing::random_set(n_rows, 3, {10}, {false}, 0.0, 31, 0.2);
  s.bins.split_pessimism = pessimism;
  const uint64_t seed = 12, depth = 2;
  const std::vector<double> G = s.G(), H = s.H();
  const std::vector<double> w = multiout_diag_direction(G, H, kSettings.lambda);
  MultiOutScanScratch sc = testing::scratch_for(s, false);
  const SplitCandidate scanned =
      multiout_scan_feature(0, s.data(), kSettings, MultiOutNode{s.rows, G, H, {}, {}, w, 0.0, seed}, false, sc);
  ASSERT_GT(scanned.gain, 0.0);
  const SplitCandidate c = split(s, s.rows, {0}, false, kSettings, {}, seed, depth);
  if (!audited) {
    EXPECT_EQ(c.gain, scanned.gain) << n_rows;
    return;
  }
  std::vector<uint32_t> a, bh;
  // The rows are split into two halves by a hash of seed, depth and row, the same split the node
  // split is expected to make.
  for (uint32_t r : s.rows) (multiout_audit_in_half_b(seed, depth, r) ? bh : a).push_back(r);
  ASSERT_GE(a.size(), kMultiOutAuditMinHalf);
  ASSERT_GE(bh.size(), kMultiOutAuditMinHalf);
  MultiOutSet sa = s, sb = s;
  sa.rows = a;
  sb.rows = bh;
  // The held-out gain is taken both ways, fitting on one half and scoring on the other, then on
  // the reverse.
  const double h1 = multiout_heldout_split_gain(s.data(), 1.0, 1e-3, a, bh, sa.G(), sa.H(), sb.G(), sb.H(), scanned);
  const double h2 = multiout_heldout_split_gain(s.data(), 1.0, 1e-3, bh, a, sb.G(), sb.H(), sa.G(), sa.H(), scanned);
  ASSERT_TRUE(std::isfinite(h1 + h2));
  // The audited gain blends scan and held-out gains with weight b and is never allowed above the
  // scan gain; for example, scan 2 with held-out sum 1 and b 0.28 gives min(2, 0.72·2 + 0.28·1) =
  // 1.72.
  EXPECT_EQ(c.gain, std::fmin(scanned.gain, (1.0 - b) * scanned.gain + b * (h1 + h2))) << n_rows;
  EXPECT_LE(c.gain, scanned.gain);
}

// The audit needs at least 96 rows. Its weight is 0.28 at pessimism 1 and 0.24 at pessimism 0.1;
// pessimism 0 turns it off.
TEST(MultiOutNodeSplit, AuditStartsAt96RowsWithItsWeight) {
  check_audit(95, 1.0, 0.28, false);
  check_audit(96, 1.0, 0.28, true);
  check_audit(96, 0.1, 0.24, true);
  check_audit(400, 0.1, 0.24, true);
  check_audit(400, 0.0, 0.0, false);  // no pessimism, no audit
}

// With 4 bins and no missing rows, threshold 3 sends every row left, so the right side is empty
// and the held-out gain is refused.
TEST(MultiOutNodeSplit, HeldOutGainRefusesLightSides) {
  const MultiOutSet s = testing::random_set(200, 3, {4}, {false}, 0.0, 2);
  SplitCandidate all_left;
  all_left.gain = 1.0;
  all_left.threshold_bin = 3;
  const std::vector<uint32_t> fit(s.rows.begin(), s.rows.begin() + 100), ev(s.rows.begin() + 100, s.rows.end());
  MultiOutSet f = s, e = s;
  f.rows = fit;
  e.rows = ev;
  EXPECT_EQ(multiout_heldout_split_gain(s.data(), 1.0, 1e-3, fit, ev, f.G(), f.H(), e.G(), e.H(), all_left), kNegInf);
}

TEST(MultiOutNodeSplit, PairSplitWinsOnlyWithAStrictlyLargerGain) {
  // 3,000 rows with 3 levels for feature 0 and 4 for feature 1; labels follow their XOR.
  const MultiOutSet s = testing::xor_set(3000, 3, 4);
  JitCatPairConfig pairs;
  pairs.enabled = true;
  const SplitCandidate numeric = split(s, s.rows, {0, 1, 2}, true);
  const SplitCandidate with_pairs = split(s, s.rows, {0, 1, 2}, true, kSettings, pairs);
  ASSERT_TRUE(with_pairs.is_cat_pair);
  EXPECT_GT(with_pairs.gain, numeric.gain);
  // A depth beyond the pair search's reach keeps the numeric winner.
  expect_same(split(s, s.rows, {0, 1, 2}, true, kSettings, pairs, 5, 3),
              split(s, s.rows, {0, 1, 2}, true, kSettings, {}, 5, 3));
}

}  // namespace
}  // namespace vellox
