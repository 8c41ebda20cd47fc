// Flat copies of plain trees (numeric and categorical nodes, no leaf extras)
// for the hottest prediction loops: one 32-byte record per node, categorical
// masks in one pool, every index checked once when the copy is made so the
// walks below need no checks and always end.
//
// Leaves loop to themselves (left = right = own index), so a walk may take
// more steps than a leaf's depth without moving: trees of small depth are
// walked for a group of rows in lockstep, `depth` steps each (branch-free for
// numeric-only trees), which lets the independent rows overlap in the
// pipeline.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "tree/bins/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/walk/virtual_features.h"

namespace vellox {

struct PlainNode {
  double payload = 0.0;     // leaf: its value; internal node of a raw copy: the edge compared
  uint32_t feature = 0;     // split feature (0 for a leaf, never read by a moving walk)
  // Children, left then right, after their parent; a leaf points to itself.
  // Indexed by the "goes right" bit so that a step selects instead of branching.
  uint32_t child[2] = {0, 0};
  // Numeric test key: the threshold bin plus missing_left. A node whose
  // missing values go left compares bin + 1, which wraps a missing bin
  // (0xFFFF) to 0; see numeric_goes_left.
  uint16_t bin = 0;
  uint8_t missing_left = 1;
  uint8_t categorical = 0;
  uint32_t mask_begin = 0;  // categorical mask: masks[mask_begin .. mask_begin + mask_words)
  uint32_t mask_words = 0;
};
static_assert(sizeof(PlainNode) == 32);

struct PlainTree {
  std::vector<PlainNode> nodes;
  std::vector<uint64_t> masks;
  uint32_t depth = 0;         // longest root-to-leaf path
  bool numeric_only = true;   // no categorical node
  bool direct = true;         // raw copy: every split feature is a plain column inside the row
  bool stepped = true;        // raw copy: every split feature is such a column or a synthesised one
  bool empty() const { return nodes.empty(); }
};

// Copy of a plain tree for walks on bins with `n_features` columns. Returns an
// empty tree when the tree holds another node kind, a feature outside the
// bins or a malformed child (the checked walkers then take it, and fault where
// a row reaches the bad node).
PlainTree compile_plain_tree(const DecisionTree& t, uint64_t n_features);

// As compile_plain_tree, with every leaf's payload its own node index
// (exact in a double) instead of its value: a walk then finds the row's leaf.
PlainTree compile_plain_leaf_index_tree(const DecisionTree& t, uint64_t n_features);

// Copy of a tree with numeric splits only for walks on raw rows of `width`
// values: each internal node's payload is the training edge of its split bin
// (+inf beyond the edges, so every present value goes left). Empty under the
// same conditions, or when a split feature has no stored edge vector.
PlainTree compile_raw_plain_tree(const DecisionTree& t, const BinnedData& d, uint64_t width);

// ---- Walks -----------------------------------------------------------------

inline constexpr size_t kPlainGroup = 8;
// Lockstep walks only pay off while the deepest leaf is near the typical one.
inline constexpr uint32_t kLockstepMaxDepth = 12;

// Numeric test without branches. With threshold t <= 0xFFFE and m the node's
// missing_left (0 or 1), the stored key is t + m and the test is
// u16(b + m) <= t + m: a present bin goes left exactly when b <= t, and a
// missing bin (0xFFFF) becomes 0 (always left) when m = 1 and stays above
// every key (always right) when m = 0.
inline bool numeric_goes_left(const PlainNode& nd, uint16_t b) {
  return static_cast<uint16_t>(b + nd.missing_left) <= nd.bin;
}

inline bool plain_goes_left(const PlainTree& t, const PlainNode& nd, uint16_t b) {
  if (!nd.categorical) return numeric_goes_left(nd, b);
  if (b == MISSING_BIN) return nd.missing_left;
  const uint32_t w = b >> 6;
  return w < nd.mask_words && ((t.masks[nd.mask_begin + w] >> (b & 63)) & 1u);
}

// Raw test: NaN compares false, so it goes left exactly when missing goes left.
inline bool raw_goes_left(const PlainNode& nd, double value) {
  return (value <= nd.payload) | ((value != value) & (nd.missing_left != 0));
}

inline bool is_leaf(const PlainNode& nd, uint32_t v) { return nd.child[0] == v; }
inline uint32_t step_node(const PlainNode& nd, bool left) {
  return nd.child[static_cast<unsigned>(!left)];
}

// One row; bin_of(f) reads feature f of the row.
template <class BinOf>
inline double plain_walk(const PlainTree& t, BinOf&& bin_of) {
  const PlainNode* nodes = t.nodes.data();
  uint32_t v = 0;
  while (!is_leaf(nodes[v], v)) {
    const PlainNode& nd = nodes[v];
    v = step_node(nd, plain_goes_left(t, nd, bin_of(nd.feature)));
  }
  return nodes[v].payload;
}

// Rows 0 .. n - 1 of a group (n <= kPlainGroup); bin_of(k, f) reads feature f
// of the group's row k.
template <class BinOf>
inline void plain_walk_group(const PlainTree& t, size_t n, double* out, BinOf&& bin_of) {
  const PlainNode* nodes = t.nodes.data();
  if (t.numeric_only && t.depth <= kLockstepMaxDepth && n == kPlainGroup) {
    uint32_t v[kPlainGroup] = {};
    for (uint32_t step = 0; step < t.depth; ++step) {
#pragma GCC unroll 8
      for (size_t k = 0; k < kPlainGroup; ++k) {
        const PlainNode& nd = nodes[v[k]];
        v[k] = step_node(nd, numeric_goes_left(nd, bin_of(k, nd.feature)));
      }
    }
    for (size_t k = 0; k < kPlainGroup; ++k) out[k] = nodes[v[k]].payload;
    return;
  }
  if (t.depth <= kLockstepMaxDepth && n == kPlainGroup) {
    // Categorical nodes too: the test branches on the node kind, but the
    // group's rows still walk side by side.
    uint32_t v[kPlainGroup] = {};
    for (uint32_t step = 0; step < t.depth; ++step) {
#pragma GCC unroll 8
      for (size_t k = 0; k < kPlainGroup; ++k) {
        const PlainNode& nd = nodes[v[k]];
        v[k] = step_node(nd, plain_goes_left(t, nd, bin_of(k, nd.feature)));
      }
    }
    for (size_t k = 0; k < kPlainGroup; ++k) out[k] = nodes[v[k]].payload;
    return;
  }
  for (size_t k = 0; k < n; ++k) {
    out[k] = plain_walk(t, [&](uint32_t f) { return bin_of(k, f); });
  }
}

// Value of feature f of a raw row: a synthesised column (non-finite as NaN),
// x[f], or NaN.
inline double plain_raw_value(const BinnedData& d, std::span<const double> x, uint64_t f) {
  if (f >= d.virtual_first_id) {
    const uint64_t k = f - d.virtual_first_id;
    return k < d.virtual_defs.size() ? virtual_split_value(d.virtual_defs[k], x)
                                     : std::numeric_limits<double>::quiet_NaN();
  }
  return f < x.size() ? x[f] : std::numeric_limits<double>::quiet_NaN();
}

// Row-major bins: `row` points at the row's first bin.
inline double plain_walk_rowbins(const PlainTree& t, const uint16_t* row) {
  return plain_walk(t, [&](uint32_t f) { return row[f]; });
}

// Feature-major bins: feature f of the row at bins[f * stride + row].
inline double plain_walk_bins(const PlainTree& t, const uint16_t* bins, uint64_t stride,
                              uint64_t row) {
  return plain_walk(t, [&](uint32_t f) { return bins[f * stride + row]; });
}

// Raw row (a copy made for the row's width); synthesised features are
// evaluated from the row.
inline double plain_walk_raw(const PlainTree& t, const BinnedData& d, std::span<const double> x) {
  const PlainNode* nodes = t.nodes.data();
  uint32_t v = 0;
  while (!is_leaf(nodes[v], v)) {
    const PlainNode& nd = nodes[v];
    v = step_node(nd, raw_goes_left(nd, plain_raw_value(d, x, nd.feature)));
  }
  return nodes[v].payload;
}

// Rows r .. r + n - 1 of a row-major raw matrix of the given width.
inline void plain_walk_raw_group(const PlainTree& t, const BinnedData& d, const double* rows,
                                 uint64_t width, uint64_t r, size_t n, double* out) {
  const PlainNode* nodes = t.nodes.data();
  if (t.direct && t.depth <= kLockstepMaxDepth && n == kPlainGroup) {
    const double* base = rows + r * width;
    uint32_t v[kPlainGroup] = {};
    for (uint32_t step = 0; step < t.depth; ++step) {
#pragma GCC unroll 8
      for (size_t k = 0; k < kPlainGroup; ++k) {
        const PlainNode& nd = nodes[v[k]];
        v[k] = step_node(nd, raw_goes_left(nd, base[k * width + nd.feature]));
      }
    }
    for (size_t k = 0; k < kPlainGroup; ++k) out[k] = nodes[v[k]].payload;
    return;
  }
  if (t.stepped && t.depth <= kLockstepMaxDepth && n == kPlainGroup) {
    // The same lockstep walk with synthesised features evaluated from the
    // row; a row's path and value are those of plain_walk_raw.
    const double* base = rows + r * width;
    uint32_t v[kPlainGroup] = {};
    for (uint32_t step = 0; step < t.depth; ++step) {
      for (size_t k = 0; k < kPlainGroup; ++k) {
        const PlainNode& nd = nodes[v[k]];
        const double* row = base + k * width;
        const double value =
            nd.feature < d.virtual_first_id
                ? row[nd.feature]
                : virtual_split_value(d.virtual_defs[nd.feature - d.virtual_first_id],
                                       std::span<const double>(row, width));
        v[k] = step_node(nd, raw_goes_left(nd, value));
      }
    }
    for (size_t k = 0; k < kPlainGroup; ++k) out[k] = nodes[v[k]].payload;
    return;
  }
  for (size_t k = 0; k < n; ++k) {
    out[k] = plain_walk_raw(t, d, std::span<const double>(rows + (r + k) * width, width));
  }
}

}  // namespace vellox
