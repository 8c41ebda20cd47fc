#include "model/leaves/sibling_block.h"

#include <algorithm>
#include <cmath>

#include "model/class_weights.h"
#include "model/rounds/out_of_bag.h"
#include "model/task_kind.h"
#include "tree/decision_tree.h"
#include "tree/leaf/leaf_scaling.h"
#include "tree/walk/score_update.h"
#include "tree/walk/walk_binned.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {

namespace {

constexpr double kMaxWeight = 2.5;
constexpr double kUnchanged = 1e-4;  // every |v - 1| at or below: nothing changes
constexpr double kTinyPivot = 1e-18;
// The ridge toward 1: a share of the mean curvature, never quite 0.
constexpr double kRidgeShare = 0.15;
constexpr double kRidgeFloor = 1e-12;
// Log loss: the probability saturates beyond this margin; the curvature
// keeps a floor so that confident rows still count.
constexpr double kMarginLimit = 50.0;
constexpr double kMinCurvature = 1e-16;
constexpr size_t kChunkRows = size_t{1} << 12;  // fixed chunk bounds of the row walks

// Solves the n by n row-major system a x = b in place by Gaussian
// elimination; the pivot of a column is the first row with the largest
// absolute value. False when a pivot is at or below 1e-18 (or not finite)
// or a solved value is not finite.
bool solve_by_elimination(uint64_t n, std::vector<double>& a, std::vector<double>& b,
                          std::vector<double>& x) {
  for (uint64_t c = 0; c < n; ++c) {
    uint64_t best = c;
    for (uint64_t r = c + 1; r < n; ++r) {
      if (std::fabs(a[r * n + c]) > std::fabs(a[best * n + c])) best = r;
    }
    const double pivot = a[best * n + c];
    if (!std::isfinite(pivot) || !(std::fabs(pivot) > kTinyPivot)) return false;
    if (best != c) {
      for (uint64_t k = 0; k < n; ++k) std::swap(a[c * n + k], a[best * n + k]);
      std::swap(b[c], b[best]);
    }
    for (uint64_t r = c + 1; r < n; ++r) {
      const double f = a[r * n + c] / pivot;
      for (uint64_t k = c; k < n; ++k) a[r * n + k] -= f * a[c * n + k];
      b[r] -= f * b[c];
    }
  }
  x.assign(n, 0.0);
  for (uint64_t c = n; c-- > 0;) {
    double s = b[c];
    for (uint64_t k = c + 1; k < n; ++k) s -= a[c * n + k] * x[k];
    x[c] = s / a[c * n + c];
    if (!std::isfinite(x[c])) return false;
  }
  return true;
}

bool has_score_split(const DecisionTree& t) {
  return std::find(t.split_features.begin(), t.split_features.end(), SCORE_FEATURE) !=
         t.split_features.end();
}

}  // namespace

bool sibling_block_applies(const VelloxModel& m, uint64_t configured_trees) {
  const TaskKind task = parse_task(m.task);
  return m.sibling_block_correction > 0.0 && !(m.dart_rate > 0.0) && configured_trees >= 2 &&
         (task == TaskKind::Binary || (task == TaskKind::Regression && !(m.huber_delta > 0.0)));
}

std::vector<uint64_t> in_bag_mask(std::span<const uint32_t> rows, uint64_t n_rows) {
  std::vector<uint64_t> mask((n_rows + 63) / 64, 0);
  for (const uint32_t q : rows) {
    if (q < n_rows) mask[q / 64] |= uint64_t{1} << (q % 64);
  }
  return mask;
}

