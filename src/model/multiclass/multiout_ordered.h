// Ordered multi-output boosting: the training rows are dealt into B buckets
// (generator seed + 9001); the structures grown for bucket b see only the
// other buckets' rows, and a row's class probabilities come from a score
// track that only the structures of its own bucket's round moved. The model
// keeps every structure's K copies, each weighted by 1/B at prediction.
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
  // The track of every row's own bucket, row-major n_rows x K: the only part
  // of the B tracks that the round probabilities read.
  std::vector<double> track;

  bool active() const { return B != 0; }
};

// ordered_boost and multi_output_tree on, prob_avg and honest off, n_rows >= 2.
bool ordered_multi_output(const VelloxModel& m, uint64_t n_rows);

// B = min(n_rows, ordered_n_buckets); ValueError when ordered_n_buckets < 2.
uint64_t ordered_bucket_count(const VelloxModel& m, uint64_t n_rows);

// The deal of n_rows rows into B buckets and the row lists; tracks start from
// the starting margins `start` (n_rows x K).
void deal_buckets(OrderedBuckets& o, uint64_t B, uint64_t seed, uint64_t n_rows, std::span<const double> start);

// The row lists of the m structures of one bucket from its outside rows.
std::vector<std::vector<uint32_t>> ordered_row_lists(const VelloxModel& m, Rng& rng,
                                                     std::span<const uint32_t> outside, uint64_t slots);

// The probabilities of the round from the tracks.
void ordered_probabilities(MulticlassState& s);

// One ordered multi-output round.
void run_ordered_multiout_round(MulticlassState& s, uint64_t round);

}  // namespace vellox
