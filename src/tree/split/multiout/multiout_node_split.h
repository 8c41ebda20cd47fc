// Best split of one node of a multi-output tree: the node's direction and
// Newton score, a scan of every candidate feature (sequential or in parallel,
// with the same result), a held-out audit of the winner on two hashed halves
// of the node's rows, and the categorical-pair search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "tree/split/multiout/multiout_scan.h"
#include "tree/split/split_candidate.h"
#include "tree/split/split_search_cat_pair.h"

namespace vellox {

// Scan scratch of the parallel feature scans, one per worker thread, sized on
// first use for the tree's K and bin count and then reused for every node.
class MultiOutParallelScratch {
 public:
  MultiOutParallelScratch();
  ~MultiOutParallelScratch();
  MultiOutParallelScratch(const MultiOutParallelScratch&) = delete;
  MultiOutParallelScratch& operator=(const MultiOutParallelScratch&) = delete;

  // This thread's scratch, sized for (K, max_bins, full).
  MultiOutScanScratch& local(size_t K, size_t max_bins, bool full);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The feature scans go to the pool only from this many candidate features
// and this many feature-rows (features times node rows) on; scans from the
// node's histogram from this many slot-classes (its slots times K) on.
inline constexpr size_t kMultiOutParallelMinFeatures = 4;
inline constexpr uint64_t kMultiOutParallelMinFeatureRows = 100000;
inline constexpr uint64_t kMultiOutParallelMinSlotClasses = 16384;

// Node rows from which a winner is audited, and the smallest audit half.
inline constexpr size_t kMultiOutAuditMinRows = 96;
inline constexpr size_t kMultiOutAuditMinHalf = 24;

// Best split of the node with rows `rows` and class sums node_g, node_h.
// Full mode (K >= 3, coupled, p of at least n*K entries) scores with the full
// softmax Hessian, in sequential and parallel dispatch alike, so the dispatch
// never changes the result. `scratch` serves the sequential scans (sized by
// MultiOutScanScratch::size_for for the largest bin count; a full-mode node
// adds the probability buffers it lacks); `parallel`, when given, serves the
// parallel ones across nodes.
// audit_seed is the scan's noise seed and the audit's hash seed. Gain -inf
// means no split.
SplitCandidate multiout_node_split(const MultiOutData& data, const MultiOutSettings& settings,
                                   std::span<const uint32_t> rows, std::span<const uint64_t> features,
                                   std::span<const double> node_g, std::span<const double> node_h,
                                   MultiOutScanScratch& scratch, uint64_t audit_seed, bool coupled,
                                   const JitCatPairConfig& pair_config, uint64_t depth,
                                   MultiOutParallelScratch* parallel = nullptr, const MultiOutNodeSums& sums = {});

// Whether the audit puts `row` into half B (otherwise half A), by a hash of
// (audit_seed, depth, row).
bool multiout_audit_in_half_b(uint64_t audit_seed, uint64_t depth, uint32_t row);

// Zeroes out_G and out_H (K entries each) and adds the class gradients and
// hessians of the rows of `rows` that the candidate sends left, in list order.
void multiout_left_side_sums(const SplitCandidate& candidate, const MultiOutData& data,
                             std::span<const uint32_t> rows, std::span<double> out_G, std::span<double> out_H);

// Out-of-sample second-order loss reduction of `candidate`: leaf values fitted
// on fit_rows (no floor on the denominators), loss summed on eval_rows with
// loss(v; G, H) = sum_k G v + 0.5 H v^2. -inf when a fitted side has less
// hessian than min_child_weight or a fitted value is not finite.
double multiout_heldout_split_gain(const MultiOutData& data, double lambda, double min_child_weight,
                                   std::span<const uint32_t> fit_rows, std::span<const uint32_t> eval_rows,
                                   std::span<const double> fit_G, std::span<const double> fit_H,
                                   std::span<const double> eval_G, std::span<const double> eval_H,
                                   const SplitCandidate& candidate);

}  // namespace vellox
