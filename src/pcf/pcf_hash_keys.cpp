/*
 * Turns chosen columns of a strided f64 matrix into one int64 key per row. pcf_hash_keys checks
 * the arguments, then picks one of three encoders by column count and hash_bins. A single column
 * keeps its truncated value, and several columns either mix into a 63-bit tuple hash or fold into
 * a bucket below hash_bins. Every path reads values through key_bits, so truncation and NaN
 * handling are the same in all three.
 */
#include "pcf/pcf_hash_keys.h"

#include <string>

#include "util/mix64.h"
#include "util/errors.h"
#include "util/numeric.h"

namespace vellox {
namespace {

constexpr uint64_t kFnvOffsetBasis = 0xCBF29CE484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;
constexpr uint64_t kLow63 = 0x7FFFFFFFFFFFFFFFull;

// Key values are truncated, not rounded: 2.9 and 2.1 share a key, NaN acts as 0.
inline uint64_t key_bits(const StridedMatrixView& x, size_t r, uint64_t c) {
  return static_cast<uint64_t>(saturating_cast<int64_t>(x.at(r, c)));
}

int64_t full_tuple_key(const StridedMatrixView& x, size_t r, std::span<const uint64_t> cols) {
  uint64_t h = kFnvOffsetBasis;
  for (size_t j = 0; j < cols.size(); ++j) {
    // The position multiplier makes the key depend on column order.
    const uint64_t m = static_cast<uint64_t>(j + 1) * kGoldenGamma;
    const uint64_t z = splitmix64_finalize((m ^ key_bits(x, r, cols[j])) + kGoldenGamma);
    h = splitmix64_finalize((h ^ z) * kFnvPrime + kGoldenGamma);
  }
  // Clearing the top bit keeps the key non-negative after the signed cast.
  return static_cast<int64_t>(h & kLow63);
}

int64_t hashed_key(const StridedMatrixView& x, size_t r, std::span<const uint64_t> cols,
                   int64_t hash_bins) {
  uint64_t h = 0;
  for (size_t j = 0; j < cols.size(); ++j) {
    const uint64_t m = 0x9E46BBF4ull + static_cast<uint64_t>(j) * 0x9E3779B1ull;
    h ^= key_bits(x, r, cols[j]) * m;  // the signed product, wrapping
  }
  // hash_bins is positive here. A negative h gives a negative remainder, which is shifted up; for
  // example, h of -7 with hash_bins 5 gives -2, then 3.
  int64_t rem = static_cast<int64_t>(h) % hash_bins;
  if (rem < 0) rem += hash_bins;
  return rem;
}

}  // namespace

StridedMatrixView row_major_view(std::span<const double> values, size_t rows, size_t cols) {
  // The row stride is cols doubles in bytes and the column stride is one double; for example, cols
  // 4 gives strides of 32 and 8.
  return StridedMatrixView{reinterpret_cast<const std::byte*>(values.data()), rows, cols,
                           static_cast<ptrdiff_t>(cols * sizeof(double)),
                           static_cast<ptrdiff_t>(sizeof(double))};
}

std::vector<int64_t> pcf_hash_keys(const StridedMatrixView& x, std::span<const uint64_t> cols,
                                   int64_t hash_bins) {
  if (cols.empty()) throw ValueError("cols must not be empty");
  if (hash_bins < 0) throw ValueError("hash_bins must be non-negative; use 0 for full tuple keys");
  for (const uint64_t c : cols) {
    if (c >= x.cols) {
      throw ValueError("column " + std::to_string(c) + " outside n_features=" + std::to_string(x.cols));
    }
  }

  std::vector<int64_t> keys(x.rows);
  // One column skips hashing, so hash_bins is ignored and negative values stay negative keys.
  if (cols.size() == 1) {
    for (size_t r = 0; r < x.rows; ++r) keys[r] = static_cast<int64_t>(key_bits(x, r, cols[0]));
  } else if (hash_bins == 0) {
    for (size_t r = 0; r < x.rows; ++r) keys[r] = full_tuple_key(x, r, cols);
  } else {
    for (size_t r = 0; r < x.rows; ++r) keys[r] = hashed_key(x, r, cols, hash_bins);
  }
  return keys;
}

}  // namespace vellox
