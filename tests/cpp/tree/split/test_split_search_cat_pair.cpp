#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "test_grow_fixture.h"
#include "tree/split/split_kind_gain.h"
#include "tree/split/split_search_cat_pair.h"
#include "tree/walk/routing.h"
#include "util/parallel.h"

namespace vellox {
namespace {

using grow_fixture::bins_from_columns;

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Categorical features a and b of 4 codes each (bin count 5) and a numeric
// one; the gradient follows the parity of a + b only, so neither feature
// splits well alone. A share of rows misses b.
struct Interaction {
  BinnedData data;
  std::vector<double> g, h;
  std::vector<uint32_t> rows;
  GradHessSum node;
  Interaction(uint64_t n, uint64_t seed, double missing_b = 0.0) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<uint16_t> a(n), b(n), x(n);
    for (uint64_t r = 0; r < n; ++r) {
      a[r] = static_cast<uint16_t>(rng() % 4);
      b[r] = u(rng) < missing_b ? MISSING_BIN : static_cast<uint16_t>(rng() % 4);
      x[r] = static_cast<uint16_t>(rng() % 16);
      const double parity = b[r] == MISSING_BIN ? 0.0 : ((a[r] + b[r]) % 2 == 0 ? 1.5 : -1.5);
      g.push_back(parity + 0.1 * a[r] + 0.5 * (u(rng) - 0.5));
      h.push_back(1.0);
      rows.push_back(static_cast<uint32_t>(r));
      node.grad += g.back();
      node.hess += 1.0;
    }
    data = bins_from_columns({a, x, b}, {5, 16, 5}, {true, false, true});
  }
  NodeRows node_rows() const { return NodeRows{g, h, rows}; }
};

SplitScanParams params() {
  SplitScanParams sp;
  sp.lambda = 1.0;
  sp.min_child_weight = 1.0;
  sp.cat_smooth = 10.0;
  return sp;
}

JitCatPairConfig enabled() {
  JitCatPairConfig c;
  c.enabled = true;
  return c;
}

const std::vector<uint64_t> kAll{0, 1, 2};

TEST(CatPairSearch, ThreeCategoriesTakeBuckets025AtEightBuckets) {
  EXPECT_EQ(cat_pair_bucket(0, 3, 8), 0);
  EXPECT_EQ(cat_pair_bucket(1, 3, 8), 2);
  EXPECT_EQ(cat_pair_bucket(2, 3, 8), 5);
  EXPECT_EQ(cat_pair_bucket(99, 100, 8), 7);
  EXPECT_EQ(cat_pair_bucket(4, 5, 2), 1);
}

TEST(CatPairSearch, FindsTheInteractionAndRoutesByItsMapsAndMask) {
  const Interaction s(4000, 1, 0.05);
  const SplitCandidate c = cat_pair_split_search(s.data, s.node_rows(), s.node, params(), kNegInf, kAll, 0, enabled());
  ASSERT_TRUE(std::isfinite(c.gain));
  ASSERT_TRUE(c.is_cat_pair);
  EXPECT_FALSE(c.is_cat || c.is_oblique);
  EXPECT_EQ(c.feature + c.feat2, 2u);  // features 0 and 2
  EXPECT_EQ(c.k_buckets, 8);
  EXPECT_EQ(c.bucket_map_a.size(), 5u);
  EXPECT_EQ(c.bucket_map_b.size(), 5u);
  EXPECT_EQ(c.threshold_bin, 0u);
  EXPECT_TRUE(std::isnan(c.left_grad_sum) && std::isnan(c.left_hess_sum));
  // Four present categories at K = 8 take buckets 0, 2, 4, 6; the fifth bin
  // (never seen) stays in bucket 0.
  for (const auto* map : {&c.bucket_map_a, &c.bucket_map_b}) {
    std::vector<uint8_t> sorted(map->begin(), map->begin() + 4);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<uint8_t>{0, 2, 4, 6}));
    EXPECT_EQ((*map)[4], 0);
  }
  // Every decided row goes to the side of its parity; undecided rows to the
  // missing side.
  int side_of_even = -1;
  for (const uint32_t r : s.rows) {
    const uint16_t a = s.data.bin_indices[r], b = s.data.bin_indices[2 * s.data.n_rows + r];
    const bool left = split_goes_left(c, s.data, r);
    if (b == MISSING_BIN) {
      EXPECT_EQ(left, c.missing_goes_left);
      continue;
    }
    const bool even = (a + b) % 2 == 0;
    if (side_of_even < 0) side_of_even = left == even;
    EXPECT_EQ(left == even, side_of_even == 1) << "row " << r;
  }
}

