/*
 * Writes smoothed posterior feature rows. feature_matrix_for_keys allocates a zeroed matrix and
 * looks up each key as (key, 0). It then writes the row from the key's counts through
 * write_seen_key_row, or from the prior alone through write_unseen_key_row. Both writers read
 * PosteriorSettings, whose prior_entropy is subtracted from a row's clamped entropy.
 */
#include "pcf/posterior_features.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>

#include "util/numeric.h"

namespace vellox {

double clamped_entropy(std::span<const double> q) {
  double sum = 0.0;
  for (const double v : q) {
    const double c = clamp_keep_nan(v, 1e-15, 1.0);
    sum += c * std::log(c);
  }
  return -sum;
}

void write_seen_key_row(const PosteriorSettings& s, const double* counts, double total, double* out) {
  const size_t k = s.prior.size();
  const double denom = s.alpha + total;
  // Example: alpha 1, prior (0.5, 0.5), counts (3, 1), N 4 give denom 5, p (0.7, 0.3), ln 5 and
  // weight 0.8.
  for (size_t c = 0; c < k; ++c) out[c] = (counts[c] + s.alpha * s.prior[c]) / denom;
  out[k] = std::log(1.0 + total);
  out[k + 1] = denom > 0.0 ? total / denom : 0.0;
  out[k + 2] = s.prior_entropy - clamped_entropy(std::span<const double>(out, k));
}

FeatureMatrix make_feature_matrix(size_t rows, size_t n_classes) {
  FeatureMatrix m;
  m.rows = rows;
  m.cols = feature_width(n_classes);
  // Compares cols against SIZE_MAX / 8 / rows before multiplying, so an overflowing size throws
  // bad_alloc instead of wrapping to a small buffer.
  if (m.rows != 0 && m.cols > std::numeric_limits<size_t>::max() / sizeof(double) / m.rows) {
    throw std::bad_alloc();
  }
  m.values.assign(m.rows * m.cols, 0.0);
  return m;
}

void write_unseen_key_row(const PosteriorSettings& s, double* out) {
  const size_t k = s.prior.size();
  for (size_t c = 0; c < k; ++c) out[c] = s.prior[c];
  out[k] = 0.0;
  out[k + 1] = 0.0;
  // Not a literal 0: a prior whose entropy is NaN yields NaN here.
  out[k + 2] = s.prior_entropy - s.prior_entropy;
}

FeatureMatrix feature_matrix_for_keys(const ClassCountTable& table, std::span<const int64_t> keys,
                                      const PosteriorSettings& s) {
  FeatureMatrix m = make_feature_matrix(keys.size(), s.prior.size());
  const size_t k = table.n_classes;
  for (size_t i = 0; i < keys.size(); ++i) {
    double* out = m.values.data() + i * m.cols;
    const size_t id = table.index.find(static_cast<uint64_t>(keys[i]), 0);
    if (id == KeyIndex::kAbsent) {
      write_unseen_key_row(s, out);
    } else {
      const double* rec = table.record(id);
      write_seen_key_row(s, rec, rec[k], out);
    }
  }
  return m;
}

}  // namespace vellox
