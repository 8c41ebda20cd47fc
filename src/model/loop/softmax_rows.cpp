/*
 * Turns each row of a row-major margin matrix into probabilities by shifting it by its maximum,
 * exponentiating, and dividing by the row sum.
 */
#include "model/loop/softmax_rows.h"

#include <cmath>
#include <limits>

#include "util/errors.h"

namespace vellox {

void softmax_rows(std::span<const double> margins, std::span<double> probs, size_t n_rows,
                  size_t n_classes) {
  if (n_rows == 0 || n_classes == 0) return;
  // Dividing first catches an n_rows * n_classes that would wrap around size_t before the span
  // sizes are compared with it.
  if (n_rows > std::numeric_limits<size_t>::max() / n_classes ||
      margins.size() < n_rows * n_classes || probs.size() < n_rows * n_classes) {
    throw InternalError("softmax_rows: margin or probability list shorter than rows x classes");
  }
  for (size_t r = 0; r < n_rows; ++r) {
    const double* row = margins.data() + r * n_classes;
    double* out = probs.data() + r * n_classes;
    double mx = -std::numeric_limits<double>::infinity();
    for (size_t k = 0; k < n_classes; ++k) mx = std::fmax(mx, row[k]);
    double sum = 0.0;
    for (size_t k = 0; k < n_classes; ++k) {
      out[k] = std::exp(row[k] - mx);
      sum += out[k];
    }
    for (size_t k = 0; k < n_classes; ++k) out[k] /= sum;
  }
}

}  // namespace vellox
