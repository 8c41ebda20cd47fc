#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "model/post/category_offsets.h"
#include "tree_fixtures.h"

namespace vellox {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Two raw columns: a numeric one and a categorical one; no trees, so the
// margins are the start margins (or base_score).
struct Rows {
  std::vector<double> x, y;
  BinnedData bins;
  VelloxModel m;
};

Rows rows(const std::vector<double>& categories, const std::vector<double>& labels) {
  Rows r;
  for (size_t i = 0; i < categories.size(); ++i) {
    r.x.push_back(static_cast<double>(i));
    r.x.push_back(categories[i]);
  }
  r.y = labels;
  r.bins = testing::make_bins(testing::even_edges(2, 4), {}, r.x, categories.size());
  r.m.task = "binary";
  r.m.base_score = 0.0;
  r.m.cat_features = {false, true};
  r.m.cat_offset_smooth = 1e-9;
  r.m.cat_offset_passes = 1;
  return r;
}

void fit(Rows& r, std::optional<std::span<const double>> weights = {},
         std::optional<std::span<const double>> start = {}) {
  fit_category_offsets(r.m, r.bins, {r.y, r.y.size(), r.x, 2, weights, start});
}

TEST(CategoryOffsets, GatesAlwaysEmptyTheMaps) {
  Rows r = rows({1, 1, 2}, {1, 1, 0});
  const auto stale = [&] { r.m.cat_offset_maps = {OrderedCtrMap{{1, 0.5}}}; };
  struct Case {
    const char* name;
    const char* task;
    double smooth;
    uint64_t passes;
  };
  for (const Case& c : {Case{"regression", "regression", 1.0, 2}, Case{"no smooth", "binary", 0.0, 2},
                        Case{"no passes", "binary", 1.0, 0}}) {
    stale();
    r.m.task = c.task;
    r.m.cat_offset_smooth = c.smooth;
    r.m.cat_offset_passes = c.passes;
    fit(r);
    EXPECT_TRUE(r.m.cat_offset_maps.empty()) << c.name;
  }
  r.m.task = "binary";
  r.m.cat_offset_smooth = 1.0;
  r.m.cat_offset_passes = 1;
  fit(r);
  ASSERT_EQ(r.m.cat_offset_maps.size(), 2u) << "one map per raw column";
  EXPECT_TRUE(r.m.cat_offset_maps[0].empty()) << "numeric columns get no offsets";
  EXPECT_EQ(r.m.cat_offset_maps[1].size(), 2u);
}

TEST(CategoryOffsets, NewtonOffsetPerTruncatedKey) {
  // Keys: 2.7 and 2.2 share key 2, -2.7 is key -2, huge values saturate, NaN is skipped.
  Rows r = rows({2.7, 2.2, -2.7, 1e300, kNaN, -1e300}, {1, 0, 1, 0, 1, 1});
  r.m.cat_offset_smooth = 0.5;
  fit(r);
  const OrderedCtrMap& map = r.m.cat_offset_maps[1];
  ASSERT_EQ(map.size(), 3u);  // key 2 has G = 0: no offset stored
  // At margin 0: p = 0.5, g = p - y, h = 0.25 per row; o = -G / (H + 0.5).
  EXPECT_EQ(map.count(2), 0u);
  EXPECT_DOUBLE_EQ(map.at(-2), 0.5 / 0.75);
  EXPECT_DOUBLE_EQ(map.at(std::numeric_limits<int64_t>::max()), -0.5 / 0.75);
  EXPECT_DOUBLE_EQ(map.at(std::numeric_limits<int64_t>::min()), 0.5 / 0.75);
}

TEST(CategoryOffsets, OffsetsAreCappedAndPassesAccumulate) {
  // Every row of key 7 is positive while the start margin says -6: the
  // Newton offset would be far above 2 and is capped there in every pass.
  Rows r = rows({7, 7, 7, 7}, {1, 1, 1, 1});
  const std::vector<double> start(4, -6.0);
  fit(r, std::nullopt, std::span<const double>(start));
  EXPECT_EQ(r.m.cat_offset_maps[1].at(7), 2.0);
  r.m.cat_offset_passes = 2;
  fit(r, std::nullopt, std::span<const double>(start));
  EXPECT_EQ(r.m.cat_offset_maps[1].at(7), 4.0);
  // Passes beyond 4 run as 4.
  r.m.cat_offset_passes = 4;
  fit(r, std::nullopt, std::span<const double>(start));
  const OrderedCtrMap four = r.m.cat_offset_maps[1];
  r.m.cat_offset_passes = 9;
  fit(r, std::nullopt, std::span<const double>(start));
  EXPECT_EQ(r.m.cat_offset_maps[1], four);
}

TEST(CategoryOffsets, NegativeOrNonFiniteWeightsCountAsZero) {
  Rows r = rows({3, 3, 3}, {1, 0, 0});
  const std::vector<double> w = {2.0, -1.0, kNaN};
  fit(r, std::span<const double>(w));
  // Only the first row counts: g = -1, h = 0.5 (weight 2).
  EXPECT_DOUBLE_EQ(r.m.cat_offset_maps[1].at(3), 1.0 / (0.5 + 1e-9));
}

}  // namespace
}  // namespace vellox
