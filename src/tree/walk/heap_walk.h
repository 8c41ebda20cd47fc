// Walk of general (not symmetric) trees of depth at most kHeapDepth on byte
// codes, a block of rows at a time with every node of a tree decided for 64
// rows at once.
//
// Codes: as in byte_walk.h, a numeric column's code is its rank among the
// distinct thresholds that the walked trees compare it with,
// code(v) = #{t < v}, so v <= cuts[j] exactly when code(v) <= j, and a node
// with cut j sends a row right when its code exceeds j. Each used column
// holds one code per row with NaN coded 255, above every cut index (present
// codes are at most kMaxByteCuts): the nodes that send NaN right read it. The
// nodes that send NaN left read a second position holding code + 1 mod 256
// (NaN 0, below every key) against key j + 1. A column of 255 cuts (codes
// 0 .. 255) has no code to spare: its two positions are coded with NaN as
// 255 and as 0, and their nodes compare with j. A threshold of +inf is no
// cut: its node sends only NaN right (key 254 on the first position) or
// nothing (a node that sends every row left reads no position).
//
// A categorical column of at most kHeapMaxCategories kept codes is coded by
// its bin, the index of the kept code equal to the value, and
// kHeapMissingCategory when none is (NaN, or a code not kept): the bins the
// binned walk sees. Its nodes look the code up in a 128-entry table whose
// entry has its top bit set when the bin goes right.
//
// Trees: each is laid out as a complete tree of depth kHeapDepth in
// breadth-first order, 63 internal nodes and 64 leaves. A leaf shallower
// than that becomes a node over a subtree of such nodes ("padding"), its
// value copied to every leaf below it: whatever those nodes decide, the walk
// reaches one of its copies. Padding nodes, like the nodes that send every
// row left, are not evaluated: their decisions are "left".
//
// The walk: for every node and every 64 rows, one compare (or one table
// lookup) gives the node's "goes right" bits of the 64 rows. The leaf's
// path bits then come level by level, bit-sliced over the rows: the level-l
// bit of a row is the decision of the level-l node its earlier bits lead to,
// picked by a tree of bitwise selects (2^l - 1 of them per level). The six
// path bits are the leaf's breadth-first index in the last level.
//
// Blocks are column-major: block row k's code at column position c is
// codes[c * stride + k], stride a multiple of 64.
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
inline constexpr size_t kHeapMaxPositions = 256;  // column positions a block holds
inline constexpr uint8_t kHeapNanCode = 255;
inline constexpr size_t kHeapMaxCuts = 255;  // distinct finite cuts of a column
inline constexpr size_t kHeapMaxCategories = kMaxCategoryNodeCodes;
inline constexpr uint8_t kHeapMissingCategory = static_cast<uint8_t>(kHeapMaxCategories);
inline constexpr uint64_t kHeapRowGroup = 64;  // rows one node decision covers

// Per category node: entry b has its top bit set when bin b goes right.
struct alignas(64) HeapTable {
  uint8_t right[128] = {};
};

// The nodes of a tree in the order the walk decides them: numeric nodes,
// then category nodes, then the nodes that send every row left (padding
// among them); each entry i names its layout index node[i] and the position
// it reads. A leaf's index is its breadth-first offset in the last level.
struct alignas(64) HeapTree {
  double leaf[kHeapLeaves] = {};
  // Numeric entries: the key the code must exceed, in every byte of the word
  // (a 32-bit broadcast load fills a vector with it).
  uint32_t key[64] = {};
  uint8_t position[64] = {};
  uint8_t node[64] = {};
  uint8_t n_numeric = 0;
  uint8_t n_category = 0;
  uint8_t n_padding = 0;
  // Category entry n_numeric + i reads tables[first_table + i] of its set.
  uint32_t first_table = 0;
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
// the first `search` cuts. A category column's cuts are its kept codes; its
// code is that rank when the code there equals the value, else
// kHeapMissingCategory.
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
  uint8_t nan_code = kHeapNanCode;  // 0 on NaN-left positions
  uint8_t offset = 0;               // added to present codes: 1 on NaN-left positions below 255 cuts
  bool category = false;
};

inline uint32_t heap_bucket(double v, double lo, double scale, double top) {
  double x = (v - lo) * scale;
  x = x > 0.0 ? x : 0.0;  // NaN: 0
  x = x < top ? x : top;
  return static_cast<uint32_t>(x);
}

