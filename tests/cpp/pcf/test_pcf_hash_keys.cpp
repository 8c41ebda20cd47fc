/*
 * Tests pcf_hash_keys, which reads chosen columns of a strided double matrix and returns one int64
 * key per row. With one column the key is the value truncated toward zero, with NaN giving 0 and
 * out-of-range values saturating. With several columns, hash_bins 0 gives a non-negative
 * full-tuple key and a positive hash_bins folds it into [0, hash_bins). The tests pin exact keys,
 * independence from memory layout, empty input, and the order in which argument errors are raised.
 * keys_of wraps a row-major buffer so most cases stay short.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "pcf/pcf_hash_keys.h"
#include "util/errors.h"

namespace vellox {
namespace {

// Edge inputs for truncation: the one-column test pins NaN to 0 and infinities to kI64Max or
// kI64Min.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

// Five rows of three columns. Rows 1 and 3 truncate to the same values
// (2.9 / 2.1 -> 2, -7.5 / -7.9 -> -7, NaN / 0.4 -> 0).
const std::vector<double> kRows = {
    1.0,   2.0,    3.0,            //
    2.9,   -7.5,   kNaN,           //
    -3.2,  1e300,  0.0,            //
    2.1,   -7.9,   0.4,            //
    -1e19, 5.0,    -123456789.0,   //
};

// The row count is m.size() / cols by integer division, so m must hold a whole number of rows or
// the trailing values are dropped.
std::vector<int64_t> keys_of(const std::vector<double>& m, size_t cols, std::vector<uint64_t> use,
                             int64_t hash_bins) {
  return pcf_hash_keys(row_major_view(m, m.size() / cols, cols), use, hash_bins);
}

// Truncation is toward zero (-2.9 gives -2, -0.5 gives 0), and 9.3e18 lies above the int64
// maximum, so it saturates like 1e300 and +inf.
TEST(PcfHashKeys, OneColumnTruncatesAndIgnoresHashBins) {
  const std::vector<double> col = {123.7, -2.9, kNaN, 1e300, 9.3e18, -kInf, kInf, -0.5};
  const std::vector<int64_t> want = {123, -2, 0, kI64Max, kI64Max, kI64Min, kI64Max, 0};
  EXPECT_EQ(keys_of(col, 1, {0}, 10), want);
  EXPECT_EQ(keys_of(col, 1, {0}, 0), want);
  EXPECT_EQ(keys_of(col, 1, {0}, 1), want);
}

// Rows 1 and 3 get equal keys for both column sets, so keys depend only on the truncated values,
// not on the raw doubles.
TEST(PcfHashKeys, FullTupleKeys) {
  // Reference values computed independently from the key definition.
  EXPECT_EQ(keys_of(kRows, 3, {0, 1}, 0),
            (std::vector<int64_t>{7491564471195523743, 5631353168396781327, 3983551484205437567,
                                  5631353168396781327, 2934077362333921647}));
  EXPECT_EQ(keys_of(kRows, 3, {0, 1, 2}, 0),
            (std::vector<int64_t>{6834131550778261662, 3774445618382408830, 1577586238105145915,
                                  3774445618382408830, 4225193453849379072}));
  // Column order matters.
  const auto ab = keys_of(kRows, 3, {0, 1}, 0);
  // Besides order sensitivity, this pins that full-tuple keys with hash_bins 0 are non-negative.
  const auto ba = keys_of(kRows, 3, {1, 0}, 0);
  for (size_t r = 0; r < ab.size(); ++r) {
    EXPECT_NE(ab[r], ba[r]) << r;
    EXPECT_GE(ba[r], 0);
  }
}

TEST(PcfHashKeys, HashedKeysLieInRange) {
  // Rows 1 to 4 have negative XOR-ed products; the remainder is still in range.
  EXPECT_EQ(keys_of(kRows, 3, {0, 1}, 10), (std::vector<int64_t>{6, 5, 5, 5, 5}));
  EXPECT_EQ(keys_of(kRows, 3, {0, 1, 2}, 1000), (std::vector<int64_t>{660, 605, 655, 605, 227}));
  EXPECT_EQ(keys_of(kRows, 3, {0, 1, 2}, 7), (std::vector<int64_t>{6, 6, 6, 6, 3}));
  // With a single bin, every remainder is 0.
  EXPECT_EQ(keys_of(kRows, 3, {0, 1, 2}, 1), (std::vector<int64_t>{0, 0, 0, 0, 0}));
  // Bin counts from 2 up to 2^20, with an unsorted column list, must all keep keys in [0, bins).
  for (int64_t bins : {2, 3, 97, 1 << 20}) {
    for (const int64_t k : keys_of(kRows, 3, {2, 0, 1}, bins)) {
      EXPECT_GE(k, 0);
      EXPECT_LT(k, bins);
    }
  }
}

// The fourth and fifth view fields are the row and column strides in bytes, so one logical matrix
// can be laid out several ways and must give identical keys.
TEST(PcfHashKeys, AnyMemoryLayoutGivesTheSameKeys) {
  const size_t rows = kRows.size() / 3;
  const std::vector<uint64_t> cols = {2, 0, 1};
  const auto want_full = keys_of(kRows, 3, cols, 0);
  const auto want_hashed = keys_of(kRows, 3, cols, 13);

  // Fortran order.
  std::vector<double> fortran(kRows.size());
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < 3; ++c) fortran[c * rows + r] = kRows[r * 3 + c];
  StridedMatrixView f{reinterpret_cast<const std::byte*>(fortran.data()), rows, 3, sizeof(double),
                      static_cast<ptrdiff_t>(rows * sizeof(double))};
  EXPECT_EQ(pcf_hash_keys(f, cols, 0), want_full);
  EXPECT_EQ(pcf_hash_keys(f, cols, 13), want_hashed);

  // Both axes reversed (negative strides), over a reversed buffer.
  std::vector<double> reversed(kRows.rbegin(), kRows.rend());
  // The base is the last element of the reversed buffer, which is kRows[0], so element (r, c)
  // lands on reversed[14 - 3r - c], which equals kRows[3r + c].
  StridedMatrixView rv{reinterpret_cast<const std::byte*>(&reversed.back()), rows, 3,
                       -static_cast<ptrdiff_t>(3 * sizeof(double)), -static_cast<ptrdiff_t>(sizeof(double))};
  EXPECT_EQ(pcf_hash_keys(rv, cols, 0), want_full);

  // Misaligned: the values start one byte into the buffer.
  std::vector<std::byte> raw(kRows.size() * sizeof(double) + 1);
  std::memcpy(raw.data() + 1, kRows.data(), kRows.size() * sizeof(double));
  // The base is one byte past the start of the buffer, so the doubles are not 8-byte aligned, yet
  // the same keys are expected.
  StridedMatrixView mis{raw.data() + 1, rows, 3, 3 * sizeof(double), sizeof(double)};
  EXPECT_EQ(pcf_hash_keys(mis, cols, 0), want_full);
  EXPECT_EQ(pcf_hash_keys(mis, cols, 13), want_hashed);
}

TEST(PcfHashKeys, ZeroRowsGiveNoKeys) {
  const std::vector<double> none;
  // Columns 1 and 3 fit n_features=4, so no error is raised and zero rows give zero keys, whatever
  // hash_bins is.
  EXPECT_TRUE(pcf_hash_keys(row_major_view(none, 0, 4), std::vector<uint64_t>{1, 3}, 0).empty());
  EXPECT_TRUE(pcf_hash_keys(row_major_view(none, 0, 4), std::vector<uint64_t>{3}, 5).empty());
}

// An empty cols is reported before a negative hash_bins, which is reported before any bad column.
// The first out-of-range column in list order is named (7 before 9), the full uint64 maximum is
// printed, and a matrix with zero columns rejects column 0.
TEST(PcfHashKeys, ArgumentErrorsInOrder) {
  const std::vector<double> m(6, 1.0);
  const auto x = row_major_view(m, 2, 3);
  const std::vector<double> empty;
  struct Case {
    StridedMatrixView x;
    std::vector<uint64_t> cols;
    int64_t hash_bins;
    std::string message;
  };
  const Case cases[] = {
      {x, {}, 0, "cols must not be empty"},
      {x, {}, -1, "cols must not be empty"},
      {x, {0}, -1, "hash_bins must be non-negative; use 0 for full tuple keys"},
      {x, {9}, -1, "hash_bins must be non-negative; use 0 for full tuple keys"},
      {x, {3}, 0, "column 3 outside n_features=3"},
      {x, {0, 7, 9}, 4, "column 7 outside n_features=3"},
      {x, {18446744073709551615ull}, 0, "column 18446744073709551615 outside n_features=3"},
      {row_major_view(empty, 5, 0), {0}, 0, "column 0 outside n_features=0"},
  };
  for (const Case& c : cases) {
    try {
      pcf_hash_keys(c.x, c.cols, c.hash_bins);
      // This is reached only when nothing was thrown; an exception of another type escapes the
      // loop and fails the test.
      ADD_FAILURE() << "no error for: " << c.message;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace vellox
