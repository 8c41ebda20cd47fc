// Extra-trees split search: instead of scanning every threshold, up to three
// hashed cuts per numeric feature and up to three hashed prefix lengths of the
// category order per categorical feature are scored, and the best draw over
// all features is returned.
//
// Every draw is a hash of the node seed, the feature's position in the
// candidate list (skipped features keep their positions) and the draw number,
// so a node's split depends on nothing but its inputs. The score is the plain
// gain with the split pessimism and the missing penalty only: no L1
// threshold, gain penalty, contrast penalty, category audit or noise, and no
// audit. The left sums of the result stay NaN.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tree/bins/binned_data.h"
#include "tree/split/histogram.h"
#include "tree/split/split_candidate.h"
#include "tree/split/split_scan.h"

namespace vellox {

// Working memory of the search, kept by a grower from node to node so that a
// node allocates nothing but its category lists once the buffers are grown.
// Every entry is written before it is read.
struct ExtraTreesScratch {
  std::vector<double> grad_hess;  // the node's (g, h) pairs in row-list order
  std::vector<double> bin_sums;   // interleaved per-bin sums of every candidate feature
  std::vector<uint64_t> bin_counts, offsets;  // per feature: its bins and where its sums start
};

// The draw hashes (wrapping u64): the numeric cut index before the modulo by
// the cut count, and the categorical prefix length before the modulo by
// |categories| - 1.
uint64_t extra_numeric_draw(uint64_t node_seed, uint64_t position, uint64_t draw);
uint64_t extra_categorical_draw(uint64_t node_seed, uint64_t position, uint64_t draw);

// The search in two steps: the per-bin sums of every listed feature over the
// node's rows, which read no seed (so a grower may compute them for a node
// whose id is not known yet), then the draws from those sums.
void extra_trees_bin_sums(const BinnedData& data, const NodeRows& node_rows, std::span<const uint64_t> features,
                          ExtraTreesScratch& scratch);
SplitCandidate extra_trees_draws(const BinnedData& data, GradHessSum node, const SplitScanParams& params,
                                 std::span<const uint64_t> features, uint64_t node_seed,
                                 std::span<const int8_t> monotone, const ExtraTreesScratch& scratch);

// Best draw over `features` for the node's rows (sums `node`, missing rows
// included). Reads lambda, gamma and min_child_weight of `params` (the other
// fields do not apply). `node_seed` is the grower's seed + depth + node id.
// With four or more features on a large node the features' sums are built in
// parallel; the result is the sequential one.
SplitCandidate extra_trees_split_search(const BinnedData& data, const NodeRows& node_rows, GradHessSum node,
                                        const SplitScanParams& params, std::span<const uint64_t> features,
                                        uint64_t node_seed, std::span<const int8_t> monotone,
                                        ExtraTreesScratch& scratch);

}  // namespace vellox