// The columns heap trees read: position c reads threshold column column[c]
// (an index into ThresholdColumns::columns) against cuts[c], or, when
// plus_one_of[c] >= 0, holds the codes of that position plus one (its own
// coder then unused).
struct HeapColumns {
  std::vector<uint32_t> column;
  std::vector<std::vector<double>> cuts;  // ascending, distinct, padded with +inf (see HeapCoder)
  std::vector<HeapCoder> coders;
  std::vector<int32_t> plus_one_of;
  bool empty() const { return column.empty(); }
};

// The heap copies of a set of threshold copies.
struct HeapSet {
  HeapColumns cols;
  std::vector<HeapTree> trees;
  std::vector<HeapTable> tables;
  std::vector<int32_t> index;  // per threshold copy: its entry in trees, or -1
};

// Heap copies of the copies whose `candidate` flag is set and that can be
// copied: depth at most kHeapDepth, every numeric split on a column of at
// most kHeapMaxCuts distinct finite cuts among the candidates, every
// category split on a column of at most kHeapMaxCategories kept codes, and
// at most kHeapMaxPositions positions over the trees taken (trees are taken
// in order). `n_columns` is the copies' U; `category_codes[j]` is threshold
// column j's list of kept codes (empty for a numeric column).
HeapSet heap_set_of(std::span<const ThresholdTree> copies, uint64_t n_columns,
                    const std::vector<uint8_t>& candidate,
                    const std::vector<std::vector<double>>& category_codes = {});

// The stride of a block of n rows: n rounded up to kHeapRowGroup.
inline uint64_t heap_block_stride(uint64_t n) {
  return (n + kHeapRowGroup - 1) / kHeapRowGroup * kHeapRowGroup;
}
// Bytes of a block buffer for `positions` columns of `stride`: the walk may
// read up to kHeapRowGroup - 1 rows past the last column's stride when
// started inside a block.
inline uint64_t heap_block_bytes(uint64_t positions, uint64_t stride) {
  return positions * stride + kHeapRowGroup;
}

// Codes of rows [r0, r1) of a row-major matrix of `width` columns into out
// (column-major, `stride` >= r1 - r0). Bucketed positions are coded 8 rows
// at a time with AVX-512 gathers when heap_walk_available(), else one value
// at a time; the bytes are the same. Rows of the stride past r1 - r0 are
// left as they are.
void fill_heap_block(const HeapColumns& hc, const ThresholdColumns& cols, const double* rows,
                     uint64_t width, uint64_t r0, uint64_t r1, uint64_t stride, uint8_t* out);

// Whether the vector walk can run here: the processor has AVX-512 F, BW, VL
// and VBMI, and the walk was not turned off.
bool heap_walk_available();
// Test hook: turns the walk off (as on a processor without the instructions)
// or back on.
void set_heap_walk_enabled(bool enabled);

// The leaf value block row k reaches (any processor).
double heap_leaf_value(const HeapTree& t, const HeapTable* tables, const uint8_t* codes,
                       uint64_t stride, size_t k);

// acc[k * acc_stride] = acc[k * acc_stride] + value(row k) * mult for block
// rows k < n from `codes` (column-major, `stride` apart; rows up to n
// rounded up to kHeapRowGroup must be readable), each rounded as that scalar
// expression. Uses the vector walk when heap_walk_available(), else
// heap_leaf_value.
void heap_add_rows(const HeapTree& t, const HeapTable* tables, const uint8_t* codes,
                   uint64_t stride, size_t n, double mult, double* acc, size_t acc_stride);

// Leaf numbers of block rows k < n from `codes` (as heap_add_rows reads
// them) into leaf[k]: the index of the entry of t.leaf the walk returns for
// the row.
void heap_leaves(const HeapTree& t, const HeapTable* tables, const uint8_t* codes,
                 uint64_t stride, size_t n, uint8_t* leaf);

// The node of threshold copy t that each leaf number of its heap copy
// stands for (the leaf above it when t is shallower there). t has depth at
// most kHeapDepth and the shape heap_set_of copies.
std::array<uint32_t, kHeapLeaves> heap_leaf_nodes(const ThresholdTree& t);

}  // namespace vellox
