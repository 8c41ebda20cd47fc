// One leaf's refit in the refinement passes (the term layout of a call, the
// ridge value, the single-slope and joint forms of the leaf terms).
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "model/model_record.h"
#include "tree/bins/binned_data.h"

namespace vellox {

// The term layout fixed for one call.
//   linear mode (leaf_linear, some numeric feature): every node's K slots hold
//     the numeric features in order;
//   ramp mode (otherwise, ramp set): a node's K = ramp_k slots hold its
//     ancestors' split features, nearest first;
//   no slots: neither. With leaf_linear, no numeric feature and ramp set, the
//   call runs in ramp mode whose rebuilt slots are all empty.
// Quadratic pairs (M = K_num (K_num - 1) / 2 of the numeric features) need
// leaf_quadratic and leaf_linear, and below 5,000 rows only when
// auto_interactions found numeric pairs.
struct RefineTerms {
  enum class Mode { None, Linear, Ramp };
  Mode mode = Mode::None;
  bool empty_ramp_slots = false;       // the exception above
  uint64_t k = 0;                      // slots per node (0 without slots)
  std::vector<uint32_t> numeric;       // numeric features, ascending
  std::vector<std::pair<uint32_t, uint32_t>> pairs;  // quadratic pairs
  std::vector<double> scale;           // s(f) = max(edge count, 1) per feature
};

RefineTerms refine_terms(const VelloxModel& m, const BinnedData& bins, uint64_t n_rows);

// A feature without the categorical flag (or beyond the flags) is numeric.
bool is_numeric_feature(const BinnedData& bins, uint64_t f);

// The term value of feature f in a row: bin / s(f), 0 when missing.
double scaled_value(const BinnedData& bins, uint64_t n_rows, const RefineTerms& terms, uint32_t f,
                    uint64_t r);

// One leaf's refit from its rows. Sums run over the eligible rows in
// ascending order; the row count that gates the joint form counts all rows.
struct LeafFitRows {
  std::span<const uint32_t> rows;       // every training row of the leaf, ascending
  std::span<const uint8_t> eligible;    // per training row
  std::span<const double> grad, hess;   // per training row
};

struct LeafFitSettings {
  double lambda = 0.0;
  double l1 = 0.0;
  double ramp_lambda = 0.0;
};

// Scratch kept across leaves so a call allocates only for its largest leaf.
struct LeafFitScratch {
  std::vector<double> z, sgz, shz, h, a, rhs, factor, work, solution;
  std::vector<uint32_t> kept_slots;
};

// The Newton value -Sg / (lambda + Sh) with the l1 soft threshold; 0 when
// Sh is not positive.
double refined_ridge_value(double sg, double sh, const LeafFitSettings& s);

// Fits the leaf's new value; writes slopes per raw bin into `slopes` (K
// entries, the leaf's slots `slot_features`) and per product of raw bins into
// `quad` (M entries). Both must come in zeroed. A failed or non-finite solve
// leaves the ridge value and zero slopes.
double fit_refined_leaf(const LeafFitRows& in, const LeafFitSettings& s, const RefineTerms& terms,
                        const BinnedData& bins, std::span<const uint32_t> slot_features,
                        bool has_lookup, std::span<double> slopes, std::span<double> quad,
                        LeafFitScratch& scratch);

}  // namespace vellox
