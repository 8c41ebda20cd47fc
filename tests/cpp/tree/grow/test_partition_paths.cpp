// The AVX2 route of numeric rules against the baseline route, answer for
// answer. Skipped on CPUs without AVX2.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "tree/bins/binned_data.h"
#include "tree/grow/row_partition.h"
#include "util/cpu_features.h"

namespace vellox {
namespace {

TEST(PartitionPaths, NumericRouteMatchesBaseline) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "this CPU has no AVX2";
  const uint32_t n = 3000;
  std::mt19937_64 rng(3);
  // Bins 0..255 with missing values, and the largest bin value below
  // MISSING_BIN; the column ends exactly at its allocation.
  std::vector<uint16_t> column(n);
  for (uint32_t r = 0; r < n; ++r) {
    const uint64_t u = rng() % 20;
    column[r] = u == 0   ? MISSING_BIN
                : u == 1 ? static_cast<uint16_t>(MISSING_BIN - 1)
                         : static_cast<uint16_t>(rng() % 256);
  }
  // In order (with row 0 and the last row), scattered with repeats, and
  // short lists that never fill a vector.
  std::vector<uint32_t> ascending, scattered, few = {n - 1, 0, 5};
  for (uint32_t r = 0; r < n; ++r)
    if (r == 0 || r == n - 1 || rng() % 2) ascending.push_back(r);
  for (size_t i = 0; i < 2001; ++i) scattered.push_back(static_cast<uint32_t>(rng() % n));
  scattered.push_back(0);
  scattered.push_back(n - 1);
  for (const std::vector<uint32_t>* rows : {&ascending, &scattered, &few}) {
    for (const uint64_t threshold : {uint64_t{0}, uint64_t{100}, uint64_t{255}, uint64_t{MISSING_BIN} - 1,
                                     uint64_t{MISSING_BIN}, uint64_t{1} << 40}) {
      for (const bool missing_left : {false, true}) {
        const std::vector<std::pair<size_t, size_t>> ranges = {{0, rows->size()}, {1, rows->size() - 1}, {2, 2}};
        for (const auto& [b, e] : ranges) {
          std::vector<uint8_t> f1(rows->size(), 9), f2(rows->size(), 9);
          const uint16_t* col = column.data();
          const size_t l1 = route_numeric_baseline(col, threshold, missing_left, rows->data(), b, e, f1.data());
          const size_t l2 = route_numeric_avx2(col, threshold, missing_left, rows->data(), b, e, f2.data());
          EXPECT_EQ(l1, l2) << "threshold " << threshold << " missing_left " << missing_left;
          EXPECT_EQ(f1, f2) << "threshold " << threshold << " missing_left " << missing_left;
          EXPECT_EQ(l2, route_numeric_avx2(col, threshold, missing_left, rows->data(), b, e, nullptr));
        }
      }
    }
  }
}

}  // namespace
}  // namespace vellox
