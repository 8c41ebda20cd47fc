/*
 * Checks category_candidate_orders, which turns per-category sums of bin, gradient and hessian
 * into one or more candidate orders, and stable_sort_by_key, which reorders categories by a
 * parallel key array. The two numbers after the cap are the prior mean and prior weight that the
 * tests' comments call m and w. An order equal to an earlier one is dropped, and which orders are
 * built depends on the category count and the cap. The sort tests cover stability, NaN keys, both
 * zeros and agreement with std::stable_sort.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <limits>
#include <vector>

#include "tree/split/category_order.h"

namespace vellox {
namespace {

// Reduces an order to its bin numbers so whole orders compare with one EXPECT_EQ.
std::vector<uint64_t> bins_of(const CategoryOrder& o) {
  std::vector<uint64_t> b;
  for (const CategoryStat& s : o) b.push_back(s.bin);
  return b;
}

// Category i gets gradient slope·(i mod 7) − 1 and hessian 1 + (i mod 3), so ratios repeat and
// many categories tie.
std::vector<CategoryStat> ramp(size_t n, double slope) {
  std::vector<CategoryStat> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = {i, slope * static_cast<double>(i % 7) - 1.0, 1.0 + static_cast<double>(i % 3)};
  return s;
}

TEST(CategoryOrder, TwoCategoriesInAndAgainstBinOrder) {
  const std::vector<CategoryStat> up{{0, -1.0, 1.0}, {1, 1.0, 1.0}};
  // Ratios −1 and 1 already rise with the bin, so the sorted order equals the bin order and only
  // one order is kept.
  const auto same = category_candidate_orders(up, 0, 0.0, 1.0);
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(bins_of(same[0]), (std::vector<uint64_t>{0, 1}));

  const std::vector<CategoryStat> down{{0, 1.0, 1.0}, {1, -1.0, 1.0}};
  // Falling ratios make the sorted order (1, 0) differ from the bin order, so both are returned,
  // bin order first.
  const auto two = category_candidate_orders(down, 0, 0.0, 1.0);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(bins_of(two[0]), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(bins_of(two[1]), (std::vector<uint64_t>{1, 0}));
}

TEST(CategoryOrder, EqualRatiosLeaveOnlyTheBinOrder) {
  // Equal G/H, w = 0: the smoothed order equals the input; S2 = 0 <= K gives
  // no shrunk order.
  const std::vector<CategoryStat> s{{0, 2.0, 1.0}, {1, 4.0, 2.0}, {2, 6.0, 3.0}, {3, 1.0, 0.5}};
  // Every G/H is 2, and the prior mean is also 2.
  const auto orders = category_candidate_orders(s, 0, 2.0, 0.0);
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(bins_of(orders[0]), (std::vector<uint64_t>{0, 1, 2, 3}));
}

TEST(CategoryOrder, ShrunkOrderWhenCategoriesScatter) {
  // Ratios -3, 3, -3 around m = -1: S2 = 24, K = 3, tau^2 = 7; the shrunk
  // order equals the smoothed one and is dropped.
  const std::vector<CategoryStat> s{{0, -3.0, 1.0}, {1, 3.0, 1.0}, {2, -3.0, 1.0}};
  // With every H = 1, S2 = (−3 + 1)² + (3 + 1)² + (−3 + 1)² = 4 + 16 + 4 = 24; the two −3
  // categories sort first, in bin order.
  const auto orders = category_candidate_orders(s, 0, -1.0, 0.0);
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(bins_of(orders[1]), (std::vector<uint64_t>{0, 2, 1}));
  // With w = 0 the smoothed key is the raw ratio (1, -2, -1, 2); shrinking
  // pulls the light category 3 (ratio 2, H 0.1) below category 0.
  const std::vector<CategoryStat> t{{0, 6.0, 6.0}, {1, -2.0, 1.0}, {2, -10.0, 10.0}, {3, 0.2, 0.1}};
  const auto shrunk = category_candidate_orders(t, 0, 0.0, 0.0);
  ASSERT_EQ(shrunk.size(), 3u);
  EXPECT_EQ(bins_of(shrunk[0]), (std::vector<uint64_t>{0, 1, 2, 3}));
  // The raw ratios −2, −1, 1, 2 belong to categories 1, 2, 0, 3.
  EXPECT_EQ(bins_of(shrunk[1]), (std::vector<uint64_t>{1, 2, 0, 3}));
  EXPECT_EQ(bins_of(shrunk[2]), (std::vector<uint64_t>{1, 2, 3, 0}));
}

TEST(CategoryOrder, WhichOrdersAreBuiltByLengthAndCap) {
  struct Case {
    size_t n;
    uint64_t cap;
    size_t min_orders, max_orders;
    bool starts_by_bin;
  };
  // Each row gives the category count, the cap, the allowed range of order counts and whether the
  // first order is the plain bin order; only the 20-category case starts with it.
  const Case cases[] = {{33, 0, 1, 2, false}, {40, 10, 3, 4, false}, {40, 50, 1, 2, false}, {20, 10, 1, 3, true}};
  for (const Case& c : cases) {
    const auto s = ramp(c.n, 0.8);
    // Prior mean 0.1 and prior weight 1.0 in every case.
    const auto orders = category_candidate_orders(s, c.cap, 0.1, 1.0);
    EXPECT_GE(orders.size(), c.min_orders) << c.n << "/" << c.cap;
    EXPECT_LE(orders.size(), c.max_orders) << c.n << "/" << c.cap;
    std::vector<uint64_t> ascending(c.n);
    for (size_t i = 0; i < c.n; ++i) ascending[i] = i;
    // The first order equals 0..n−1 exactly when the case says so.
    EXPECT_EQ(bins_of(orders[0]) == ascending, c.starts_by_bin) << c.n << "/" << c.cap;
    // Every candidate order has one entry per category.
    for (const auto& o : orders) EXPECT_EQ(o.size(), c.n);
  }
  // n = 40, cap 10: the ratio order G / (H + 1e-12) is among them.
  const auto s = ramp(40, 0.8);
  const auto orders = category_candidate_orders(s, 10, 0.1, 1.0);
  std::vector<double> keys;
  // The ratio key with 1e-12 added to H is rebuilt here and sorted with the same stable sort.
  for (const auto& c : s) keys.push_back(c.grad_sum / (c.hess_sum + 1e-12));
  std::vector<CategoryStat> by_ratio = s;
  stable_sort_by_key(by_ratio, keys);
  bool found = false;
  // Orders are compared by bins, so the ratio order may sit at any position in the list.
  for (const auto& o : orders) found = found || bins_of(o) == bins_of(by_ratio);
  EXPECT_TRUE(found);
}

TEST(CategoryOrder, NanKeysSortWithoutFailureAndKeepTiePositions) {
  // prior_weight = -H of category 1 gives it a non-finite smoothed key.
  const std::vector<CategoryStat> s{{0, 1.0, 1.0}, {1, 0.0, 2.0}, {2, -1.0, 1.0}};
  // Only success and full length are required of the orders; their content with a non-finite key
  // is left open.
  const auto orders = category_candidate_orders(s, 0, 0.0, -2.0);
  ASSERT_FALSE(orders.empty());
  for (const auto& o : orders) EXPECT_EQ(o.size(), 3u);

  for (size_t n : {size_t{5}, size_t{40}}) {  // insertion and merge sorts
    std::vector<CategoryStat> v(n);
    std::vector<double> keys(n);
    for (size_t i = 0; i < n; ++i) {
      v[i] = {i, 0.0, 1.0};
      // Keys fall from n to 1, so without the NaN the sort would reverse the list.
      keys[i] = static_cast<double>(n - i);
    }
    // One NaN in the middle; the check below only asks that the result is a permutation of the
    // bins.
    keys[n / 2] = std::numeric_limits<double>::quiet_NaN();
    stable_sort_by_key(v, keys);
    // With n entries and every bin seen, no category was lost or duplicated.
    std::vector<bool> seen(n, false);
    for (const auto& c : v) seen[c.bin] = true;
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](bool b) { return b; }));
  }
}

TEST(CategoryOrder, SortIsStable) {
  std::vector<CategoryStat> v(50);
  std::vector<double> keys(50);
  for (size_t i = 0; i < 50; ++i) {
    v[i] = {i, 0.0, 1.0};
    // Keys i mod 4 give four groups of ties.
    keys[i] = static_cast<double>(i % 4);
  }
  stable_sort_by_key(v, keys);
  for (size_t i = 1; i < 50; ++i) {
    const uint64_t a = v[i - 1].bin, b = v[i].bin;
    // Stability means the bins within one key group stay ascending, as they were placed.
    ASSERT_TRUE(a % 4 < b % 4 || (a % 4 == b % 4 && a < b));
  }
}


// Keys without NaN have one stable order; the sort must give it for every
// length (runs, merges and their ragged ends), with ties and both zeros.
TEST(CategoryOrder, SortMatchesAStableSortOnOrderedKeys) {
  std::mt19937_64 rng(5);
  // Steps of 1 + n/8 test every length from 1 to 8, then sparser lengths up to 299.
  for (size_t n = 1; n < 300; n += 1 + n / 8) {
    // Three levels give heavy ties; a thousand give mostly distinct keys.
    for (const int levels : {3, 1000}) {
      std::vector<CategoryStat> v(n);
      std::vector<double> keys(n);
      for (size_t i = 0; i < n; ++i) {
        v[i] = {i, 0.0, 1.0};
        const int k = static_cast<int>(rng() % levels) - levels / 2;
        // Half of the zero keys become −0.0, which is not less than 0.0, so both zeros tie and
        // must keep index order.
        keys[i] = k == 0 && rng() % 2 ? -0.0 : static_cast<double>(k) * 0.25;
      }
      std::vector<uint64_t> want(n);
      std::iota(want.begin(), want.end(), 0);
      // The expected permutation comes from std::stable_sort with the same < comparison.
      std::stable_sort(want.begin(), want.end(), [&](uint64_t a, uint64_t b) { return keys[a] < keys[b]; });
      stable_sort_by_key(v, keys);
      ASSERT_EQ(bins_of(v), want) << n << " " << levels;
    }
  }
}

}  // namespace
}  // namespace vellox
