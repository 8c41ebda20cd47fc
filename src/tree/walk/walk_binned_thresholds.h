// Walks that route raw rows exactly as their bins would be routed, without
// binning them. For a numeric feature with ascending edges e (no NaN), the bin
// of a present value v is min(#{e < v}, n - 1), so for a threshold bin t:
//
//   bin(v) <= t   <=>   v <= e[t]      when t < n - 1
//   bin(v) <= t   always              when t >= n - 1 (threshold +inf)
//
// (#{e < v} > t exactly when e[t] < v; -0.0 and +0.0 compare equal in both
// forms, and +-inf compare as ordinary values.) NaN bins to the missing bin
// and follows the node's missing side. A tree is copied only when every node
// is such a numeric split on a numeric column with usable edges; any other
// tree keeps the binned walks.
//
// Rows are walked from a block buffer holding, per row, the used columns
// twice: slots [0, U) the values as given, slots [U, 2U) the same values with
// NaN replaced by -inf. A node whose missing values go right reads the first
// copy (NaN <= threshold is false: right); one whose missing values go left
// reads the second (-inf <= every threshold, which is never NaN: left);
// present values are the same in both. So each step is one comparison.
//
// Node layout: 16 bytes, children of a node next to each other (right =
// left + 1) so a step adds the "goes right" bit. A leaf routes every value
// left onto itself (threshold +inf, reading the second copy), so lockstep
// walks may take extra steps without moving.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "tree/bins/binned_data.h"
#include "tree/decision_tree.h"

