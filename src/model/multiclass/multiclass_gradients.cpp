/*
 * Turns margins into class probabilities, turns those into per-row gradients and hessians for
 * softmax cross-entropy boosting, and scores margins by their mean logloss. Every gradient routine
 * takes each row's class from class_index, its weight from class_row_weight and its target from
 * class_target. fill_class_gradients is the one-class case of fill_class_range_gradients, which
 * works out the targets once per class and each row's class and weight once per chunk. The
 * parallel loops split rows into fixed chunks, while the logloss sums serially in row order.
 */
#include "model/multiclass/multiclass_gradients.h"

#include <cmath>
#include <limits>
#include <vector>

#include "model/loop/softmax_rows.h"
#include "util/errors.h"
#include "util/numeric.h"
#include "util/parallel.h"

namespace vellox {

namespace {

// Row chunks of the per-row loops: fixed, so results do not depend on the
// thread count (each row is written by one task).
constexpr size_t kRowChunk = 4096;

}  // namespace

double class_row_weight(const ClassGradientSettings& s, uint64_t y, size_t i) {
  // For example, a class weight of 2.0 with a sample weight of -1.0 gives a row weight of 0.0, and
  // a class beyond the weight list gives class weight 1.0.
  double w = s.class_weights.size() == s.n_classes && y < s.n_classes ? s.class_weights[y] : 1.0;
  if (s.sample_weight) {
    const double sw = (*s.sample_weight)[i];
    w *= std::isfinite(sw) && sw > 0.0 ? sw : 0.0;
  }
  return w;
}

uint64_t class_index(double label) { return saturating_cast<uint64_t>(label); }

void softmax_rows_with_temperature(std::span<const double> margins, std::span<double> probs,
                                   size_t n_rows, size_t n_classes, double temperature) {
  // Empty input returns before the length checks, so empty spans pass.
  if (n_rows == 0 || n_classes == 0) return;
  if (margins.size() < n_rows * n_classes || probs.size() < n_rows * n_classes) {
    throw InternalError("softmax: margin or probability list shorter than rows x classes");
  }
  const bool plain = std::fabs(temperature - 1.0) < 1e-9;
  // Example at T = 2 with margins (0, 2): mx = 2, the terms are exp(-1) ≈ 0.368 and 1, and the
  // probabilities are ≈ 0.269 and 0.731.
  const double w = 1.0 / temperature;
  parallel_chunks(n_rows, kRowChunk, [&](size_t b, size_t e) {
    // Each chunk hands softmax_rows only its own slice of rows, so chunks never overlap.
    const size_t lo = b * n_classes, len = (e - b) * n_classes;
    if (plain) {
      softmax_rows(margins.subspan(lo, len), probs.subspan(lo, len), e - b, n_classes);
      return;
    }
    for (size_t r = b; r < e; ++r) {
      const double* row = margins.data() + r * n_classes;
      double* out = probs.data() + r * n_classes;
      double mx = -std::numeric_limits<double>::infinity();
      for (size_t k = 0; k < n_classes; ++k) mx = std::fmax(mx, row[k]);
      double sum = 0.0;
      for (size_t k = 0; k < n_classes; ++k) {
        out[k] = std::exp(w * (row[k] - mx));
        sum += out[k];
      }
      for (size_t k = 0; k < n_classes; ++k) out[k] = out[k] / sum;
    }
  });
}

double class_target(const ClassGradientSettings& s, uint64_t y, uint64_t k) {
  const double t = y == k ? 1.0 : 0.0;
  // Written as !(a > 0) so that a NaN smoothing also gives the plain 0/1 target. For example, with
  // a = 0.1 and K = 4 the targets are 0.925 and 0.025.
  if (!(s.label_smooth > 0.0)) return t;
  const double a = s.label_smooth;
  return (1.0 - a) * t + a * (1.0 / static_cast<double>(s.n_classes));
}

void fill_class_gradients(std::span<const double> probs, std::span<const double> labels,
                          const ClassGradientSettings& s, uint64_t k, std::span<double> g,
                          std::span<double> h) {
  fill_class_range_gradients(probs, labels, s, g.size(), k, k + 1, g, h);
}

void fill_class_range_gradients(std::span<const double> probs, std::span<const double> labels,
                                const ClassGradientSettings& s, size_t n_rows, size_t k_begin,
                                size_t k_end, std::span<double> g, std::span<double> h) {
  const size_t K = s.n_classes;
  if (k_begin > k_end || k_end > K || g.size() < n_rows * (k_end - k_begin) ||
      h.size() < n_rows * (k_end - k_begin) || probs.size() < n_rows * K || labels.size() < n_rows) {
    throw InternalError("class gradients: lists shorter than rows x classes");
  }
  // class_target only asks whether y equals k, so one on-target and one off-target per class cover
  // every row. The off-target uses some class other than k: 1 when k is 0, else 0.
  std::vector<double> t_on(K), t_off(K);
  for (size_t k = k_begin; k < k_end; ++k) {
    t_on[k] = class_target(s, k, k);
    t_off[k] = class_target(s, k == 0 ? 1 : 0, k);
  }
  parallel_chunks(n_rows, kRowChunk, [&](size_t b, size_t e) {
    // Each row's class and weight once, then each class's slice in turn.
    std::vector<uint64_t> y(e - b);
    std::vector<double> w(e - b);
    for (size_t i = b; i < e; ++i) {
      y[i - b] = class_index(labels[i]);
      w[i - b] = class_row_weight(s, y[i - b], i);
    }
    for (size_t k = k_begin; k < k_end; ++k) {
      // Output is class-major: class k's slice starts at (k - k_begin) * n_rows.
      double* gk = g.data() + (k - k_begin) * n_rows;
      double* hk = h.data() + (k - k_begin) * n_rows;
      for (size_t i = b; i < e; ++i) {
        const double p = probs[i * K + k];
        const double wi = w[i - b];
        gk[i] = wi * (p - (y[i - b] == k ? t_on[k] : t_off[k]));
        // fmax returns the floor when the product is NaN, so the hessian is always at least 1e-16.
        hk[i] = std::fmax(wi * p * (1.0 - p), 1e-16);
      }
    }
  });
}

void fill_pair_gradients(std::span<const double> probs, std::span<const double> labels,
                         const ClassGradientSettings& s, uint64_t a, uint64_t b,
                         std::span<double> g, std::span<double> h) {
  // The row count comes from g.size(), and probs and labels are read for that many rows. For
  // example, p_a = 0.5 and p_b = 0.2 at weight 1 give h = 0.7 - 0.09 = 0.61.
  const size_t n = g.size();
  const size_t K = s.n_classes;
  parallel_chunks(n, kRowChunk, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      const uint64_t y = class_index(labels[i]);
      const double pa = probs[i * K + a], pb = probs[i * K + b];
      const double w = class_row_weight(s, y, i);
      g[i] = w * (pa - class_target(s, y, a)) - w * (pb - class_target(s, y, b));
      const double d = pa - pb;
      h[i] = std::fmax(w * ((pa + pb) - d * d), 1e-16);
    }
  });
}

double multiclass_logloss(std::span<const double> margins, std::span<const double> labels,
                          size_t n_rows, size_t n_classes) {
  if (n_rows == 0) return std::numeric_limits<double>::quiet_NaN();
  double total = 0.0;
  for (size_t e = 0; e < n_rows; ++e) {
    const double* z = margins.data() + e * n_classes;
    double mx = -std::numeric_limits<double>::infinity();
    // Subtracting the row maximum keeps exp from overflowing. For example, margins (0, ln 3) with
    // label 1 give sum 4/3 and a row loss of ln(4/3) ≈ 0.288, which equals -ln 0.75.
    for (size_t k = 0; k < n_classes; ++k) mx = std::fmax(mx, z[k]);
    double sum = 0.0;
    for (size_t k = 0; k < n_classes; ++k) sum += std::exp(z[k] - mx);
    const uint64_t y = class_index(labels[e]);
    // The label is checked before z[y] is read, so the throw also stops an out-of-range read.
    if (y >= n_classes) throw InternalError("multiclass logloss: label beyond the class count");
    total += std::log(sum) - (z[y] - mx);
  }
  return (1.0 / static_cast<double>(n_rows)) * total;
}

}  // namespace vellox
