/*
 * Tests sample_rows_fraction on seven rows. Without replacement the count is the truncated
 * fraction of the list with a floor of one, a fraction of 1.0 returns the list itself without
 * drawing, and a partial draw gives distinct rows. With replacement the draws are capped at the
 * list's length.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "model/multiclass/row_fraction.h"

namespace vellox {
namespace {

TEST(RowFraction, SizesAndDraws) {
  const std::vector<uint32_t> rows = {10, 11, 12, 13, 14, 15, 16};
  // The twin of r stays unused until the last check, so that draw starts from a fresh seed-1
  // state.
  Rng r(1), untouched(1);
  EXPECT_EQ(sample_rows_fraction(false, r, rows, 0.5).size(), 3u);   // 3.5 truncated
  EXPECT_EQ(sample_rows_fraction(false, r, rows, 0.01).size(), 1u);  // at least one
  EXPECT_EQ(sample_rows_fraction(false, r, rows, std::nan("")).size(), 1u);
  Rng s(2), t(2);
  EXPECT_EQ(sample_rows_fraction(false, s, rows, 1.0), rows);  // no draw
  // Equal next draws from s and t show the 1.0 path consumed nothing from s.
  EXPECT_EQ(s.next_u64(), t.next_u64());
  EXPECT_TRUE(sample_rows_fraction(true, s, {}, 1.0).empty());
  const std::vector<uint32_t> with = sample_rows_fraction(true, s, rows, 3.0);
  EXPECT_EQ(with.size(), 7u);  // capped at n draws
  for (uint32_t q : with) EXPECT_TRUE(q >= 10 && q <= 16);
  // Without replacement: a partial Fisher-Yates shuffle, distinct rows.
  std::vector<uint32_t> part = sample_rows_fraction(false, untouched, rows, 0.8);
  // 7 rows times 0.8 is 5.6, truncated to 5.
  ASSERT_EQ(part.size(), 5u);
  std::sort(part.begin(), part.end());
  EXPECT_EQ(std::adjacent_find(part.begin(), part.end()), part.end());
}

}  // namespace
}  // namespace vellox
