// Interaction probe of the fit pipeline: finds pairs of raw features that
// interact and appends one column per chosen pair to the training bins
// (numeric pairs: the product x_a * x_b; categorical pairs: a hashed code of
// the two values in [0, 255]). Pairs come from a few small probe trees grown
// on residual gradients (features that split directly below one another)
// and, for numeric pairs, from an even/odd correlation screen (products that
// correlate with the label more strongly than both factors on both halves).
// Every ranking is sorted by (score descending, a, b), so no map order ever
// reaches a result.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/model_record.h"
#include "tree/bins/binned_data.h"
#include "tree/decision_tree.h"

namespace vellox {

struct ScoredPair {
  uint64_t a = 0, b = 0;  // a < b
  double score = 0.0;
};

// Pair budget M: max_interaction_features, 10 when it is 0.
uint64_t interaction_pair_budget(uint64_t max_interaction_features);

// Probe trees: min(n_rounds, 15) below 5,000 rows, else min(n_rounds, 6).
uint64_t interaction_probe_tree_count(uint64_t n_rows, uint64_t n_rounds);

// Pearson correlation of u and v over the rows where both are finite; 0 with
// fewer than 8 such rows or a centred sum of squares not above 1e-24.
double screen_correlation(std::span<const double> u, std::span<const double> v);

// Parent/child pairs of the trees ranked for the candidate set (flags per raw
// feature): score = W(a, b) * sqrt(C[a] * C[b]), W the number of times a and
// b split directly below one another, C the split count of each feature.
std::vector<ScoredPair> rank_probe_pairs(std::span<const DecisionTree> trees, uint64_t n_cols,
                                         const std::vector<bool>& in_set);

// Stable sort by score descending, then a, then b ascending.
void sort_scored_pairs(std::vector<ScoredPair>& pairs);

// Numeric selection P of at most `budget` pairs, no pair twice: the screened
// pairs first (at most 1 when budget < 4, else budget / 2), then the probe
// ranking in order.
std::vector<U64Pair> select_numeric_pairs(const std::vector<ScoredPair>& screened,
                                          const std::vector<ScoredPair>& probe, uint64_t budget);

// Runs the probe when its gate holds: appends the interaction columns to the
// bins (numeric ones first) and writes numeric_interaction_pairs/_edges and
// categorical_interaction_pairs/_edges. x is row-major n_rows x n_cols.
void run_interaction_probe(VelloxModel& m, BinnedData& bins, std::span<const double> x,
                           std::span<const double> y, uint64_t n_rows, uint64_t n_cols,
                           uint64_t n_rounds, uint64_t bin_budget);

}  // namespace vellox