TEST(CatPairSearch, GuardsAndBadBucketCountsReadNoRow) {
  const Interaction s(600, 2);
  // A row index far outside the bins: any row pass would fault.
  std::vector<uint32_t> bad = s.rows;
  bad[5] = 1u << 30;
  const NodeRows nr{s.g, s.h, bad};
  struct Case {
    JitCatPairConfig config;
    uint64_t depth;
    size_t n_rows;
  };
  JitCatPairConfig off;
  JitCatPairConfig deep = enabled();
  JitCatPairConfig rows = enabled();
  rows.min_node_rows = 601;
  std::vector<Case> cases{{off, 0, 600}, {deep, 3, 600}, {rows, 0, 600}};
  for (const uint8_t k : {0, 1, 9, 255}) {
    JitCatPairConfig c = enabled();
    c.k_buckets = k;
    cases.push_back({c, 0, 600});
  }
  for (const Case& c : cases) {
    const SplitCandidate r = cat_pair_split_search(s.data, nr, s.node, params(), kNegInf, kAll, c.depth, c.config);
    EXPECT_EQ(r.gain, kNegInf);
    EXPECT_FALSE(r.is_cat_pair);
    EXPECT_EQ(r.feat2, NO_FEATURE);
  }
  // Depth 2 with max_node_depth 2 and exactly min_node_rows rows search.
  JitCatPairConfig edge = enabled();
  edge.min_node_rows = 600;
  EXPECT_THROW(cat_pair_split_search(s.data, nr, s.node, params(), kNegInf, kAll, 2, edge), InternalError);
  // Only one categorical candidate: no split.
  EXPECT_EQ(cat_pair_split_search(s.data, s.node_rows(), s.node, params(), kNegInf, std::vector<uint64_t>{0, 1}, 0,
                                  enabled())
                .gain,
            kNegInf);
}

TEST(CatPairSearch, MustBeatTheOrdinaryGainByTheMargin) {
  const Interaction s(3000, 3);
  const SplitCandidate free =
      cat_pair_split_search(s.data, s.node_rows(), s.node, params(), kNegInf, kAll, 1, enabled());
  ASSERT_TRUE(std::isfinite(free.gain));
  // A non-positive ordinary gain sets no margin.
  EXPECT_EQ(cat_pair_split_search(s.data, s.node_rows(), s.node, params(), -3.0, kAll, 1, enabled()).gain,
            free.gain);
  const double below = free.gain / 1.05 * (1 - 1e-9), above = free.gain / 1.05 * (1 + 1e-9);
  EXPECT_EQ(cat_pair_split_search(s.data, s.node_rows(), s.node, params(), below, kAll, 1, enabled()).gain, free.gain);
  EXPECT_EQ(cat_pair_split_search(s.data, s.node_rows(), s.node, params(), above, kAll, 1, enabled()).gain, kNegInf);
}

CatPairTrial trial(double training, std::optional<std::pair<double, double>> audit) {
  CatPairTrial t;
  t.split.gain = training;
  t.audit = audit;
  return t;
}

TEST(CatPairSearch, AcceptanceBlendsTheAuditAndKeepsTheEarlierOfEqualPairs) {
  double blended = 0;
  // Best ordinary 10 at margin 1.05: the blended gain must exceed 10.5.
  const double thr = 1.05 * 10.0;
  std::vector<CatPairTrial> t{trial(10.0, std::make_pair(5.0, 5.9))};  // 4.5 + 5.995
  EXPECT_EQ(accept_cat_pair(t, thr, blended), 1u);
  t = {trial(10.0, std::make_pair(5.0, 6.0))};  // 4.5 + 6.05
  EXPECT_EQ(accept_cat_pair(t, thr, blended), 0u);
  EXPECT_DOUBLE_EQ(blended, 10.55);
  // Equal blended gains: the earlier pair stays; a strictly greater later
  // one replaces it; pairs without an audit or with a sum <= 0 never count.
  t = {trial(2.0, std::make_pair(1.0, 1.0)), trial(2.0, std::make_pair(1.0, 1.0)),
       trial(50.0, std::nullopt), trial(50.0, std::make_pair(1.0, -1.0))};
  EXPECT_EQ(accept_cat_pair(t, 0.0, blended), 0u);
  t.push_back(trial(2.0, std::make_pair(1.0, 1.5)));
  EXPECT_EQ(accept_cat_pair(t, 0.0, blended), 4u);
  EXPECT_DOUBLE_EQ(blended, 0.45 * 2.0 + 0.55 * 2.5);
}

TEST(CatPairSearch, TheL1ThresholdAlsoShrinksTheParentSum) {
  // G = 10 splits into 8 and 2 with l1 = 1: soft sums 7, 1 and the parent's 9.
  const scan::KindGain k = scan::make_kind_gain({10.0, 10.0}, 1.0, 1.0, 0.0, 0.0);
  EXPECT_DOUBLE_EQ(scan::kind_gain(k, 8.0, 5.0, 2.0, 5.0, 0.0), 0.5 * (49.0 / 6.0 + 1.0 / 6.0 - 81.0 / 11.0));
}

TEST(CatPairSearch, SameResultOnOneAndEightThreads) {
  const Interaction s(60000, 4, 0.02);
  SplitCandidate one, eight;
  const auto search = [&] {
    return cat_pair_split_search(s.data, s.node_rows(), s.node, params(), 1.0, kAll, 0, enabled());
  };
  WorkerPool(1).run([&] { one = search(); });
  WorkerPool(8).run([&] { eight = search(); });
  ASSERT_TRUE(std::isfinite(one.gain));
  EXPECT_EQ(std::memcmp(&one.gain, &eight.gain, sizeof(double)), 0);
  EXPECT_EQ(one.cell_mask, eight.cell_mask);
  EXPECT_EQ(one.bucket_map_a, eight.bucket_map_a);
  EXPECT_EQ(one.bucket_map_b, eight.bucket_map_b);
}

}  // namespace
}  // namespace vellox
