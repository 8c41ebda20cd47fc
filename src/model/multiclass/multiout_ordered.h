// Ordered multi-output boosting: the training rows are dealt into B buckets
// (generator seed + 9001); the structures grown for bucket b see only the
// other buckets' rows, and a row's class probabilities come from a score
// track that only the structures of its own bucket moved. The model keeps
// every structure's K copies, each weighted by 1/B at prediction.
//
// Track b is a boosted model of its own, fitted to the rows outside bucket
// b: each copy that joins it takes its leaf values from the gradients at
// track b on the structure's rows, so the track only ever adds steps
// toward its own residuals. The probabilities of the rows' own buckets (out
// of sample for every row) choose the structures' splits.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/model_record.h"
#include "util/rng.h"

namespace vellox {

struct MulticlassState;

struct OrderedBuckets {
  uint64_t B = 0;                           // 0: ordered boosting is off
  std::vector<uint64_t> bucket;             // per training row
  std::vector<std::vector<uint32_t>> rows;  // per bucket, ascending
  std::vector<std::vector<uint32_t>> outside;  // per bucket: every other bucket's rows, bucket order
  // The B tracks over every row: bucket b, row r, class k at
  // (b * n_rows + r) * K + k.
  std::vector<double> tracks;
  // The class probabilities of every track at the start of the round, in
  // the layout of `tracks`: the refits of a round read them while the
  // round's copies already move the tracks.
  std::vector<double> track_probs;

  bool active() const { return B != 0; }
};

// ordered_boost and multi_output_tree on, prob_avg and honest off, n_rows >= 2.
bool ordered_multi_output(const VelloxModel& m, uint64_t n_rows);

// B = min(n_rows, ordered_n_buckets); ValueError when ordered_n_buckets < 2.
uint64_t ordered_bucket_count(const VelloxModel& m, uint64_t n_rows);

// The deal of n_rows rows into B buckets and the row lists; every track
// starts from the starting margins `start` (n_rows x K).
void deal_buckets(OrderedBuckets& o, uint64_t B, uint64_t seed, uint64_t n_rows, std::span<const double> start);

// The row lists of the m structures of one bucket from its outside rows.
std::vector<std::vector<uint32_t>> ordered_row_lists(const VelloxModel& m, Rng& rng,
                                                     std::span<const uint32_t> outside, uint64_t slots);

// The probabilities of the round: every track's into track_probs, and each
// row's own bucket's into the round probabilities s.P.
void ordered_probabilities(MulticlassState& s);

// One ordered multi-output round.
void run_ordered_multiout_round(MulticlassState& s, uint64_t round);

}  // namespace vellox