namespace vellox {

struct ThresholdNode {
  double threshold = 0.0;  // the row goes left iff block value <= threshold
  uint32_t slot = 0;       // value slot in the block row (see above)
  uint32_t left = 0;       // left child; right child is left + 1; a leaf points to itself
};
static_assert(sizeof(ThresholdNode) == 16);

// Category nodes, which only the heap walk reads (heap_walk.h): a
// categorical split on a column that new rows bin by their codes, of at most
// kMaxCategoryNodeCodes kept codes, copied when asked for. Its threshold is
// NaN (no threshold or byte walk takes a tree holding one), its slot is the
// column's (plus U when missing values go left, as for numeric nodes), and
// left_bins[node] holds the bins that go left as mask words (bit b of word
// b / 64).
inline constexpr size_t kMaxCategoryNodeCodes = 127;

struct ThresholdTree {
  std::vector<ThresholdNode> nodes;
  std::vector<double> values;  // per node: a leaf's value (0 for internal nodes)
  uint32_t depth = 0;          // longest root-to-leaf path
  std::vector<std::vector<uint64_t>> left_bins;  // per node; empty when no node is a category node
  bool empty() const { return nodes.empty(); }
  bool has_categories() const { return !left_bins.empty(); }
};

inline bool is_category_node(const ThresholdNode& nd) { return nd.threshold != nd.threshold; }

// Per column of the bins below `width`: 1 when category nodes can be copied
// for its splits: new rows bin it by their codes (`binned_as` set), and it
// keeps at most kMaxCategoryNodeCodes codes.
std::vector<uint8_t> category_usable_columns(const BinnedData& d, const std::vector<bool>& binned_as,
                                             uint64_t width);

// Columns a set of threshold trees reads, and where a block row keeps them.
struct ThresholdColumns {
  std::vector<uint32_t> columns;  // used columns, ascending; never empty
  std::vector<uint32_t> slot_of;  // per column below the width: its index in columns, or NO_FEATURE
  uint64_t slots() const { return 2 * columns.size(); }  // values per block row
};

// Per column of the bins: 1 when routing by threshold is exact for numeric
// splits on it (numeric column, non-empty edges without NaN in non-decreasing
// order), else 0. Columns at or beyond `width` are 0.
std::vector<uint8_t> threshold_usable_columns(const BinnedData& d, uint64_t width);

// The columns below `width` that the trees' nodes name (column 0 when none).
ThresholdColumns threshold_columns_of(std::span<const DecisionTree> trees, uint64_t width);

// Copy of a tree that gives the same leaves on a block row as the walk on the
// row's bins. Empty when the tree has any other node kind, leaf extras, a
// malformed shape, or a split on a column that is not usable or has no slot.
// Categorical splits on the columns `category_usable` flags (see
// category_usable_columns) are copied as category nodes (see above) instead
// of refusing the tree.
ThresholdTree compile_threshold_tree(const DecisionTree& t, const BinnedData& d,
                                     const std::vector<uint8_t>& usable,
                                     const ThresholdColumns& cols,
                                     const std::vector<uint8_t>& category_usable = {});

// Block rows of rows [r0, r1) of a row-major matrix of `width` columns into
// out ((r1 - r0) * cols.slots() values, row k at k * cols.slots()).
inline void fill_threshold_block(const ThresholdColumns& cols, const double* rows,
                                 uint64_t width, uint64_t r0, uint64_t r1, double* out) {
  const size_t u = cols.columns.size();
  const uint32_t* col = cols.columns.data();
  for (uint64_t r = r0; r < r1; ++r) {
    const double* src = rows + r * width;
    double* dst = out + (r - r0) * 2 * u;
    for (size_t j = 0; j < u; ++j) {
      const double v = src[col[j]];
      dst[j] = v;
      dst[u + j] = v != v ? -std::numeric_limits<double>::infinity() : v;
    }
  }
}

// One block row; returns the node index of the leaf it reaches.
inline uint32_t threshold_leaf(const ThresholdTree& t, const double* row) {
  const ThresholdNode* nodes = t.nodes.data();
  uint32_t v = 0;
  while (nodes[v].left != v) {
    const ThresholdNode& nd = nodes[v];
    v = nd.left + (row[nd.slot] <= nd.threshold ? 0u : 1u);
  }
  return v;
}

// One block row; returns the leaf's value.
inline double threshold_walk(const ThresholdTree& t, const double* row) {
  return t.values[threshold_leaf(t, row)];
}

inline constexpr size_t kThresholdGroup = 8;
inline constexpr uint32_t kThresholdLockstepMaxDepth = 12;

// Node indices of the leaves that kThresholdGroup block rows starting at
// `rows`, `stride` values apart, reach, into leaf[0 .. kThresholdGroup). Every
// leaf routes onto itself, so in lockstep all rows take `depth` steps.
inline void threshold_lockstep_leaves(const ThresholdTree& t, const double* rows, uint64_t stride,
                                      uint32_t* leaf) {
  const ThresholdNode* nodes = t.nodes.data();
  uint32_t v[kThresholdGroup] = {};
  for (uint32_t step = 0; step < t.depth; ++step) {
#pragma GCC unroll 8
    for (size_t k = 0; k < kThresholdGroup; ++k) {
      const ThresholdNode& nd = nodes[v[k]];
      v[k] = nd.left + (rows[k * stride + nd.slot] <= nd.threshold ? 0u : 1u);
    }
  }
  std::copy_n(v, kThresholdGroup, leaf);
}

// Block rows 0 .. n - 1 starting at `rows`, `stride` values apart
// (n <= kThresholdGroup); out[k] is row k's leaf value.
inline void threshold_walk_group(const ThresholdTree& t, const double* rows, uint64_t stride,
                                 size_t n, double* out) {
  if (n == kThresholdGroup && t.depth <= kThresholdLockstepMaxDepth) {
    uint32_t v[kThresholdGroup];
    threshold_lockstep_leaves(t, rows, stride, v);
    for (size_t k = 0; k < kThresholdGroup; ++k) out[k] = t.values[v[k]];
    return;
  }
  for (size_t k = 0; k < n; ++k) out[k] = threshold_walk(t, rows + k * stride);
}

// Node indices of the leaves that block rows 0 .. n - 1 reach (rows `stride`
// values apart, as threshold_walk_group reads them).
inline void threshold_leaf_nodes(const ThresholdTree& t, const double* rows, uint64_t stride,
                                 size_t n, uint32_t* out) {
  size_t k0 = 0;
  const bool lockstep = t.depth <= kThresholdLockstepMaxDepth;
  for (; lockstep && k0 + kThresholdGroup <= n; k0 += kThresholdGroup) {
    threshold_lockstep_leaves(t, rows + k0 * stride, stride, out + k0);
  }
  for (; k0 < n; ++k0) out[k0] = threshold_leaf(t, rows + k0 * stride);
}

}  // namespace vellox
