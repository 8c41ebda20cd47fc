// Row-wise softmax of a class-margin matrix.
#pragma once

#include <cstddef>
#include <span>

namespace vellox {

// margins and probs are row-major n_rows × n_classes (row r, class k at
// r * n_classes + k). Each row is shifted by its largest non-NaN margin, so
// large equal margins do not overflow; a row whose largest margin is
// infinite, or that holds a NaN, gets NaN probabilities. Only the first
// n_rows * n_classes entries of probs are written; shorter spans are an
// InternalError.
void softmax_rows(std::span<const double> margins, std::span<double> probs, size_t n_rows,
                  size_t n_classes);

}  // namespace vellox
