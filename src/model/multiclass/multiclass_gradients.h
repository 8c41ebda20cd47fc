// Class probabilities, gradients and hessians of the softmax cross-entropy
// of task "multiclass", and the logloss of a margin matrix.
//
// Layouts: margins and probabilities are row-major n_rows x K (row i, class
// k at i * K + k); gradient and hessian lists hold one f64 per training row
// for the class being fitted. Row loops run in fixed chunks, each row
// written by one task, so results are the same bits on any thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vellox {

// Class of a label: truncation toward zero, negative and NaN labels give 0.
uint64_t class_index(double label);

// Row-wise softmax of margins / T. |T - 1| < 1e-9 is exactly softmax_rows;
// otherwise each row is shifted by its largest non-NaN margin and scaled by
// 1 / T before exponentiation (a NaN temperature takes this path).
void softmax_rows_with_temperature(std::span<const double> margins, std::span<double> probs,
                                   size_t n_rows, size_t n_classes, double temperature);

// What turns probabilities into gradients: the smoothed targets, the class
// weights (used only when they hold exactly K entries) and the sample
// weights (finite and > 0, else 0; absent counts as 1 everywhere). A row's
// weight is its class weight times its sample weight.
struct ClassGradientSettings {
  size_t n_classes = 1;
  double label_smooth = 0.0;
  std::span<const double> class_weights;
  std::optional<std::span<const double>> sample_weight;
};

// Weight of row i of class y: its class weight times its sample weight.
double class_row_weight(const ClassGradientSettings& s, uint64_t y, size_t i);

// Target of a row of class y for class k: 1 or 0, with smoothing a > 0
// (1 - a) t + a / K.
double class_target(const ClassGradientSettings& s, uint64_t y, uint64_t k);

// g[i] = w (p_ik - t), h[i] = max(w p_ik (1 - p_ik), 1e-16) (NaN to the floor)
// for the rows 0 .. g.size() - 1.
void fill_class_gradients(std::span<const double> probs, std::span<const double> labels,
                          const ClassGradientSettings& s, uint64_t k, std::span<double> g,
                          std::span<double> h);

// fill_class_gradients for the classes k_begin <= k < k_end at once, in one
// pass over the rows: class-major lists, g[(k - k_begin) * n_rows + i] and
// the same for h, each of at least n_rows * (k_end - k_begin) entries.
void fill_class_range_gradients(std::span<const double> probs, std::span<const double> labels,
                                const ClassGradientSettings& s, size_t n_rows, size_t k_begin,
                                size_t k_end, std::span<double> g, std::span<double> h);

// The direction of the margin difference z_a - z_b:
// g[i] = w (p_a - t_a) - w (p_b - t_b), h[i] = max(w ((p_a + p_b) - (p_a - p_b)^2), 1e-16).
void fill_pair_gradients(std::span<const double> probs, std::span<const double> labels,
                         const ClassGradientSettings& s, uint64_t a, uint64_t b,
                         std::span<double> g, std::span<double> h);

// (1 / n) sum over rows of ln s_e - (z_e,y - m_e), m_e the row's largest
// non-NaN margin, s_e = sum_k exp(z_e,k - m_e); summed in row order. NaN
// for zero rows. Labels must be classes below K.
double multiclass_logloss(std::span<const double> margins, std::span<const double> labels,
                          size_t n_rows, size_t n_classes);

}  // namespace vellox
