// Scan kernels shared by the per-feature entry points. Internal to the split search.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tree/split/split_scan_gain.h"

namespace vellox::scan {

struct NumericScanOptions {
  int8_t monotone = 0;
  bool try_missing_right = true;
  // Stop at the first scored threshold whose right hessian is below the
  // minimum (only valid when right hessians can only fall).
  bool stop_when_right_light = false;
};

// Base gains of m consecutive thresholds with left sums (gl, hl): out[j] is
// NaN when a side is lighter than min_child_weight. The AVX2 path gives the
// baseline's bits and may only run when cpu_has_avx2(); the scan picks it.
void base_gains_baseline(const FeatureGain& fg, const double* gl, const double* hl, size_t m,
                         GradHessSum non_missing, GradHessSum add_l, GradHessSum add_r, double min_child_weight,
                         double* out);
void base_gains_avx2(const FeatureGain& fg, const double* gl, const double* hl, size_t m, GradHessSum non_missing,
                     GradHessSum add_l, GradHessSum add_r, double min_child_weight, double* out);

// Threshold scan over bins [0, nb) with neighbour smoothing.
SplitCandidate scan_numeric(const FeatureGain& fg, const double* gs, const double* hs, uint64_t nb,
                            GradHessSum missing, double min_child_weight, const NumericScanOptions& opt);

// Prefix scan along every candidate category order.
SplitCandidate scan_categorical(const FeatureGain& fg, const double* gs, const double* hs, uint64_t nb,
                                GradHessSum missing, double min_child_weight, double cat_smooth,
                                uint64_t prototype_cap);

// Everything after the row pass of a per-feature scan.
SplitCandidate scan_histogram_slices(const BinnedData& data, uint64_t feature, const double* gs,
                                     const double* hs, uint64_t nb, GradHessSum missing, GradHessSum node,
                                     const SplitScanParams& params, int8_t monotone, bool from_rows);

}  // namespace vellox::scan
