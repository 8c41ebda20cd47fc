// The per-tree accumulation shared by the single-output and class-wise
// kernels. A kernel walks a block of rows tree by tree: for each tree the walk
// is chosen once, then every row of the block adds its output. Each row still
// sums its trees in tree order, so a block of one row and a block of many
// give bitwise the same result.
#pragma once

#include <cstdint>
#include <vector>

#include "model/predict/predict_context.h"

namespace vellox::kernel_detail {

enum class Walk : uint8_t {
  Skip,
  RowBinsPlain,
  RowBins,
  BinsScored,
  BinsPlain,
  Bins,
  RawScored,
  Soft,
  RawPlain,
  Raw,
  RawPruned,
  Thresholds,
};

inline bool flag(const std::vector<uint8_t>& v, uint64_t i) { return i < v.size() && v[i] != 0; }

// Weight of tree i when weights apply: its dart weight, 1.0 beyond the list.
inline double tree_weight(const PredictContext& c, uint64_t i) {
  return c.use_tree_weights && i < c.dart_tree_weights.size() ? c.dart_tree_weights[i] : 1.0;
}

// Pruned walk is taken when tau is not at most 0 (NaN included) and the tree
// keeps hessian sums.
inline bool use_pruned(const PredictContext& c, uint64_t i) {
  return !(c.tau <= 0.0) && !c.trees[i].node_h_sum.empty();
}

// Rows [r0, r1) prepared for the threshold walks (fill_threshold_block):
// row r at values + (r - r0) * stride; and for the byte walks
// (fill_byte_block): row r's codes from codes + (r - r0), slots code_stride
// apart; and for the heap walks. A part is absent when no walked tree reads it.
struct BlockRows {
  const double* values = nullptr;
  uint64_t r0 = 0;
  uint64_t r1 = 0;
  uint64_t stride = 0;
  const uint8_t* codes = nullptr;
  uint64_t code_stride = 0;
  const uint8_t* heap_codes = nullptr;  // fill_heap_block: row r's codes from heap_codes + (r - r0)
  uint64_t heap_stride = 0;
};

// Storage behind BlockRows, reused from block to block.
struct BlockBuffers {
  std::vector<double> values;
  std::vector<uint8_t> codes;
  std::vector<uint8_t> heap_codes;
};

// Rows a row loop prepares at a time for the threshold walks: their block
// rows stay in the first-level cache while every tree walks them.
inline constexpr uint64_t kThresholdBlockRows = 32;
// Rows at a time when every walked tree reads byte codes only: a heap walk
// pass decides every node for 512 rows at once.
inline constexpr uint64_t kByteBlockRows = 512;

inline uint64_t block_rows(const PredictContext& c) {
  return c.value_block_needed ? kThresholdBlockRows : kByteBlockRows;
}

// Prepares rows [r0, r1) of a Thresholds-form context in buf.
BlockRows prepare_block(const PredictContext& c, uint64_t r0, uint64_t r1, BlockBuffers& buf);

// acc[k * stride] += out(row r0 + k) * mult for the rows [r0, r1) and tree i;
// a scored walk sees acc's current entry as the running score. A threshold
// walk reads `block` when it covers the rows, else prepares its own.
void add_tree(const PredictContext& c, uint64_t i, Walk w, double mult, uint64_t r0, uint64_t r1,
              double* acc, size_t stride, const BlockRows* block = nullptr);

}  // namespace vellox::kernel_detail
