// Pairwise ranking statistics that task "binary" mixes into its logistic
// derivatives: for each row the mean first and second derivative of
// log(1 + exp(-tau (m_pos - m_neg))) over its partners of the other class.
#pragma once

#include <cstddef>
#include <span>

namespace vellox {

// Above this many positive-negative pairs the statistics are estimated on
// 256 margin bins instead of over every pair.
inline constexpr size_t kExactPairLimit = 2'000'000;

// Writes the pair gradient and hessian of rows 0 .. labels.size() - 1 into
// pair_grad and pair_hess. Requires at least one positive and one negative
// row and spans of at least labels.size() entries (caller's duty).
void rank_pair_statistics(std::span<const double> labels, std::span<const double> margins,
                          double tau, std::span<double> pair_grad, std::span<double> pair_hess);

// The two estimators behind rank_pair_statistics, chosen by the pair count.
void rank_pair_statistics_exact(std::span<const double> labels, std::span<const double> margins,
                                double tau, size_t n_pos, size_t n_neg,
                                std::span<double> pair_grad, std::span<double> pair_hess);
void rank_pair_statistics_binned(std::span<const double> labels, std::span<const double> margins,
                                 double tau, size_t n_pos, size_t n_neg,
                                 std::span<double> pair_grad, std::span<double> pair_hess);

}  // namespace vellox
