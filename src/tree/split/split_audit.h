// Held-out split audit: a split's gain was maximised on the rows that measure
// it, so the audit refits the parent and child values on one hash half of the
// node's rows and measures the second-order loss change on the other half.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "tree/bins/binned_data.h"
#include "tree/split/histogram.h"
#include "tree/split/split_candidate.h"

namespace vellox {

// Loss decrease on held_rows with values fitted on fit_rows; negative infinity
// when the split cannot be measured on these halves (a light fit child, a
// non-finite value, no held rows).
double audit_split_holdout(const BinnedData& data, std::span<const double> g, std::span<const double> h,
                           std::span<const uint32_t> fit_rows, std::span<const uint32_t> held_rows,
                           const SplitCandidate& candidate, GradHessSum fit, GradHessSum held, double lambda,
                           double l1, double min_child_weight);

// (a, b): a fitted on half A and measured on half B, b the reverse. Nothing
// below 64 rows, with a half under 24 rows, a light half, or a non-finite side.
std::optional<std::pair<double, double>> audit_candidate(const BinnedData& data, const NodeRows& node_rows,
                                                         GradHessSum node, double lambda, double l1,
                                                         double min_child_weight,
                                                         const SplitCandidate& candidate, uint64_t audit_seed);

// The drivers' audit seed of a feature: the halves differ between features
// but not between runs.
inline uint64_t audit_seed_for(uint64_t node_seed, uint64_t feature) {
  return node_seed ^ (feature * 0x9E3779B97F4A7C15ULL);
}

// Blends an audit result into a gain: min(gain, (1 - q) * gain + q * (a + b))
// with q = min(1.6 * split_pessimism + 0.12, 0.32). Never raises the gain.
double audited_gain(double gain, double split_pessimism, double a, double b);


}  // namespace vellox
