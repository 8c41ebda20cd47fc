// The in-place row partition of a node and the left count of a split, both
// evaluated over the worker pool for large nodes with the same result for any
// thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vellox {

class SplitRouter;

// Buffers reused across calls, so a grower's partitions allocate only while
// nodes grow past the largest seen so far.
struct PartitionScratch {
  std::vector<uint32_t> tape;         // serial: the right rows' queue; parallel: the left rows in order
  std::vector<uint8_t> flags;         // 1 when the row at that index goes left
  std::vector<uint32_t> origin;       // parallel: where the row a position receives starts
  std::vector<size_t> chunk_lefts;    // parallel: left rows before each chunk
};

// Partitions rows in place as one walk from the start in which each row going
// left is swapped with the row at the next left position: left rows keep
// their order and right rows follow (in the order that walk leaves them).
// Returns the left count. Large row ranges run on the worker pool; the result
// is the same for any thread count.
size_t partition_rows(std::span<uint32_t> rows, const SplitRouter& router, PartitionScratch& scratch);
size_t partition_rows(std::span<uint32_t> rows, const SplitRouter& router);

// The number of rows the router sends left (what partition_rows returns),
// leaving the rows untouched.
size_t count_rows_left(std::span<const uint32_t> rows, const SplitRouter& router);

}  // namespace vellox
