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

// Working space of one partition given by the caller: tape, flags and origin
// each hold at least as many entries as the rows partitioned, and nothing
// outside that range is touched, so nodes with disjoint row ranges can share
// one set of arrays. chunk_lefts is grown as needed.
struct PartitionSpace {
  uint32_t* tape = nullptr;
  uint8_t* flags = nullptr;
  uint32_t* origin = nullptr;
  std::vector<size_t>* chunk_lefts = nullptr;
};

// Partitions rows in place as one walk from the start in which each row going
// left is swapped with the row at the next left position: left rows keep
// their order and right rows follow (in the order that walk leaves them).
// Returns the left count. Large row ranges run on the worker pool; the result
// is the same for any thread count.
size_t partition_rows(std::span<uint32_t> rows, const SplitRouter& router, PartitionScratch& scratch);
size_t partition_rows(std::span<uint32_t> rows, const SplitRouter& router, PartitionSpace space);
size_t partition_rows(std::span<uint32_t> rows, const SplitRouter& router);

// The number of rows the router sends left (what partition_rows returns),
// leaving the rows untouched.
size_t count_rows_left(std::span<const uint32_t> rows, const SplitRouter& router);
// The same count, also setting flags[i] to 1 when rows[i] goes left and to 0
// otherwise (flags holds at least rows.size() entries).
size_t mark_rows_left(std::span<const uint32_t> rows, const SplitRouter& router, uint8_t* flags);

// The route of a numeric threshold rule over p[b, e): flags[i] (when flags is
// not null) is 1 when bin column[p[i]] goes left (MISSING_BIN goes left when
// missing_left, any other bin when it is at most threshold); returns the left
// count. The AVX2 path gives the baseline's answers and may only run when
// cpu_has_avx2(); the partition picks the widest path the CPU runs.
size_t route_numeric_baseline(const uint16_t* column, uint64_t threshold, bool missing_left, const uint32_t* p,
                              size_t b, size_t e, uint8_t* flags);
size_t route_numeric_avx2(const uint16_t* column, uint64_t threshold, bool missing_left, const uint32_t* p,
                          size_t b, size_t e, uint8_t* flags);

}  // namespace vellox
