/*
 * Checks the numeric helpers against tables of edge inputs: saturating_cast from double to integer
 * types of several widths, max and min helpers that turn NaN into a bound, and a clamp that lets
 * NaN through. Each table row pairs an input with its expected result, and a failure prints the
 * input. check_casts runs one target type's own table, then adds the NaN and infinity cases that
 * every target shares.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "util/numeric.h"

namespace vellox {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

template <class Int>
struct CastCase {
  double v;
  Int expected;
};

// Int is the target type; its own bounds give the expected results for the infinities.
template <class Int>
void check_casts(std::initializer_list<CastCase<Int>> cases) {
  for (const auto& c : cases) {
    // The tables show truncation toward zero inside the range (1.9 gives 1, -1.9 gives -1) and the
    // nearest bound at or past it (65536.0 gives 65535 for uint16_t).
    EXPECT_EQ(saturating_cast<Int>(c.v), c.expected) << "v = " << c.v;
  }
  // The cases every target shares: NaN of either sign gives 0, the
  // infinities saturate.
  EXPECT_EQ(saturating_cast<Int>(kNaN), Int{0});
  EXPECT_EQ(saturating_cast<Int>(-kNaN), Int{0});
  EXPECT_EQ(saturating_cast<Int>(kInf), std::numeric_limits<Int>::max());
  EXPECT_EQ(saturating_cast<Int>(-kInf), std::numeric_limits<Int>::min());
}

TEST(Numeric, SaturatingCastUnsigned) {
  // Negative inputs down to -1e300 all give 0 for an unsigned target, and 65535.9 truncates to the
  // top value rather than overflowing.
  check_casts<uint16_t>({{0.0, 0}, {-0.0, 0}, {-0.5, 0}, {-1.0, 0}, {-1e300, 0}, {1.9, 1},
                         {65535.0, 65535}, {65535.9, 65535}, {65536.0, 65535}, {1e300, 65535}});
  check_casts<uint32_t>({{-1.0, 0}, {3.99, 3}, {4294967295.0, 4294967295u},
                         {4294967295.5, 4294967295u}, {4294967296.0, 4294967295u}, {1e20, 4294967295u}});
  // 2^64 - 1 is not a double: the largest double below 2^64 converts exactly,
  // 2^64 itself saturates.
  check_casts<uint64_t>({{-1.0, 0},
                         {9223372036854775808.0, 9223372036854775808ull},
                         {std::nextafter(18446744073709551616.0, 0.0), 18446744073709549568ull},
                         {18446744073709551616.0, UINT64_MAX},
                         {1e30, UINT64_MAX}});
}

TEST(Numeric, SaturatingCastSigned) {
  // For int8_t, -128.9 truncates to -128 and stays in range, while -129.0 is past it and saturates
  // to the same bound.
  check_casts<int8_t>({{0.0, 0}, {-1.9, -1}, {1.9, 1}, {127.0, 127}, {127.9, 127}, {128.0, 127},
                       {200.0, 127}, {-128.0, -128}, {-128.9, -128}, {-129.0, -128}, {-1e300, -128}});
  // 2^63 - 1 is not a double: 2^63 saturates to the top, -2^63 is exact.
  check_casts<int64_t>({{-2.5, -2},
                        {std::nextafter(9223372036854775808.0, 0.0), 9223372036854774784ll},
                        {9223372036854775808.0, INT64_MAX},
                        {-9223372036854775808.0, INT64_MIN},
                        {std::nextafter(-9223372036854775808.0, -kInf), INT64_MIN},
                        {1e19, INT64_MAX},
                        {-1e19, INT64_MIN}});
}

// The bound replaces NaN in both helpers, and infinities pass through: -inf against 0 gives 0 as
// the max and -inf as the min.
TEST(Numeric, MaxAndMinWithNaNToBound) {
  struct Case {
    double v, bound, max_expected, min_expected;
  };
  const Case cases[] = {
      {kNaN, 1.0, 1.0, 1.0},    {0.5, 1.0, 1.0, 0.5},         {2.0, 1.0, 2.0, 1.0},
      {-kInf, 0.0, 0.0, -kInf}, {kInf, 0.0, kInf, 0.0},       {-3.0, -3.0, -3.0, -3.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(max_nan_to_bound(c.v, c.bound), c.max_expected) << c.v << " vs " << c.bound;
    EXPECT_EQ(min_nan_to_bound(c.v, c.bound), c.min_expected) << c.v << " vs " << c.bound;
  }
}

TEST(Numeric, ClampKeepsNaN) {
  struct Case {
    double v, expected;
  };
  const Case cases[] = {{-5.0, -1.0}, {-1.0, -1.0}, {0.25, 0.25}, {2.0, 2.0},
                        {7.0, 2.0},   {-kInf, -1.0}, {kInf, 2.0}};
  // Infinities are pinned like finite values, so -inf gives the lower bound -1.
  for (const Case& c : cases) EXPECT_EQ(clamp_keep_nan(c.v, -1.0, 2.0), c.expected) << c.v;
  // NaN is checked with isnan because NaN never compares equal under EXPECT_EQ.
  EXPECT_TRUE(std::isnan(clamp_keep_nan(kNaN, -1.0, 2.0)));
  // Even the degenerate range [0, 0] returns NaN for NaN of either sign rather than 0.
  EXPECT_TRUE(std::isnan(clamp_keep_nan(-kNaN, 0.0, 0.0)));
}

}  // namespace
}  // namespace vellox
