// Order statistics of a column's non-NaN values without a full sort. Values
// are handled as order keys: unsigned comparison of keys is the numeric order
// with -0.0 before +0.0, and equal keys are the same double, so the value at
// any sorted position is one defined bit pattern whatever method finds it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace vellox {

inline uint64_t order_key(double v) {
  const uint64_t b = std::bit_cast<uint64_t>(v);
  return (b >> 63) != 0 ? ~b : b | (uint64_t{1} << 63);
}
inline double from_order_key(uint64_t k) {
  const uint64_t b = (k >> 63) != 0 ? k & ~(uint64_t{1} << 63) : ~k;
  return std::bit_cast<double>(b);
}

// The order keys of a column's non-NaN values (in row order until a
// selection permutes them) and the smallest and largest key.
struct OrderKeys {
  std::vector<uint64_t> keys;
  uint64_t lo = 0;
  uint64_t hi = 0;
};

// Fills out from the values of column (NaN skipped).
void gather_order_keys(std::span<const double> column, OrderKeys& out);

// Writes to at[i] the key at sorted position pos[i] (pos ascending, distinct,
// each below keys.size()). Permutes keys.
void select_order_stats(OrderKeys& k, std::span<const size_t> pos, std::span<uint64_t> at);

// The distinct keys in ascending order with their multiplicities. Permutes keys.
std::vector<std::pair<uint64_t, uint64_t>> sorted_runs(OrderKeys& k);

}  // namespace vellox
