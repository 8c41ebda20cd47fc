/*
 * Tests the holdout audit of split candidates. audit_candidate hashes a node's rows into two
 * halves, fits the split on each half and scores it on the other, and returns the pair of scores
 * or nothing when the node is too small. The tests check the row-count limits, that the pair
 * repeats across runs and WorkerPool thread counts, that it equals two direct audit_split_holdout
 * calls, the negative-infinity result when a side is empty, a hand-computed holdout score, the
 * audited_gain blend, and split_goes_left for numeric, categorical, oblique and paired-category
 * splits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "test_histogram_fixture.h"
#include "tree/walk/routing.h"
#include "tree/split/split_audit.h"
#include "util/parallel.h"

namespace vellox {
namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Feature 0 with 4 bins carrying a clear signal; n rows.
struct AuditNode {
  BinnedData data;
  std::vector<double> g, h;
  std::vector<uint32_t> rows;
  GradHessSum sums;
};

// Fixed seeds 17 and 18 give the same bins and gradients on every call, so nodes of equal size
// match across tests; sums cover every row.
AuditNode make_node(uint64_t n) {
  AuditNode a;
  a.data = testing_fixture::make_binned(n, {{4, false, 0.0}}, 17);
  testing_fixture::make_grad_hess(a.data, 18, a.g, a.h);
  a.rows = testing_fixture::all_rows(n);
  a.sums = sum_grad_hess(a.g, a.h, a.rows);
  return a;
}

// Leaves every other field at its default, so the candidate is a plain numeric threshold.
SplitCandidate threshold(uint64_t t) {
  SplitCandidate c;
  c.gain = 1.0;
  c.threshold_bin = t;
  return c;
}

// 63 rows never give a result, while 64 rows only can; twenty seeds are tried because the halves
// depend on the hash.
TEST(SplitAudit, RowCountLimits) {
  const AuditNode small = make_node(63);
  EXPECT_FALSE(audit_candidate(small.data, {small.g, small.h, small.rows}, small.sums, 1.0, 0.0, 1e-3,
                               threshold(1), 5));
  const AuditNode node = make_node(64);
  // Some seed gives two halves of at least 24 rows each; then there is a result.
  bool any = false;
  for (uint64_t seed = 0; seed < 20 && !any; ++seed)
    any = audit_candidate(node.data, {node.g, node.h, node.rows}, node.sums, 1.0, 0.0, 1e-3, threshold(1), seed)
              .has_value();
  EXPECT_TRUE(any);
}

// Running the same call inside an 8-thread pool must give bit-equal scores, so neither the halves
// nor the sums may depend on thread count.
TEST(SplitAudit, SameHalvesAndResultOnEveryRunAndThreadCount) {
  const AuditNode node = make_node(500);
  const auto run = [&] {
    return audit_candidate(node.data, {node.g, node.h, node.rows}, node.sums, 1.0, 0.0, 1e-3, threshold(1),
                           audit_seed_for(42, 0));
  };
  const auto a = run();
  ASSERT_TRUE(a.has_value());
  const auto b = WorkerPool(8).run(run);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->first, b->first);
  EXPECT_EQ(a->second, b->second);
  EXPECT_GT(a->first + a->second, 0.0);  // the signal generalises
}

// audit_candidate is audit_split_holdout in both directions on the hashed
// halves, also on nodes large enough to find halves and sides in parallel.
TEST(SplitAudit, CandidateEqualsTheTwoHoldoutsOnTheHashedHalves) {
  // 70000 rows take the parallel path that 500 rows do not.
  for (const uint64_t n : {500u, 70000u}) {
    const AuditNode node = make_node(n);
    const uint64_t seed = audit_seed_for(7, 3);
    std::vector<uint32_t> half_a, half_b;
    // Repeats the row hash by hand; its low bit picks the half, so any change to the audit's
    // hashing must be mirrored here.
    for (const uint32_t r : node.rows) {
      uint64_t x = (uint64_t{r} * 0xD6E8FD9D50D51735ULL) ^ seed;
      x ^= x >> 33;
      x *= 0xFF51AFD7ED558CCDULL;
      ((x ^ (x >> 33)) & 1 ? half_b : half_a).push_back(r);
    }
    const GradHessSum a = sum_grad_hess(node.g, node.h, half_a);
    // b is taken by subtraction, since EXPECT_EQ compares exactly and summing half_b could differ
    // in the last bit.
    const GradHessSum b{node.sums.grad - a.grad, node.sums.hess - a.hess};
    for (const double l1 : {0.0, 0.5}) {
      const auto got = WorkerPool(8).run([&] {
        return audit_candidate(node.data, {node.g, node.h, node.rows}, node.sums, 1.0, l1, 1e-3, threshold(1), seed);
      });
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->first,
                audit_split_holdout(node.data, node.g, node.h, half_a, half_b, threshold(1), a, b, 1.0, l1, 1e-3));
      EXPECT_EQ(got->second,
                audit_split_holdout(node.data, node.g, node.h, half_b, half_a, threshold(1), b, a, 1.0, l1, 1e-3));
    }
  }
}

TEST(SplitAudit, EveryFitRowLeftCannotBeMeasured) {
  const AuditNode node = make_node(500);
  // With 4 bins, threshold 3 sends every row left, leaving the fit half no right child.
  const SplitCandidate all_left = threshold(3);
  EXPECT_FALSE(audit_candidate(node.data, {node.g, node.h, node.rows}, node.sums, 1.0, 0.0, 1e-3, all_left, 9));
  const std::vector<uint32_t> fit(node.rows.begin(), node.rows.begin() + 250);
  const std::vector<uint32_t> held(node.rows.begin() + 250, node.rows.end());
  EXPECT_EQ(audit_split_holdout(node.data, node.g, node.h, fit, held, all_left, sum_grad_hess(node.g, node.h, fit),
                                sum_grad_hess(node.g, node.h, held), 1.0, 0.0, 1e-3),
            kNegInf);
  // An empty held half with zero sums also gives negative infinity.
  EXPECT_EQ(audit_split_holdout(node.data, node.g, node.h, fit, {}, threshold(1), {1, 1}, {0, 0}, 1.0, 0.0, 1e-3),
            kNegInf);
}

// Fit half: bin 0 rows g -2, -2; bin 1 rows g 2, 2. Held half: bin 0 g -1,
// bin 1 g 3. Threshold 0, hessian 1 per row.
TEST(SplitAudit, HoldoutWorkedCaseWithAndWithoutL1) {
  // Traced with l1 = 0: parent value 0, left 4/3, right -4/3; held loss g·v + ½h·v² is 0 under the
  // parent and -4/9 + -28/9 under the children, so expect = 32/9. With l1 = 0.5 the child values
  // shrink to ±7/6 and expect = 238/72.
  BinnedData d = testing_fixture::make_binned(6, {{2, false, 0.0}}, 1);
  d.bin_indices = {0, 0, 1, 1, 0, 1};
  const std::vector<double> g{-2, -2, 2, 2, -1, 3}, h(6, 1.0);
  const std::vector<uint32_t> fit{0, 1, 2, 3}, held{4, 5};
  for (double l1 : {0.0, 0.5}) {
    const double lam = 1.0;
    const auto s = [&](double x) { return l1 <= 0 ? x : (x > l1 ? x - l1 : (x < -l1 ? x + l1 : 0.0)); };
    const double vp = -s(0.0) / (4.0 + lam), vl = -s(-4.0) / (2.0 + lam), vr = -s(4.0) / (2.0 + lam);
    const double expect = (2.0 * vp + 0.5 * 2.0 * (vp * vp)) -
                          ((-1.0 * vl + 0.5 * 1.0 * (vl * vl)) + (3.0 * vr + 0.5 * 1.0 * (vr * vr)));
    EXPECT_EQ(audit_split_holdout(d, g, h, fit, held, threshold(0), {0, 4}, {2, 2}, lam, l1, 0.5), expect) << l1;
  }
}

TEST(SplitAudit, BlendNeverRaisesAGain) {
  // With pessimism 0.1 the weight on the summed audit scores (1 + 1 = 2) is 0.28; when that sum
  // exceeds the gain, the gain stays at 10.
  EXPECT_EQ(audited_gain(10.0, 0.1, 1.0, 1.0), 0.72 * 10.0 + 0.28 * 2.0);
  EXPECT_EQ(audited_gain(10.0, 0.1, 20.0, 20.0), 10.0);
  EXPECT_EQ(audited_gain(10.0, 0.5, 0.0, 0.0), (1.0 - 0.32) * 10.0 + 0.32 * 0.0);  // q capped at 0.32
}

TEST(SplitAudit, CandidateRoutingCoversEverySplitKind) {
  BinnedData d = testing_fixture::make_binned(6, {{200, false, 0.0}, {10, false, 0.0}}, 1);
  // Indices are stored feature by feature, six rows each.
  d.bin_indices = {5, 0, 6, MISSING_BIN, 64, 4,   // feature 0
                   7, 7, 7, 7, MISSING_BIN, 7};   // feature 1
  SplitCandidate num = threshold(5);
  num.missing_goes_left = false;
  // Bins up to 5 go left; the missing row goes right.
  const bool num_expect[] = {true, true, false, false, false, true};
  SplitCandidate cat;
  cat.is_cat = true;
  // Mask bits 1 and 3 match none of feature 0's bins, so only the missing row goes left.
  cat.cat_mask = {0b1010};
  cat.missing_goes_left = true;
  const bool cat_expect[] = {false, false, false, true, false, false};
  for (uint64_t r = 0; r < 6; ++r) {
    EXPECT_EQ(split_goes_left(num, d, r), num_expect[r]) << r;
    EXPECT_EQ(split_goes_left(cat, d, r), cat_expect[r]) << r;
  }
  SplitCandidate obl;
  obl.is_oblique = true;
  // The NO_FEATURE slot adds nothing, so only 0.5 times bin 4 counts.
  obl.oblique_features = {0, NO_FEATURE};
  obl.oblique_weights = {0.5f, 0.0f};
  obl.oblique_threshold = 2.0f;
  obl.missing_goes_left = false;
  EXPECT_TRUE(split_goes_left(obl, d, 5));   // 4 * 0.5 = 2 <= 2
  EXPECT_FALSE(split_goes_left(obl, d, 0));  // 5 * 0.5 > 2
  obl.oblique_features = {0, 1};
  obl.missing_goes_left = true;
  EXPECT_TRUE(split_goes_left(obl, d, 4));   // second feature missing: missing side
  SplitCandidate pair;
  pair.is_cat_pair = true;
  pair.feature = 0;
  pair.feat2 = 1;
  // Every bin maps to bucket 7, so the cell is k_buckets * 7 + 7.
  pair.bucket_map_a.assign(200, 7);
  pair.bucket_map_b.assign(10, 7);
  pair.k_buckets = 8;
  pair.cell_mask = uint64_t{1} << 63;
  pair.missing_goes_left = false;
  EXPECT_TRUE(split_goes_left(pair, d, 0));  // cell 8 * 7 + 7 = 63
  pair.k_buckets = 9;                            // cell 70: undecidable, missing side
  EXPECT_FALSE(split_goes_left(pair, d, 0));
  pair.missing_goes_left = true;
  // Zero buckets also sends the row to the missing side, which is now left.
  pair.k_buckets = 0;
  EXPECT_TRUE(split_goes_left(pair, d, 0));
}

}  // namespace
}  // namespace vellox
