// Smoothed class-posterior feature rows of a key, from its class counts.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "pcf/class_count_table.h"

namespace vellox {

// A feature matrix handed to the caller: row-major (C order), rows x cols,
// cols = K + 3. Row layout: posteriors p_0 .. p_{K-1}, ln(1 + N),
// N / (alpha + N), H(prior) - H(p).
struct FeatureMatrix {
  std::vector<double> values;
  size_t rows = 0;
  size_t cols = 0;
};

inline size_t feature_width(size_t n_classes) { return n_classes + 3; }

// A zero-filled rows x feature_width(n_classes) matrix; a size beyond the
// address space throws std::bad_alloc.
FeatureMatrix make_feature_matrix(size_t rows, size_t n_classes);

// H(q) = -sum_c q'_c ln q'_c with q'_c = q_c clamped to [1e-15, 1] (NaN
// kept), summed in class order.
double clamped_entropy(std::span<const double> q);

struct PosteriorSettings {
  double alpha = 0.0;
  std::span<const double> prior;  // K values, not validated
  double prior_entropy = 0.0;     // clamped_entropy(prior)
};

// Row of a key with class counts n_c (K values) and total N:
// p_c = (n_c + alpha * pi_c) / (alpha + N), stored unclamped; alpha is not
// validated, so alpha + N == 0 gives infinite or NaN posteriors by IEEE
// division, and the weight column is 0 unless alpha + N > 0.
void write_seen_key_row(const PosteriorSettings& s, const double* counts, double total, double* out);

// Row of a key without evidence: the prior, 0, 0, H(prior) - H(prior).
void write_unseen_key_row(const PosteriorSettings& s, double* out);

// One feature row per key, in order, from the table.
FeatureMatrix feature_matrix_for_keys(const ClassCountTable& table, std::span<const int64_t> keys,
                                      const PosteriorSettings& s);

}  // namespace vellox
