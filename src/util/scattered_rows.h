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
// than twice their count. The spread is read at both ends and three inner
// points: a right child's list is out of order, and its two ends alone can
// sit close together while the rows between them are scattered.
inline bool rows_scattered(const uint32_t* rows, size_t begin, size_t end) {
  if (end <= begin || end - begin <= 2 * kFetchAhead) return false;
  const size_t q = (end - begin) / 4;
  const uint32_t a = rows[begin], b = rows[begin + q], c = rows[begin + 2 * q], d = rows[begin + 3 * q],
                 e = rows[end - 1];
  const uint32_t lo = std::min({a, b, c, d, e});
  const uint32_t hi = std::max({a, b, c, d, e});
  return hi - lo > 2 * (end - begin);
}

}  // namespace vellox
