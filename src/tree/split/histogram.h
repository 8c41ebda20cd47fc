// Per-node gradient/hessian histograms, the per-tree buffer pool and the
// sibling rule (sibling = parent - child).
//
// Summation orders are part of the contract, so results are bitwise the same
// for any thread count:
//  - every bin sum is 0 + the rows' values added one by one in row-list order
//    (per-feature and small row-major builds);
//  - row-major builds of 16,384 rows or more sum chunks of 8,192 rows each from
//    0, then add the chunk sums into the zeroed output in chunk order;
//  - sparse walks add in the order of the feature's non-missing list and derive
//    the missing sums as node sum - non-missing sum.
// Layout and vectorisation never change these orders: gradient/hessian pairs
// are accumulated as one 16-byte lane pair (two independent sums), and several
// features share one pass over the rows (independent accumulators).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tree/bins/binned_data.h"

namespace vellox {

struct GradHessSum {
  double grad = 0.0;
  double hess = 0.0;
};

// A node's rows together with the per-row gradients and hessians they index.
struct NodeRows {
  std::span<const double> g;
  std::span<const double> h;
  std::span<const uint32_t> rows;
};

// Histograms of one node for a list of features. Slice k (entries
// [k * stride, k * stride + stride)) belongs to the k-th feature of the list the
// buffer was built for, not to feature index k. Only the first bin-count
// entries of a slice are defined after a build.
struct NodeHistogram {
  std::vector<double> grad_sums;     // n_features * stride
  std::vector<double> hess_sums;     // n_features * stride
  std::vector<double> missing_grad;  // n_features: sums over rows with MISSING_BIN
  std::vector<double> missing_hess;  // n_features
  uint64_t stride = 0;
  uint64_t n_features = 0;
};

// Free buffers of one shape, used as a stack. One pool per grown tree.
struct HistogramPool {
  std::vector<NodeHistogram> buffers;
  uint64_t n_features = 0;
  uint64_t stride = 0;
};

// Bins of a feature: its edges, plus one for a categorical feature (the bin of
// codes outside the kept ones).
uint64_t feature_bin_count(const BinnedData& data, uint64_t feature);
// False only for a feature that feature_has_missing marks as complete (an
// index outside it counts as having missing values).
bool feature_may_have_missing(const BinnedData& data, uint64_t feature);

// A buffer of the pool's shape. A reused buffer is resized without clearing:
// kept entries keep their old values, grown entries are 0.
NodeHistogram take_histogram_buffer(HistogramPool& pool);
// Pools the buffer when its shape is the pool's, frees it otherwise.
void release_histogram_buffer(HistogramPool& pool, NodeHistogram&& buffer);

// (sum g[r], sum h[r]) over rows: four interleaved partial sums per quantity
// combined as (s0 + s1) + (s2 + s3), then the last one to three rows in order.
GradHessSum sum_grad_hess(std::span<const double> g, std::span<const double> h,
                          std::span<const uint32_t> rows);

// Adds g[r], h[r] to grad_out/hess_out at column[r] for every row in list order.
// The column must hold no MISSING_BIN for these rows.
void feature_histogram(std::span<const uint16_t> column, std::span<const double> g,
                       std::span<const double> h, std::span<const uint32_t> rows,
                       std::span<double> grad_out, std::span<double> hess_out);
// As feature_histogram; rows with MISSING_BIN add onto missing instead.
void feature_histogram_with_missing(std::span<const uint16_t> column, std::span<const double> g,
                                    std::span<const double> h, std::span<const uint32_t> rows,
                                    std::span<double> grad_out, std::span<double> hess_out,
                                    GradHessSum& missing);

// One feature's histogram of one node into grad_out/hess_out (their first
// bin-count entries are overwritten); returns the missing sums. `node` is the
// node's (G, H), used only by the sparse walk. `mask` (N bytes, 1 = node row)
// may be empty; `all_rows` claims that rows is exactly 0, 1, ..., N - 1.
GradHessSum node_feature_histogram(uint64_t feature, const BinnedData& data, const NodeRows& node_rows,
                                   GradHessSum node, std::span<const uint8_t> mask, bool all_rows,
                                   std::span<double> grad_out, std::span<double> hess_out);

// Fills slices 0 .. features.size() - 1 of `out` (and their missing sums) for
// the node's rows. Any row list is allowed, including one with repeats (each
// occurrence counts). Runs its chunks or features on the caller's worker pool.
void build_node_histograms(const BinnedData& data, const NodeRows& node_rows,
                           std::span<const uint64_t> features, NodeHistogram& out);

// out = parent - child over the whole length of the parent's four vectors.
void subtract_histograms(const NodeHistogram& parent, const NodeHistogram& child, NodeHistogram& out);

// The VELLOX_SPARSE_BLOCKS switch: read from the environment once per process.
bool sparse_blocks_enabled();
// How a value of VELLOX_SPARSE_BLOCKS reads (nullptr = unset): off for unset,
// "0", and "false" in any case; on for anything else.
bool sparse_blocks_value_enables(const char* value);

}  // namespace vellox