std::optional<std::vector<double>> sibling_block_weights(const VelloxModel& m,
                                                         std::span<const double> columns,
                                                         uint64_t n_trees,
                                                         std::span<const double> y,
                                                         std::span<const double> m0) {
  const uint64_t J = n_trees;
  const uint64_t n = m0.size();
  if (J == 0 || columns.size() < J * n || y.size() < n) {
    throw InternalError("sibling-block correction: columns or labels shorter than the rows");
  }
  const bool binary = parse_task(m.task) == TaskKind::Binary;
  const std::optional<ClassWeights> cw = binary_class_weights(m.class_weights);
  std::vector<double> a(J * J, 0.0), b(J, 0.0);
  // Row i's curvature and residual weight: 1 and y - m0 for squared error;
  // c h and c (y - p) for the class-weighted log loss.
  for (uint64_t i = 0; i < n; ++i) {
    double h = 1.0, r = y[i] - m0[i];
    if (binary) {
      const double p =
          m0[i] > kMarginLimit ? 1.0 : 1.0 / (1.0 + std::exp(-std::max(m0[i], -kMarginLimit)));
      const double c = cw ? (y[i] > 0.5 ? cw->pos : cw->neg) : 1.0;
      h = c * std::max(p * (1.0 - p), kMinCurvature);
      r = c * (y[i] - p);
    }
    for (uint64_t j = 0; j < J; ++j) {
      const double oj = columns[j * n + i];
      b[j] += r * oj;
      for (uint64_t k = 0; k < J; ++k) a[j * J + k] += h * oj * columns[k * n + i];
    }
  }
  const double rows = static_cast<double>(std::max<uint64_t>(n, 1));
  for (double& v : a) v /= rows;
  for (double& v : b) v /= rows;
  // Ridge toward a weight of 1: the same amount on the diagonal and on b.
  double trace = 0.0;
  for (uint64_t j = 0; j < J; ++j) trace += a[j * J + j];
  const double t = trace / static_cast<double>(J);
  if (t > kTinyPivot && std::isfinite(t)) {
    const double rho = kRidgeShare * t + kRidgeFloor;
    for (uint64_t j = 0; j < J; ++j) {
      a[j * J + j] += rho;
      b[j] += rho;
    }
  }
  std::vector<double> x;
  if (!solve_by_elimination(J, a, b, x)) return std::nullopt;
  const double s = std::clamp(m.sibling_block_correction, 0.0, 1.0);
  bool changes = false;
  for (double& v : x) {
    v = s * (std::clamp(v, 0.0, kMaxWeight) - 1.0) + 1.0;
    if (std::fabs(v - 1.0) > kUnchanged) changes = true;
  }
  if (!changes) return std::nullopt;
  return x;
}

bool apply_sibling_block_correction(VelloxModel& m, const BinnedData& bins,
                                    std::span<const double> y, const SiblingBlockSnapshot& snap,
                                    std::span<double> train_margins, const EvalSet* eval,
                                    std::span<double> eval_margins, OutOfBagState* out_of_bag) {
  const uint64_t n = train_margins.size();
  if (snap.first_tree > m.trees.size()) return false;
  const uint64_t J = m.trees.size() - snap.first_tree;
  if (J < 2 || snap.train_margins.size() != n) return false;
  if (out_of_bag && (out_of_bag->count.size() != n || !snap.keeps_masks || snap.in_bag.size() != J)) {
    return false;
  }
  // A score node compares the running score a tree saw when it was added,
  // which a rescaled sibling would change: such rounds stay as they are.
  for (uint64_t j = 0; j < J; ++j) {
    if (has_score_split(m.trees[snap.first_tree + j])) return false;
  }
  std::vector<double> step(J);
  for (uint64_t j = 0; j < J; ++j) {
    const uint64_t idx = snap.first_tree + j;
    step[j] = m.learning_rate * (idx < m.dart_tree_weights.size() ? m.dart_tree_weights[idx] : 1.0);
  }
  std::vector<double> columns(J * n);
  parallel_chunks(n, kChunkRows, [&](size_t lo, size_t hi) {
    for (uint64_t j = 0; j < J; ++j) {
      const DecisionTree& t = m.trees[snap.first_tree + j];
      for (size_t i = lo; i < hi; ++i) columns[j * n + i] = step[j] * predict_value_binned(t, bins, i);
    }
  });
  const std::optional<std::vector<double>> v =
      sibling_block_weights(m, columns, J, y, snap.train_margins);
  if (!v) return false;

  parallel_chunks(n, kChunkRows, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      double s = snap.train_margins[i];
      for (uint64_t j = 0; j < J; ++j) s += (*v)[j] * columns[j * n + i];
      train_margins[i] = s;
    }
  });
  if (eval && snap.eval_margins.size() >= eval->n_eval_rows &&
      eval_margins.size() >= eval->n_eval_rows) {
    const std::span<double> em = eval_margins.subspan(0, eval->n_eval_rows);
    std::copy_n(snap.eval_margins.begin(), eval->n_eval_rows, em.begin());
    for (uint64_t j = 0; j < J; ++j) {
      predict_bins_parallel(m.trees[snap.first_tree + j], eval->bins, eval->n_eval_rows, em,
                            eval->lookup_keys, step[j] * (*v)[j]);
    }
  }
  if (out_of_bag) {
    for (uint64_t j = 0; j < J; ++j) {
      if (!snap.in_bag[j]) continue;
      const std::vector<uint64_t>& mask = *snap.in_bag[j];
      if (mask.size() < (n + 63) / 64) {
        throw InternalError("sibling-block correction: in-bag mask too short");
      }
      const double vj = (*v)[j];
      for (uint64_t i = 0; i < n; ++i) {
        if (mask[i / 64] >> (i % 64) & 1u) continue;
        const double o = columns[j * n + i];
        out_of_bag->sum[i] += (vj - 1.0) * o;
        out_of_bag->square_sum[i] += (vj * vj - 1.0) * o * o;
      }
    }
  }
  for (uint64_t j = 0; j < J; ++j) scale_tree(m.trees[snap.first_tree + j], (*v)[j]);
  return true;
}

}  // namespace vellox
