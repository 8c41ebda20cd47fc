// Column access to a row-major matrix for per-column work. Reading one column
// of a wide row-major matrix touches a cache line (and often a page) per row;
// copying a group of adjacent columns at once reads each line once.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace vellox {

// Columns copied per group: bounds the scratch at 16 * 8 bytes per row while
// giving every worker a column.
inline constexpr uint64_t kColumnGroup = 16;

// Calls f(c, column) for every column c < n_cols of the row-major matrix x
// (n_rows x n_cols), column being n_rows contiguous values. Groups of
// kColumnGroup columns are copied in parallel row blocks, then f runs as one
// task per column of the group on the current worker pool. f must write only
// its own column's outputs.
void for_each_column(std::span<const double> x, uint64_t n_rows, uint64_t n_cols,
                     const std::function<void(uint64_t, std::span<const double>)>& f);

}  // namespace vellox
