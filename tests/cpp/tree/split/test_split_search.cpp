/*
 * Tests the two split search drivers that pick the best candidate over a feature list.
 * find_best_split scans rows directly, and find_best_split_in_histograms reads prebuilt node
 * histograms. Node bundles generated binned data with its gradients, rows and totals, and
 * histogram_of builds the histograms the second driver reads. The drivers must keep the first
 * listed feature on equal gains, match per-feature scans, agree with each other and blend the
 * audit into the gain. They must also weigh only the comparison by the prior, skip features
 * without a histogram slice, and choose the same split on one and eight threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "test_histogram_fixture.h"
#include "tree/split/split_audit.h"
#include "tree/split/split_search.h"
#include "util/parallel.h"

namespace vellox {
namespace {

using testing_fixture::all_rows;
using testing_fixture::FeatureSpec;
using testing_fixture::make_binned;
using testing_fixture::make_grad_hess;

// Exact comparison, including child sums, even for non-splits.
void expect_same(const SplitCandidate& a, const SplitCandidate& b, const char* what) {
  EXPECT_EQ(a.gain, b.gain) << what;
  EXPECT_EQ(a.feature, b.feature) << what;
  EXPECT_EQ(a.threshold_bin, b.threshold_bin) << what;
  EXPECT_EQ(a.missing_goes_left, b.missing_goes_left) << what;
  EXPECT_EQ(a.is_cat, b.is_cat) << what;
  EXPECT_EQ(a.cat_mask, b.cat_mask) << what;
  EXPECT_EQ(a.left_grad_sum, b.left_grad_sum) << what;
  EXPECT_EQ(a.left_hess_sum, b.left_hess_sum) << what;
}

// A pool set to the listed feature count and the given per-feature stride supplies the buffer,
// which is then filled for those features only.
NodeHistogram histogram_of(const BinnedData& d, const NodeRows& rows, const std::vector<uint64_t>& features,
                           uint64_t stride) {
  HistogramPool pool;
  pool.n_features = features.size();
  pool.stride = stride;
  NodeHistogram out = take_histogram_buffer(pool);
  build_node_histograms(d, rows, features, out);
  return out;
}

// view() pairs this node's gradients, hessians and rows as the NodeRows the drivers take.
struct Node {
  BinnedData data;
  std::vector<double> g, h;
  std::vector<uint32_t> rows;
  GradHessSum sums;
  NodeRows view() const { return {g, h, rows}; }
};

// Data come from seed and gradients from seed + 1; every row belongs to the node.
Node make_node(uint64_t n, const std::vector<FeatureSpec>& specs, uint64_t seed) {
  Node node;
  node.data = make_binned(n, specs, seed);
  make_grad_hess(node.data, seed + 1, node.g, node.h);
  node.rows = all_rows(n);
  node.sums = sum_grad_hess(node.g, node.h, node.rows);
  return node;
}

std::vector<FeatureSpec> mixed_specs(size_t count) {
  std::vector<FeatureSpec> specs;
  // Bin counts are 3 + (7f mod 60), so 3 to 62. Every fourth feature from f = 2 is categorical,
  // and features with f % 3 == 1 get 0.3 in the third spec field.
  for (size_t f = 0; f < count; ++f) specs.push_back({uint64_t(3 + 7 * f % 60), f % 4 == 2, f % 3 == 1 ? 0.3 : 0.0});
  return specs;
}

// Lambda 1, minimum child weight 1, cat_smooth 10 and a fixed seed; other fields keep their
// defaults.
SplitScanParams default_params() {
  SplitScanParams p;
  p.lambda = 1.0;
  p.min_child_weight = 1.0;
  p.cat_smooth = 10.0;
  p.seed = 1234;
  return p;
}

// Six copies of one column: equal gains everywhere, the first listed wins, also
// on the parallel path (6 features x 20,000 rows).
TEST(SplitSearch, EqualGainsKeepTheFirstListedFeature) {
  Node node = make_node(20000, {{16, false, 0.0}}, 3);
  BinnedData& d = node.data;
  const std::vector<uint16_t> col(d.bin_indices.begin(), d.bin_indices.end());
  // Five more copies of feature 0's bin column, each with its edges, flags and counts, give six
  // identical features.
  for (int copy = 0; copy < 5; ++copy) {
    d.bin_indices.insert(d.bin_indices.end(), col.begin(), col.end());
    d.bin_edges.push_back(d.bin_edges[0]);
    d.is_categorical.push_back(false);
    d.feature_has_missing.push_back(false);
    d.feature_non_missing_count.push_back(d.feature_non_missing_count[0]);
    d.non_missing_offsets.push_back(d.non_missing_offsets.back());
  }
  d.n_features = d.n_raw_features = 6;
  // Feature 4 is listed first, so it must win every tie.
  const std::vector<uint64_t> features{4, 2, 0, 5, 1, 3};
  std::vector<double> sg(16), sh(16);
  // Run inside an eight-worker pool, so the row driver takes its parallel path.
  const SplitCandidate rows =
      WorkerPool(8).run([&] { return find_best_split(d, node.view(), node.sums, default_params(), features, {}, sg, sh); });
  EXPECT_EQ(rows.feature, 4u);
  const NodeHistogram hist = histogram_of(d, node.view(), features, 16);
  const SplitCandidate from_hist = find_best_split_in_histograms(hist, features, features, d, node.sums,
                                                                 default_params(), {}, {}, {});
  EXPECT_EQ(from_hist.feature, 4u);
  EXPECT_EQ(from_hist.gain, rows.gain);
}

TEST(SplitSearch, RowDriverEqualsPerFeatureScans) {
  const Node node = make_node(3000, mixed_specs(9), 7);
  std::vector<uint64_t> features{8, 0, 3, 5, 1, 7, 2, 6, 4};
  const std::vector<int8_t> monotone{0, 1, 0, 0, -1};
  std::vector<double> sg(64), sh(64);
  for (double noise : {0.0, 0.4}) {
    SplitScanParams p = default_params();
    p.noise_scale = noise;
    p.interval_splits = true;
    SplitCandidate best = SplitCandidate::none(0);
    // The reference runs per-feature scans in listed order and keeps only strictly greater gains,
    // so ties stay with the earlier feature.
    for (uint64_t f : features) {
      SplitCandidate c = split_scan_feature(f, node.data, node.view(), node.sums, p, monotone_sign(monotone, f), sg, sh);
      if (c.gain > best.gain) best = c;
    }
    expect_same(find_best_split(node.data, node.view(), node.sums, p, features, monotone, sg, sh), best, "driver");
  }
  // An empty feature list yields no split.
  EXPECT_FALSE(find_best_split(node.data, node.view(), node.sums, default_params(), {}, {}, sg, sh).is_split());
}

TEST(SplitSearch, HistogramDriverAgreesWithRowDriver) {
  const Node node = make_node(3000, mixed_specs(9), 9);
  const std::vector<uint64_t> features{0, 1, 2, 3, 4, 5, 6, 7, 8};
  const NodeHistogram hist = histogram_of(node.data, node.view(), features, 64);
  std::vector<double> sg(64), sh(64);
  const SplitCandidate rows = find_best_split(node.data, node.view(), node.sums, default_params(), features, {}, sg, sh);
  const SplitCandidate fromh =
      find_best_split_in_histograms(hist, features, features, node.data, node.sums, default_params(), {}, {}, {});
  ASSERT_TRUE(rows.is_split());
  EXPECT_EQ(fromh.feature, rows.feature);
  EXPECT_EQ(fromh.threshold_bin, rows.threshold_bin);
  EXPECT_EQ(fromh.cat_mask, rows.cat_mask);
  // The gain may differ in its last bits, so it is compared with a relative tolerance of 1e-9.
  EXPECT_NEAR(fromh.gain, rows.gain, 1e-9 * std::fabs(rows.gain));
}

TEST(SplitSearch, AuditBlendsIntoTheGainFrom96Rows) {
  // 95 and 96 rows sit on either side of the row count from which the audit blends in.
  for (uint64_t n : {95u, 96u}) {
    Node node = make_node(n, {{6, false, 0.0}}, 11);
    const std::vector<uint64_t> features{0};
    std::vector<double> sg(8), sh(8);
    SplitScanParams p = default_params();
    for (double sp : {0.0, 0.1}) {
      node.data.split_pessimism = sp;
      const SplitCandidate scan = split_scan_feature(0, node.data, node.view(), node.sums, p, 0, sg, sh);
      ASSERT_TRUE(scan.gain > 0.0);
      const SplitCandidate got = find_best_split(node.data, node.view(), node.sums, p, features, {}, sg, sh);
      double expect = scan.gain;
      // Only with pessimism on and at least 96 rows does the gain become min(scan, 0.72 * scan +
      // 0.28 * (sum of the audit pair)).
      if (sp > 0 && n >= 96) {
        const auto ab = audit_candidate(node.data, node.view(), node.sums, p.lambda, p.l1, p.min_child_weight, scan,
                                        audit_seed_for(p.seed, 0));
        ASSERT_TRUE(ab.has_value());
        expect = std::fmin(scan.gain, 0.72 * scan.gain + 0.28 * (ab->first + ab->second));
      }
      EXPECT_EQ(got.gain, expect) << n << " rows, pessimism " << sp;
      // Given the rows view, the histogram driver must produce the same value.
      const NodeHistogram hist = histogram_of(node.data, node.view(), features, 8);
      const SplitCandidate h = find_best_split_in_histograms(hist, features, features, node.data, node.sums, p, {},
                                                             node.view(), {});
      EXPECT_EQ(h.gain, expect) << "histogram driver, " << n << " rows";
    }
  }
}

// Single-threshold histograms: feature 3 scores 0.92 * 9, feature 5 0.92 * 6.25.
struct PriorCase {
  BinnedData data;
  NodeHistogram hist;
  // Histogram slices in order: slice 0 for feature 3 and slice 1 for feature 5.
  std::vector<uint64_t> hist_features{3, 5};
  GradHessSum node{0.0, 2.0};
};

PriorCase prior_case() {
  PriorCase c;
  c.data.n_features = 6;
  for (int f = 0; f < 6; ++f) {
    c.data.bin_edges.push_back({0.0, 1.0});
    c.data.is_categorical.push_back(false);
    c.data.feature_has_missing.push_back(false);
  }
  c.hist.stride = 2;
  c.hist.n_features = 2;
  // Two bins per slice, (-3, 3) and (-2.5, 2.5), with unit hessians and no missing rows.
  c.hist.grad_sums = {-3, 3, -2.5, 2.5};
  c.hist.hess_sums = {1, 1, 1, 1};
  c.hist.missing_grad = {0, 0};
  c.hist.missing_hess = {0, 0};
  return c;
}

TEST(SplitSearch, GainPriorWeighsTheComparisonOnly) {
  const PriorCase c = prior_case();
  SplitScanParams p;
  const std::vector<double> prior{1, 1, 1, 0.5, 1, 1};
  const SplitCandidate plain = find_best_split_in_histograms(c.hist, c.hist_features, c.hist_features, c.data,
                                                             c.node, p, {}, {}, {});
  // Unweighted, 0.92 * 9 beats 0.92 * 6.25.
  EXPECT_EQ(plain.feature, 3u);
  const SplitCandidate weighed = find_best_split_in_histograms(c.hist, c.hist_features, c.hist_features, c.data,
                                                               c.node, p, {}, {}, prior);
  // Halving feature 3's weight gives 4.14 against 5.75, so feature 5 wins, yet its gain is
  // reported without the prior.
  EXPECT_EQ(weighed.feature, 5u);
  EXPECT_EQ(weighed.gain, 0.92 * 6.25);  // unweighted
}

// A zero prior on the first candidate must not leave the node without a split.
TEST(SplitSearch, ZeroPriorOnFeatureZeroDoesNotBlockSplits) {
  PriorCase c = prior_case();
  // Slice 0 now belongs to feature 0.
  c.hist_features = {0, 5};
  SplitScanParams p;
  // The prior has one entry, for feature 0; feature 5 lies past its end.
  const std::vector<double> zero_first{0.0};
  const SplitCandidate r = find_best_split_in_histograms(c.hist, c.hist_features, c.hist_features, c.data, c.node, p,
                                                         {}, {}, zero_first);
  EXPECT_EQ(r.feature, 5u);
  EXPECT_EQ(r.gain, 0.92 * 6.25);
  const std::vector<uint64_t> only_zero{0};
  const SplitCandidate alone = find_best_split_in_histograms(c.hist, c.hist_features, only_zero, c.data, c.node, p,
                                                             {}, {}, zero_first);
  // With feature 0 the only candidate, it is still chosen despite its zero prior.
  EXPECT_TRUE(alone.is_split());
  EXPECT_EQ(alone.feature, 0u);
}

TEST(SplitSearch, CandidatesWithoutASliceAreSkipped) {
  const PriorCase c = prior_case();
  // Features 0 and 1 have no slice in hist_features and are skipped.
  const std::vector<uint64_t> features{0, 1, 5};
  const SplitCandidate r =
      find_best_split_in_histograms(c.hist, c.hist_features, features, c.data, c.node, SplitScanParams{}, {}, {}, {});
  EXPECT_EQ(r.feature, 5u);
  const std::vector<uint64_t> none_built{0, 1};
  const SplitCandidate empty =
      find_best_split_in_histograms(c.hist, c.hist_features, none_built, c.data, c.node, SplitScanParams{}, {}, {}, {});
  EXPECT_FALSE(empty.is_split());
  // A search with no built slice reports feature 0 and no split.
  EXPECT_EQ(empty.feature, 0u);
}

TEST(SplitSearch, PairSearchBranchKeepsThePlainSplitUntilBuilt) {
  const Node node = make_node(600, mixed_specs(4), 13);
  const std::vector<uint64_t> features{0, 1, 2, 3};
  std::vector<double> sg(64), sh(64);
  JitCatPairConfig cfg;
  cfg.enabled = true;
  const SplitCandidate plain = find_best_split(node.data, node.view(), node.sums, default_params(), features, {}, sg, sh);
  const SplitCandidate with = find_best_split_with_pairs(node.data, node.view(), node.sums, default_params(), features,
                                                         {}, sg, sh, cfg, 0);
  // With pair search enabled, the result equals the plain split and is not a pair split.
  expect_same(with, plain, "pairs");
  EXPECT_FALSE(with.is_cat_pair);
}

// Noise, pessimism, the audit, the contrast penalty and the prior all on:
// the chosen split is the same on 1 and 8 threads.
TEST(SplitSearch, IdenticalBestSplitsOnOneAndEightThreads) {
  Node node = make_node(30000, mixed_specs(16), 21);
  node.data.split_pessimism = 0.05;
  node.data.split_contrast_penalty = 0.01;
  std::vector<uint32_t> rows;
  // Step 1 + r % 2 gives row 0 and then every odd row.
  for (uint32_t r = 0; r < 30000; r += 1 + r % 2) rows.push_back(r);
  const GradHessSum sums = sum_grad_hess(node.g, node.h, rows);
  const NodeRows view{node.g, node.h, rows};
  std::vector<uint64_t> features(16);
  // 7 is odd, so k*7 mod 16 visits each of the 16 features once, out of order.
  for (size_t k = 0; k < 16; ++k) features[k] = (k * 7) % 16;
  SplitScanParams p = default_params();
  p.noise_scale = 0.3;
  p.interval_splits = true;
  const std::vector<int8_t> monotone{0, 0, 0, 1};
  std::vector<double> prior(16, 1.0);
  prior[2] = 0.7;
  const auto search = [&] {
    std::vector<double> sg(64), sh(64);
    SplitCandidate a = find_best_split(node.data, view, sums, p, features, monotone, sg, sh);
    NodeHistogram hist = histogram_of(node.data, view, features, 64);
    SplitCandidate b = find_best_split_in_histograms(hist, features, features, node.data, sums, p, monotone, view, prior);
    return std::make_pair(a, b);
  };
  // The same search on one and eight workers must choose identical splits from both drivers.
  const auto one = WorkerPool(1).run(search);
  const auto eight = WorkerPool(8).run(search);
  ASSERT_TRUE(one.first.is_split());
  expect_same(one.first, eight.first, "rows");
  expect_same(one.second, eight.second, "histogram");
}

}  // namespace
}  // namespace vellox
