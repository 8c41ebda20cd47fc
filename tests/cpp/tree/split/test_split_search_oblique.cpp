/*
 * Tests the sparse oblique split search on synthetic nodes whose gradient sign follows the
 * diagonal of two numeric features, with weaker single-feature signals added. The tests cover the
 * direction computed from the moment sums, and the screening that keeps a few numeric,
 * unconstrained features with the diagonal pair first. They also check that histogram-based and
 * row-pass screening agree, and that the found split routes rows by side of the diagonal. Finally
 * they check the blending of training gain with the audit, the rejection of nodes the audit cannot
 * check, and bit-equal results on one and eight threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "test_grow_fixture.h"
#include "tree/split/split_audit.h"
#include "tree/split/split_search_oblique.h"
#include "tree/walk/routing.h"
#include "util/parallel.h"

namespace vellox {
namespace {

using grow_fixture::bins_from_columns;

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// n rows of `nf` numeric features of 32 bins; the gradient's sign follows
// the diagonal b0 + b1 against 31, and features 2.. add weaker signals.
struct Diagonal {
  BinnedData data;
  std::vector<double> g, h;
  std::vector<uint32_t> rows;
  GradHessSum node;
  Diagonal(uint64_t n, uint64_t nf, uint64_t seed, double missing_rate = 0.0) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<std::vector<uint16_t>> cols(nf, std::vector<uint16_t>(n));
    for (auto& c : cols)
      for (auto& b : c) b = u(rng) < missing_rate ? MISSING_BIN : static_cast<uint16_t>(rng() % 32);
    data = bins_from_columns(cols, std::vector<uint64_t>(nf, 32));
    for (uint64_t r = 0; r < n; ++r) {
      // A missing b0 or b1 counts as 15 for the gradient only, so such rows lean to the +1 side.
      const double b0 = cols[0][r] == MISSING_BIN ? 15 : cols[0][r];
      const double b1 = cols[1][r] == MISSING_BIN ? 15 : cols[1][r];
      double v = b0 + b1 > 31 ? -1.0 : 1.0;
      // Feature f ≥ 2 adds ±0.1 / f, so later features carry weaker signals.
      for (uint64_t f = 2; f < nf; ++f) v += (cols[f][r] != MISSING_BIN && cols[f][r] < 16 ? 0.1 : -0.1) / f;
      g.push_back(v + 0.3 * (u(rng) - 0.5));
      h.push_back(1.0);
      rows.push_back(static_cast<uint32_t>(r));
      node.grad += g.back();
      node.hess += 1.0;
    }
  }
  NodeRows node_rows() const { return NodeRows{g, h, rows}; }
};

SplitScanParams params() {
  SplitScanParams sp;
  sp.lambda = 1.0;
  sp.min_child_weight = 1.0;
  return sp;
}

TEST(ObliqueSearch, IdenticalFeaturesGiveTheDiagonalDirectionBySignOfSxt) {
  // With sxx = syy = sxy, the two features are perfectly correlated at every scale S. The
  // direction must be ±(1, 1)/√2, signed like sxt.
  for (const double S : {1.0, 37.5, 1e6}) {
    for (const double T : {2.0, -0.25}) {
      ObliqueMoments m;
      m.sxx = m.syy = m.sxy = S;
      m.sxt = m.syt = T;
      m.count = 10;
      double u1 = 0, u2 = 0;
      ASSERT_TRUE(oblique_direction(m, u1, u2));
      EXPECT_EQ(u1, u2);
      EXPECT_NEAR(u1, (T > 0 ? 1.0 : -1.0) / std::sqrt(2.0), 1e-15);
    }
  }
  // Fewer than 4 sampled rows, or no signal: no direction.
  ObliqueMoments few;
  few.sxx = few.syy = 1;
  few.sxt = 1;
  // Three sampled rows is below the four the direction needs.
  few.count = 3;
  double u1, u2;
  EXPECT_FALSE(oblique_direction(few, u1, u2));
  ObliqueMoments flat;
  flat.sxx = flat.syy = 1;
  // sxt and syt stay zero, so there is no signal to align with.
  flat.count = 100;
  EXPECT_FALSE(oblique_direction(flat, u1, u2));
}

TEST(ObliqueSearch, ScreeningKeepsFourFeaturesUpTo4096RowsAndThreeAbove) {
  // 4096 and 4097 straddle the row count where screening drops from four kept features to three.
  for (const uint64_t n : {4096u, 4097u}) {
    const Diagonal s(n, 6, 11);
    const std::vector<uint64_t> all{0, 1, 2, 3, 4, 5};
    const auto kept = oblique_screened_features(s.data, s.node_rows(), s.node, 1.0, all, {}, nullptr, {});
    EXPECT_EQ(kept.size(), n == 4096 ? 4u : 3u);
    // The diagonal's two features lead.
    ASSERT_GE(kept.size(), 2u);
    EXPECT_EQ(std::min(kept[0], kept[1]), 0u);
    EXPECT_EQ(std::max(kept[0], kept[1]), 1u);
  }
}

TEST(ObliqueSearch, ScreeningSkipsCategoricalAndConstrainedFeatures) {
  Diagonal s(2000, 4, 12);
  // Marking feature 2 categorical and constraining feature 1 leaves only features 0 and 3.
  s.data.is_categorical[2] = true;
  const std::vector<uint64_t> all{0, 1, 2, 3};
  const std::vector<int8_t> mono{0, 1, 0, 0};
  const auto kept = oblique_screened_features(s.data, s.node_rows(), s.node, 1.0, all, mono, nullptr, {});
  EXPECT_EQ(kept, (std::vector<uint64_t>{0, 3}));
  // With one feature left there is no pair.
  const std::vector<int8_t> mono2{0, 1, 0, 1};
  EXPECT_EQ(sparse_oblique_split_search(s.data, s.node_rows(), s.node, params(), all, mono2, nullptr, {}).gain,
            kNegInf);
}

TEST(ObliqueSearch, HistogramScreeningMatchesTheRowPass) {
  const Diagonal s(3000, 5, 13, 0.1);
  const std::vector<uint64_t> all{0, 1, 2, 3, 4};
  NodeHistogram hist;
  // The layout is 5 features × 32 bins plus per-feature missing sums, all zeroed before the build.
  hist.n_features = 5;
  hist.stride = 32;
  hist.grad_sums.assign(5 * 32, 0.0);
  hist.hess_sums.assign(5 * 32, 0.0);
  hist.missing_grad.assign(5, 0.0);
  hist.missing_hess.assign(5, 0.0);
  build_node_histograms(s.data, s.node_rows(), all, hist);
  EXPECT_EQ(oblique_screened_features(s.data, s.node_rows(), s.node, 1.0, all, {}, &hist, all),
            oblique_screened_features(s.data, s.node_rows(), s.node, 1.0, all, {}, nullptr, {}));
  const SplitCandidate a = sparse_oblique_split_search(s.data, s.node_rows(), s.node, params(), all, {}, &hist, all);
  const SplitCandidate b = sparse_oblique_split_search(s.data, s.node_rows(), s.node, params(), all, {}, nullptr, {});
  EXPECT_EQ(a.oblique_features, b.oblique_features);
  // A feature missing from the histogram's list does not take part.
  const std::vector<uint64_t> listed{1, 2, 3, 4};
  // The copy is rebuilt only for the listed features. Feature 0 is left out of the list, so it
  // must not be screened in whatever its stale histogram holds.
  NodeHistogram partial = hist;
  build_node_histograms(s.data, s.node_rows(), listed, partial);
  const auto kept = oblique_screened_features(s.data, s.node_rows(), s.node, 1.0, all, {}, &partial, listed);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), 0u), 0);
}

TEST(ObliqueSearch, FindsTheDiagonalAndBlendsTheAudit) {
  const Diagonal s(6000, 4, 14, 0.02);
  const std::vector<uint64_t> all{0, 1, 2, 3};
  const SplitCandidate c = sparse_oblique_split_search(s.data, s.node_rows(), s.node, params(), all, {}, nullptr, {});
  ASSERT_TRUE(std::isfinite(c.gain));
  ASSERT_TRUE(c.is_oblique);
  EXPECT_FALSE(c.is_cat || c.is_cat_pair);
  EXPECT_EQ(c.feature, c.oblique_features[0]);
  EXPECT_EQ(std::min(c.oblique_features[0], c.oblique_features[1]), 0u);
  EXPECT_EQ(std::max(c.oblique_features[0], c.oblique_features[1]), 1u);
  EXPECT_TRUE(std::isnan(c.left_grad_sum) && std::isnan(c.left_hess_sum));
  // Stored weights rescaled by (bins - 1) / 2 form a unit direction, near
  // the diagonal.
  const double u1 = c.oblique_weights[0] * 31.0 / 2.0, u2 = c.oblique_weights[1] * 31.0 / 2.0;
  EXPECT_NEAR(u1 * u1 + u2 * u2, 1.0, 1e-6);
  EXPECT_NEAR(std::fabs(u1), std::fabs(u2), 0.1);
  // Rows off the diagonal are routed by their side of it (one side left).
  size_t agree = 0, counted = 0;
  for (uint32_t r : s.rows) {
    const uint16_t b0 = s.data.bin_indices[r], b1 = s.data.bin_indices[s.data.n_rows + r];
    // Rows missing either feature, or lying exactly on the line b0 + b1 = 31, have no defined side
    // and are skipped.
    if (b0 == MISSING_BIN || b1 == MISSING_BIN || b0 + b1 == 31) continue;
    ++counted;
    agree += split_goes_left(c, s.data, r) == (b0 + b1 > 31);
  }
  // Either orientation is accepted, as long as 97% of the counted rows fall on one consistent
  // side.
  EXPECT_GT(static_cast<double>(std::max(agree, counted - agree)), 0.97 * static_cast<double>(counted));
  // The gain is 0.55 (a + b) + 0.45 x training gain, with (a, b) the audit of
  // the returned split under its salt.
  const uint64_t f1 = c.oblique_features[0], f2 = c.oblique_features[1];
  // The salt mixes both chosen features with the node's row count, 6000.
  const uint64_t salt = (f1 * 0x9E3779B97F4A7C15ULL) ^ (uint64_t{6000} * 0x94D049BB133111EBULL) ^
                        (f2 * 0xBF58476D1CE4E5B9ULL);
  const auto audit = audit_candidate(s.data, s.node_rows(), s.node, 1.0, 0.0, 1.0, c, salt);
  ASSERT_TRUE(audit.has_value());
  const double held = audit->first + audit->second;
  EXPECT_GT(held, 0.0);
  // The gain is 0.55 × held + 0.45 × training, so the training part is recovered by inverting that
  // blend.
  const double training = (c.gain - 0.55 * held) / 0.45;
  EXPECT_GT(training, 0.0);
}

TEST(ObliqueSearch, NodesTheAuditCannotConfirmGetNoSplit) {
  // 63 rows: the audit returns nothing, so a positive split is dropped; the
  // same signal on 400 rows is confirmed.
  const std::vector<uint64_t> all{0, 1, 2};
  // Both nodes come from seed 15 and three features; only the row count decides whether the audit
  // runs.
  const Diagonal small(63, 3, 15), larger(400, 3, 15);
  EXPECT_EQ(sparse_oblique_split_search(small.data, small.node_rows(), small.node, params(), all, {}, nullptr, {}).gain,
            kNegInf);
  EXPECT_TRUE(std::isfinite(
      sparse_oblique_split_search(larger.data, larger.node_rows(), larger.node, params(), all, {}, nullptr, {}).gain));
}

TEST(ObliqueSearch, SameResultOnOneAndEightThreads) {
  const Diagonal s(50000, 6, 17, 0.05);
  const std::vector<uint64_t> all{0, 1, 2, 3, 4, 5};
  SplitCandidate one, eight;
  const auto search = [&] {
    return sparse_oblique_split_search(s.data, s.node_rows(), s.node, params(), all, {}, nullptr, {});
  };
  WorkerPool(1).run([&] { one = search(); });
  // The same search on eight workers must reproduce the one-worker result bit for bit.
  WorkerPool(8).run([&] { eight = search(); });
  EXPECT_EQ(std::memcmp(&one.gain, &eight.gain, sizeof(double)), 0);
  EXPECT_EQ(one.oblique_features, eight.oblique_features);
  EXPECT_EQ(one.oblique_weights, eight.oblique_weights);
  EXPECT_EQ(one.oblique_threshold, eight.oblique_threshold);
  EXPECT_EQ(one.missing_goes_left, eight.missing_goes_left);
}

}  // namespace
}  // namespace vellox
