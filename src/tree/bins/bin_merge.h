// Supervised bin merging: coarsens a finely binned numeric feature by merging
// runs of adjacent bins so that the merged bins best separate a target signal
// (an exact dynamic programme over contiguous segmentations).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tree/bins/binned_data.h"

namespace vellox {

struct BinMerge {
  std::vector<double> edges;       // merged edges: a subset of the old edges, keeps the last
  std::vector<uint16_t> bin_map;   // old bin -> merged bin, non-decreasing, one per old edge
};

// Merges feature f into at most max_bins bins. targets is row-major
// n_rows x n_targets; lambda is added to a segment's row count and mu is the
// penalty per row. Nothing when the feature is categorical, has fewer than 8
// edges, already has at most max_bins bins, when edges^2 * max_bins exceeds
// 80,000,000, or when no segmentation scores finitely.
std::optional<BinMerge> supervised_merge_bins(const BinnedData& data, uint64_t f,
                                              uint64_t max_bins, uint64_t n_rows,
                                              uint64_t n_targets, std::span<const double> targets,
                                              double lambda, double mu);

// supervised_merge_bins for every feature, one task per feature; results in
// feature order.
std::vector<std::optional<BinMerge>> supervised_merge_bins_par_loop(
    const BinnedData& data, uint64_t max_bins, uint64_t n_rows, uint64_t n_targets,
    std::span<const double> targets, double lambda, double mu);

// Applies the merges (one entry per feature, nothing = keep): every bin b of a
// merged feature that is not missing and below the map's length becomes
// bin_map[b] in bin_indices and in the sparse bin values, and the feature's
// edges become the merged edges. Empties the row-major cache.
void apply_bin_merges(BinnedData& data, const std::vector<std::optional<BinMerge>>& merges);

}  // namespace vellox
