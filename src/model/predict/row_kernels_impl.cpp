/*
 * Adds one tree's output, times a multiplier, into a strided accumulator for a range of rows,
 * using the walk kind the caller picked. accumulate walks one row at a time and passes each row's
 * current accumulator entry to the walk, so scored walks see the running score. accumulate_groups
 * walks kPlainGroup rows at a time into a local buffer and then adds them. For the Thresholds
 * walk, prepare_block fills per-block value, byte-code and heap-code buffers. add_tree uses the
 * caller's block when it covers the rows, and otherwise prepares its own blocks of block_rows(c)
 * rows.
 */
#include "model/predict/row_kernels_impl.h"

#include <algorithm>

#include "tree/plain_tree.h"
#include "tree/walk/byte_walk.h"
#include "tree/walk/heap_walk.h"
#include "tree/walk/walk_binned_thresholds.h"
#include "tree/walk/walk_binned.h"
#include "tree/walk/walk_raw.h"

namespace vellox::kernel_detail {

namespace {

// Row r's entry is acc[(r - r0) * stride], so acc must point at row r0's entry. The walk reads
// that entry before it is updated.
template <class Out>
inline void accumulate(uint64_t r0, uint64_t r1, double* acc, size_t stride, double mult,
                       Out&& out) {
  for (uint64_t r = r0; r < r1; ++r) {
    double& a = acc[(r - r0) * stride];
    a = a + out(r, a) * mult;
  }
}

// The same for a flat tree walked a group of rows at a time; group(r, n, out)
// fills the outputs of rows r .. r + n - 1.
template <class Group>
inline void accumulate_groups(uint64_t r0, uint64_t r1, double* acc, size_t stride, double mult,
                              Group&& group) {
  double out[kPlainGroup];
  for (uint64_t r = r0; r < r1; r += kPlainGroup) {
    // The last group is shorter when r1 - r0 is not a multiple of kPlainGroup, and only its first
    // n outputs are added.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kPlainGroup, r1 - r));
    group(r, n, out);
    for (size_t k = 0; k < n; ++k) {
      double& a = acc[(r - r0 + k) * stride];
      a = a + out[k] * mult;
    }
  }
}

}  // namespace

// Each part is filled only when its context flag asks for it. A part left out keeps a null pointer
// and a zero stride.
BlockRows prepare_block(const PredictContext& c, uint64_t r0, uint64_t r1, BlockBuffers& buf) {
  const uint64_t slots = c.threshold_cols.slots();
  BlockRows b{nullptr, r0, r1, slots, nullptr, 0, nullptr, 0};
  if (c.value_block_needed) {
    // One row of `slots` doubles per block row, so row r starts at (r - r0) * slots, which matches
    // b.stride.
    buf.values.resize((r1 - r0) * slots);
    fill_threshold_block(c.threshold_cols, c.rows.data(), c.width, r0, r1, buf.values.data());
    b.values = buf.values.data();
  }
  if (c.byte_block_needed) {
    b.code_stride = byte_block_stride(r1 - r0);
    // Codes past the block's rows are read by the vector walks and ignored.
    const uint64_t size = slots * b.code_stride;
    // The buffer only grows. A smaller later block leaves older bytes past its rows, and the walks
    // read those and ignore them. Newly added bytes start at 0.
    if (buf.codes.size() < size) buf.codes.resize(size, 0);
    fill_byte_block(c.byte_cols, c.threshold_cols, c.rows.data(), c.width, r0, r1, b.code_stride,
                    buf.codes.data());
    b.codes = buf.codes.data();
  }
  if (c.heap_block_needed) {
    b.heap_stride = heap_block_stride(r1 - r0);
    // Codes past the block's rows are read by the vector walk and ignored.
    const uint64_t size = heap_block_bytes(c.heap.cols.column.size(), b.heap_stride);
    if (buf.heap_codes.size() < size) buf.heap_codes.resize(size, 0);
    fill_heap_block(c.heap.cols, c.threshold_cols, c.rows.data(), c.width, r0, r1, b.heap_stride,
                    buf.heap_codes.data());
    b.heap_codes = buf.heap_codes.data();
  }
  return b;
}

// The plain form is used only when plain_trees has a non-empty entry for tree i. Otherwise each
// case falls back to its per-row function on the DecisionTree. n is the column length of the
// feature-major column_bins.
void add_tree(const PredictContext& c, uint64_t i, Walk w, double mult, uint64_t r0, uint64_t r1,
              double* acc, size_t stride, const BlockRows* block) {
  const DecisionTree& t = c.trees[i];
  const BinnedData& d = *c.binned;
  const PlainTree* plain = i < c.plain_trees.size() && !c.plain_trees[i].empty()
                               ? &c.plain_trees[i]
                               : nullptr;
  const uint64_t n = c.n_rows;
  const uint64_t width = c.width;
  switch (w) {
    case Walk::Skip:
      return;
    case Walk::RowBinsPlain:
      if (plain) {
        const uint16_t* bins = c.row_bins.data();
        accumulate_groups(r0, r1, acc, stride, mult, [&](uint64_t r, size_t k, double* out) {
          // row_bins is row-major, so feature f of the group's j-th row is first[j * width + f].
          const uint16_t* first = bins + r * width;
          plain_walk_group(*plain, k, out,
                           [&](size_t j, uint32_t f) { return first[j * width + f]; });
        });
      } else {
        accumulate(r0, r1, acc, stride, mult, [&](uint64_t r, double) {
          return predict_value_rowbins_plain(t, c.row_bins, width, r);
        });
      }
      return;
    case Walk::RowBins:
      accumulate(r0, r1, acc, stride, mult, [&](uint64_t r, double) {
        return predict_value_rowbins(t, c.row_bins, width, r);
      });
      return;
    case Walk::BinsScored:
      // The scored walk gets the row's accumulated value so far as `score`.
      accumulate(r0, r1, acc, stride, mult, [&](uint64_t r, double score) {
        return predict_value_bins_scored(t, c.column_bins, n, r, c.lookup_keys, score);
      });
      return;
    case Walk::BinsPlain:
      if (plain) {
        const uint16_t* bins = c.column_bins.data();
        accumulate_groups(r0, r1, acc, stride, mult, [&](uint64_t r, size_t k, double* out) {
          // column_bins is feature-major, so feature f of row r + j sits at f * n + r + j.
          plain_walk_group(*plain, k, out,
                           [&](size_t j, uint32_t f) { return bins[f * n + r + j]; });
        });
      } else {
        accumulate(r0, r1, acc, stride, mult, [&](uint64_t r, double) {
          return predict_value_bins_plain(t, c.column_bins, n, r);
        });
      }
      return;
    case Walk::Bins:
      accumulate(r0, r1, acc, stride, mult, [&](uint64_t r, double) {
        return predict_value_bins(t, c.column_bins, n, r, c.lookup_keys);
      });
      return;
    case Walk::RawScored:
      accumulate(r0, r1, acc, stride, mult, [&](uint64_t r, double score) {
        return predict_raw_scored(t, d, c.row(r), score);
      });
      return;
    case Walk::Soft:
      accumulate(r0, r1, acc, stride, mult, [&](uint64_t r, double) {
        return predict_soft(t, d, c.row(r), c.soft_scales, c.soft_bandwidth);
      });
      return;
    case Walk::RawPlain:
    case Walk::Raw:
      // On a tree of numeric splits without leaf extras the general raw walk
      // and the plain one reach the same leaf and return its value.
      if (plain) {
        const double* rows = c.rows.data();
        accumulate_groups(r0, r1, acc, stride, mult, [&](uint64_t r, size_t k, double* out) {
          plain_walk_raw_group(*plain, d, rows, width, r, k, out);
        });
      } else if (w == Walk::RawPlain) {
        accumulate(r0, r1, acc, stride, mult,
                   [&](uint64_t r, double) { return predict_raw_plain(t, d, c.row(r)); });
      } else {
        accumulate(r0, r1, acc, stride, mult,
                   [&](uint64_t r, double) { return predict_raw(t, d, c.row(r)); });
      }
      return;
    case Walk::Thresholds: {
      // accumulate_groups has a kPlainGroup-entry buffer, so the threshold and byte group walks
      // must use groups of that same size.
      static_assert(kThresholdGroup == kPlainGroup && kByteGroup == kPlainGroup);
      const ThresholdTree& tt = c.threshold_trees[i];
      const ByteTree* bt = i < c.byte_trees.size() && !c.byte_trees[i].empty() ? &c.byte_trees[i]
                                                                               : nullptr;
      // -1 means tree i has no heap form.
      const int32_t heap = i < c.heap.index.size() ? c.heap.index[i] : -1;
      // Adds rows [s0, s1) of block b. Codes and values are offset from the block's first row
      // b.r0, while acc is offset from this call's first row r0.
      const auto walk = [&](const BlockRows& b, uint64_t s0, uint64_t s1) {
        // The heap form takes precedence over the byte and threshold forms.
        if (heap >= 0) {
          heap_add_rows(c.heap.trees[static_cast<size_t>(heap)], c.heap.tables.data(),
                        b.heap_codes + (s0 - b.r0), b.heap_stride, static_cast<size_t>(s1 - s0),
                        mult, acc + (s0 - r0) * stride, stride);
          return;
        }
        // The vector walk reads whole vectors of codes: only from a block's start.
        if (bt != nullptr && bt->symmetric && s0 == b.r0) {
          // Leaves are found 256 rows at a time into a fixed stack buffer. For example, 600 rows
          // go as pieces of 256, 256 and 88.
          constexpr uint64_t kPiece = 256;
          uint8_t leaf[kPiece];
          const double* values = bt->leaf_values.data();
          for (uint64_t p0 = s0; p0 < s1; p0 += kPiece) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, s1 - p0));
            symmetric_leaves(*bt, b.codes + (p0 - b.r0), b.code_stride, n, leaf);
            double* a = acc + (p0 - r0) * stride;
            // Contiguous entries go to add_leaf_values; other strides are added one by one.
            if (stride == 1) {
              add_leaf_values(values, leaf, n, mult, a);
            } else {
              for (size_t k = 0; k < n; ++k) a[k * stride] = a[k * stride] + values[leaf[k]] * mult;
            }
          }
        } else if (bt != nullptr) {
          // This is the group byte walk for a non-symmetric byte tree, or for a symmetric one when
          // s0 is not the block's first row.
          accumulate_groups(s0, s1, acc + (s0 - r0) * stride, stride, mult,
                            [&](uint64_t r, size_t k, double* out) {
                              byte_walk_group(*bt, b.codes + (r - b.r0), b.code_stride, k, out);
                            });
        } else {
          accumulate_groups(s0, s1, acc + (s0 - r0) * stride, stride, mult,
                            [&](uint64_t r, size_t k, double* out) {
                              threshold_walk_group(tt, b.values + (r - b.r0) * b.stride, b.stride,
                                                   k, out);
                            });
        }
      };
      // The caller's block is used only when it covers all of [r0, r1).
      if (block != nullptr && block->r0 <= r0 && r1 <= block->r1) {
        walk(*block, r0, r1);
        return;
      }
      // These buffers exist only for this call. Each block has block_rows(c) rows, so r0 = 0, r1 =
      // 70 with values gives blocks [0, 32), [32, 64) and [64, 70).
      BlockBuffers buf;
      for (uint64_t s0 = r0; s0 < r1; s0 += block_rows(c)) {
        const uint64_t s1 = std::min<uint64_t>(r1, s0 + block_rows(c));
        walk(prepare_block(c, s0, s1, buf), s0, s1);
      }
      return;
    }
    // The pruned walk also receives the context's tau.
    case Walk::RawPruned:
      accumulate(r0, r1, acc, stride, mult,
                 [&](uint64_t r, double) { return predict_raw_pruned(t, d, c.row(r), c.tau); });
      return;
  }
}

}  // namespace vellox::kernel_detail
