// Smoothed class-posterior features of categorical keys for target encodings
// built outside the model (the `pcf_posterior_apply` and
// `pcf_posterior_oof_apply` module functions).
#pragma once

#include <concepts>
#include <cstdint>
#include <span>

#include "pcf/posterior_features.h"

namespace vellox {

// A 1-D int64 array borrowed in place. `contiguous` is false when the
// caller's array cannot be read as one dense aligned run (and is not empty);
// `values` is then not read. The check is made by the functions below so
// that it falls in its place among the other argument checks.
struct Int64ArrayArg {
  std::span<const int64_t> values;
  bool contiguous = true;

  Int64ArrayArg() = default;
  template <class R>
    requires std::convertible_to<const R&, std::span<const int64_t>>
  Int64ArrayArg(const R& r) : values(r) {}  // implicit: a dense array

  static Int64ArrayArg non_contiguous() {
    Int64ArrayArg a;
    a.contiguous = false;
    return a;
  }
};

// Feature matrix (len(keys_apply) x (K + 3)) of keys_apply from the class
// counts of (keys_fit, y_fit). Checks, in order, K = n_classes:
//   K == 0                          -> ValueError "n_classes must be positive"
//   global_prior.size() != K        -> ValueError "global_prior length must equal n_classes"
//   keys_fit, then y_fit not contiguous
//                                   -> TypeError "The given array is not contiguous or is misaligned."
//   len(keys_fit) != len(y_fit)     -> ValueError "keys_fit and y_fit must have the same length"
//   keys_apply not contiguous       -> the same TypeError
//   first label outside [0, K)      -> ValueError "label {} outside [0, {})"
FeatureMatrix pcf_posterior_apply(Int64ArrayArg keys_fit, Int64ArrayArg y_fit, Int64ArrayArg keys_apply,
                                  uint64_t n_classes, double alpha, std::span<const double> global_prior);

struct OofPosteriorResult {
  FeatureMatrix oof;    // len(keys_fit) rows: each fit row without its own fold's rows
  FeatureMatrix apply;  // len(keys_apply) rows, from all fit rows
};

// As pcf_posterior_apply, and for every fit row with fold id f >= 0 the
// features of its key counted over the fit rows outside fold f (the prior,
// 0, 0, 0 when no such row remains). Rows with a negative fold id get zeros
// but are counted for every other row. Checks, in order: the n_classes and
// global_prior checks above; contiguity of keys_fit, y_fit, fold_ids,
// keys_apply; len(y_fit) or len(fold_ids) != len(keys_fit) -> ValueError
// "keys_fit, y_fit, and fold_ids must have the same length"; labels as above.
OofPosteriorResult pcf_posterior_oof_apply(Int64ArrayArg keys_fit, Int64ArrayArg y_fit, Int64ArrayArg fold_ids,
                                           Int64ArrayArg keys_apply, uint64_t n_classes, double alpha,
                                           std::span<const double> global_prior);

}  // namespace vellox
