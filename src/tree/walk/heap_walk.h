// Walk of general (not symmetric) trees of depth at most kHeapDepth on byte
// codes, one row at a time with all nodes of a tree decided at once.
//
// Codes: as in byte_walk.h, a column's code is its rank among the distinct
// thresholds that the walked trees compare it with, code(v) = #{t < v}, so
// v <= cuts[j] exactly when code(v) <= j. Here each used column holds one
// code per row, NaN coded 255 (present codes are at most kMaxByteCuts), and
// the side a node sends NaN to lives in the node: a node with cut j sends a
// row right when
//
//   (code - (j + 1)) mod 256 < span,  span = 255 - j (NaN right) or 254 - j (NaN left)
//
// which takes codes j + 1 .. 255 or j + 1 .. 254 right. A node with span 0
// sends every row left. A column of 255 cuts (codes 0 .. 255) instead takes a
// position per missing side that its nodes use, NaN coded 255 (above every
// cut: right) or 0 (left), and its nodes take span 255 - j. A threshold of +inf is no cut: its node sends only
// NaN right, or nothing (low 255, span 1 or 0).
//
// Trees: each is laid out as a complete tree of depth kHeapDepth, 63 internal
// nodes and 64 leaves. A leaf shallower than that becomes a node that sends
// every row left over a subtree of such nodes, its value copied to every
// leaf below it, so the walk reaches one of them and returns its value. The
// 63 nodes are stored in 64-byte tables (column position, j + 1, span) in
// this order: bits 0 .. 6 the top three levels in breadth-first order, then
// for p = 0 .. 7 the three-level subtree below the p-th node of depth 3 at
// bits 7 + 7p .. 13 + 7p, again breadth-first. One vector permute fetches the
// code every node reads, one compare gives the 63 "goes right" bits, and two
// lookups of a 7-bit subtree mask give the leaf: the top subtree's path p,
// then the path q in subtree p; the leaf is 8p + q, breadth-first order of
// the last level.
//
// Blocks are row-major: block row k's codes are codes[k * row_bytes + c] for
// column positions c, row_bytes 64 or 128 (a vector or two).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tree/walk/byte_walk.h"
#include "tree/walk/walk_binned_thresholds.h"

namespace vellox {

inline constexpr uint32_t kHeapDepth = 6;
inline constexpr size_t kHeapNodes = 63;
inline constexpr size_t kHeapLeaves = 64;
inline constexpr size_t kHeapMaxPositions = 128;  // column positions a row holds
inline constexpr uint8_t kHeapNanCode = 255;
inline constexpr size_t kHeapMaxCuts = 255;  // distinct finite cuts of a column

struct alignas(64) HeapTree {
  uint8_t position[64] = {};  // column position each node reads (entry 63 unused)
  uint8_t low[64] = {};       // cut + 1
  uint8_t span[64] = {};      // 0: always left
  double leaf[kHeapLeaves] = {};
};

// How one column position is coded. The cuts sorted into buckets by
//
//   bucket(v) = min(max((v - lo) * scale, 0), buckets - 1), truncated
//
// (NaN to bucket 0), which never decreases as v grows: a cut in an earlier
// bucket than v is below v, one in a later bucket above it. So with base[b]
// the number of cuts in buckets before b, code(v) = base[b] + #{cuts of
// bucket b below v}, and when no bucket holds more than `probes` cuts
// (kHeapMinProbes .. kHeapProbes), the `probes` cuts from base[b] on (padded
// with +inf) decide it. Other columns (probes == 0) take a binary search over
// the first `search` cuts.
inline constexpr uint32_t kHeapProbes = 3;
inline constexpr uint32_t kHeapMinProbes = 1;
inline constexpr size_t kHeapMaxBuckets = 16384;
struct HeapCoder {
  double lo = 0.0;
  double scale = 0.0;
  double top = 0.0;            // buckets - 1
  uint32_t probes = 0;         // kHeapMinProbes .. kHeapProbes, or 0: binary search
  size_t search = 1;           // a power of two
  std::vector<uint8_t> base;   // per bucket
  // A column of kHeapMaxCuts cuts has no code to spare: NaN shares code 0
  // (sent left by every node) or 255 (sent right), one position per side.
  bool shared_nan = false;
  uint8_t nan_code = kHeapNanCode;
};

inline uint32_t heap_bucket(double v, double lo, double scale, double top) {
  double x = (v - lo) * scale;
  x = x > 0.0 ? x : 0.0;  // NaN: 0
  x = x < top ? x : top;
  return static_cast<uint32_t>(x);
}

// The columns heap trees read: position c reads threshold column column[c]
// (an index into ThresholdColumns::columns) against cuts[c].
struct HeapColumns {
  std::vector<uint32_t> column;
  std::vector<std::vector<double>> cuts;  // ascending, distinct, padded with +inf (see HeapCoder)
  std::vector<HeapCoder> coders;
  uint64_t row_bytes = 0;                 // 64 or 128; 0 when there are no positions
  bool empty() const { return column.empty(); }
};

// The heap copies of a set of threshold copies.
struct HeapSet {
  HeapColumns cols;
  std::vector<HeapTree> trees;
  std::vector<int32_t> index;  // per threshold copy: its entry in trees, or -1
};

// Heap copies of the copies whose `candidate` flag is set and that can be
// copied: depth at most kHeapDepth, every split on a column of at most
// kHeapMaxCuts distinct finite cuts among the candidates, and at most
// kHeapMaxPositions positions over the trees taken (trees are taken in order).
// `n_columns` is the copies' U.
HeapSet heap_set_of(std::span<const ThresholdTree> copies, uint64_t n_columns,
                    const std::vector<uint8_t>& candidate);

// Codes of rows [r0, r1) of a row-major matrix of `width` columns into out
// ((r1 - r0) * cols.row_bytes bytes; positions beyond the columns are 0).
// Bucketed positions are coded 8 rows at a time with AVX-512 gathers when
// heap_walk_available(), else one value at a time; the bytes are the same.
void fill_heap_block(const HeapColumns& hc, const ThresholdColumns& cols, const double* rows,
                     uint64_t width, uint64_t r0, uint64_t r1, uint8_t* out);

// Whether the vector walk can run here: the processor has AVX-512 F, BW and
// VBMI, and the walk was not turned off.
bool heap_walk_available();
// Test hook: turns the walk off (as on a processor without the instructions)
// or back on.
void set_heap_walk_enabled(bool enabled);

// The leaf value one block row reaches (any processor).
double heap_leaf_value(const HeapTree& t, const uint8_t* row);

// acc[k * stride] = acc[k * stride] + value(row k) * mult for block rows
// k < n from `codes`, each rounded as that scalar expression. Uses the vector
// walk when heap_walk_available(), else heap_leaf_value.
void heap_add_rows(const HeapTree& t, const uint8_t* codes, uint64_t row_bytes, size_t n,
                   double mult, double* acc, size_t stride);

// Leaf numbers of block rows k < n from `codes` into leaf[k]: the number
// whose entry of t.leaf the walk returns for the row. Vector walk when
// heap_walk_available(), else one row at a time; the numbers are the same.
void heap_leaves(const HeapTree& t, const uint8_t* codes, uint64_t row_bytes, size_t n,
                 uint8_t* leaf);

// The node of threshold copy t that each leaf number of its heap copy
// stands for (the leaf above it when t is shallower there). t has depth at
// most kHeapDepth and the shape heap_set_of copies.
std::array<uint32_t, kHeapLeaves> heap_leaf_nodes(const ThresholdTree& t);

}  // namespace vellox
