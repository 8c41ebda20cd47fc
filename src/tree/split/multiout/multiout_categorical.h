// Category orders of the multi-output categorical search: the extra
// projection directions and the order of category bins along one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vellox {

// Appends x, centred and scaled to unit length, unless it is degenerate (norm
// at most 1e-12 or not finite) or within 1e-8 (sum of absolute differences) of
// a vector of the same length already in the list. x is modified.
void push_unique_direction(std::vector<std::vector<double>>& list, std::vector<double> x);

// The directions a node with K >= 3 also orders its categories by, in this
// order: w, -g (both padded to n = max(|w|, |g|)), one class against the rest
// for each class, then +1/-1 contrasts between the E classes of largest |g|
// (E = n below 9, else 5), pairs in nested order. Fewer than 2 classes: none.
std::vector<std::vector<double>> multiout_candidate_directions(std::span<const double> w, std::span<const double> g);
// The same into a reused list (cleared first).
void multiout_candidate_directions_into(std::span<const double> w, std::span<const double> g,
                                        std::vector<std::vector<double>>& out);

// Category bit mask of a left set: bit (c mod 64) of word c / 64 for every c,
// with (largest c) / 64 + 1 words (empty for an empty set).
std::vector<uint64_t> multiout_category_mask(std::span<const size_t> left);

// Order of bins a and b by d(x) = sum_{k < min(K, |u|)} X[x*K + k] * u[k]:
// the smaller projection first; on equal or NaN projections, a first exactly
// when t[a] < t[b]. Used with a stable sort, so ties on both keep input order.
bool cmp_bins_by_projection(size_t a, size_t b, size_t K, std::span<const double> u, std::span<const double> X,
                            std::span<const double> t);

}  // namespace vellox
