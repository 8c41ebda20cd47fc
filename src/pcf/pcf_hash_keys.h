// Integer keys of categorical columns for target encodings built outside the
// model (the `pcf_hash_keys` module function).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace vellox {

// A read-only f64 matrix borrowed in place, in any memory layout: element
// (r, c) starts at data + r * row_stride + c * col_stride, strides in bytes.
// Strides may be negative (reversed views) or not multiples of 8 (misaligned
// views), so elements are read with memcpy.
struct StridedMatrixView {
  const std::byte* data = nullptr;
  size_t rows = 0;
  size_t cols = 0;
  ptrdiff_t row_stride = 0;
  ptrdiff_t col_stride = 0;

  double at(size_t r, size_t c) const {
    double v;
    std::memcpy(&v,
                data + static_cast<ptrdiff_t>(r) * row_stride + static_cast<ptrdiff_t>(c) * col_stride,
                sizeof v);
    return v;
  }
};

// View of a dense row-major rows x cols buffer.
StridedMatrixView row_major_view(std::span<const double> values, size_t rows, size_t cols);

// One key per row of x, in row order, from the columns `cols` (in order):
//  - one column: the value truncated toward zero to i64 (NaN gives 0,
//    saturating); hash_bins is not used;
//  - several columns, hash_bins == 0: a full 63-bit tuple hash, never negative;
//  - several columns, hash_bins > 0: a bucket in [0, hash_bins).
// Checks, in order: cols empty -> ValueError "cols must not be empty";
// hash_bins < 0 -> ValueError "hash_bins must be non-negative; use 0 for full
// tuple keys"; first index not below x.cols -> ValueError
// "column {} outside n_features={}".
std::vector<int64_t> pcf_hash_keys(const StridedMatrixView& x, std::span<const uint64_t> cols,
                                   int64_t hash_bins);

}  // namespace vellox
