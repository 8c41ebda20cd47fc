// Row lists of deep nodes are scattered over the training rows (and, right of
// a split, out of order), so loops over them fetch what a row needs this many
// rows before they reach it: far enough to cover a miss to memory while the
// pool shares it. In-order lists leave that to the hardware.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace vellox {

inline constexpr size_t kFetchAhead = 64;

// rows[begin, end) are worth fetching ahead: long enough, and spread over more
// than twice their count.
inline bool rows_scattered(const uint32_t* rows, size_t begin, size_t end) {
  if (end <= begin || end - begin <= 2 * kFetchAhead) return false;
  const uint32_t lo = std::min(rows[begin], rows[end - 1]);
  const uint32_t hi = std::max(rows[begin], rows[end - 1]);
  return hi - lo > 2 * (end - begin);
}

}  // namespace vellox
