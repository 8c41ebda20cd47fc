/*
 * Refits a boosted model after training by splitting its trees into consecutive blocks and fitting
 * one multiplier per block. Regression uses ridge least squares on residuals; binary uses a
 * penalised Newton fit of the log likelihood. Rows holds each row's starting margin, label and
 * per-block contributions, and every solver, audit and loss reads from it. corrective_block_refit
 * runs the gates, builds the training Rows, optionally runs a k-fold audit, fits on all rows,
 * blends the weights toward 1 and checks them on evaluation rows when given. Only then does it
 * write them as the per-tree weights that tree_factor applies.
 */
#include "model/fit/corrective_refit.h"

#include <algorithm>
#include <cmath>

#include "model/encodings/engineered_matrix.h"
#include "model/task_kind.h"
#include "model/fit/vertical_prior.h"
#include "tree/walk/score_update.h"
#include "tree/walk/walk_raw.h"
#include "util/dense_solve.h"
#include "util/mix64.h"
#include "util/numeric.h"
#include "util/parallel.h"

namespace vellox {

namespace {

// The two salts give regression and binary different fold assignments from the same seed.
constexpr uint64_t kRegressionSalt = 0xC0B10C0A7E575EEDull;
constexpr uint64_t kBinarySalt = 0xB10CC0A7E57B1A5Eull;
// Each held-out fold, and the regression audit as a whole, needs at least this many rows.
constexpr uint64_t kMinFoldRows = 24;
constexpr uint64_t kMinAuditRows = 80;
// Multipliers stay within [-5, 5], both during Newton steps and after blending.
constexpr double kMultiplierCap = 5.0;
constexpr uint64_t kNewtonSteps = 12;
// Fixed chunk sizes keep the order of summation, and so the result bits, independent of the thread
// count.
constexpr size_t kRowChunk = 1024;
constexpr size_t kSumChunk = 8192;

// Per row: base, label and the B block contributions (row-major n x B).
struct Rows {
  uint64_t n = 0;
  uint64_t blocks = 0;
  std::vector<double> base;
  // Not owned: it views the caller's labels, which must outlive the Rows.
  std::span<const double> y;
  // Block k of row r sits at c[r * blocks + k].
  std::vector<double> c;
  const double* row(uint64_t r) const { return c.data() + r * blocks; }
  // The residual the blocks must explain once the starting margin is removed.
  double target(uint64_t r) const { return y[r] - base[r]; }
};

bool all_finite(const double* v, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) return false;
  }
  return true;
}

double weighted_sum(const double* c, std::span<const double> v) {
  double s = 0.0;
  for (size_t b = 0; b < v.size(); ++b) s += v[b] * c[b];
  return s;
}

double plain_sum(const double* c, uint64_t n) {
  double s = 0.0;
  for (uint64_t b = 0; b < n; ++b) s += c[b];
  return s;
}

bool has_score_node(const DecisionTree& t) {
  return std::find(t.split_features.begin(), t.split_features.end(), SCORE_FEATURE) !=
         t.split_features.end();
}

double tree_factor(const VelloxModel& m, size_t t) {
  // Trees without a stored weight count as weight 1.
  const double w = t < m.dart_tree_weights.size() ? m.dart_tree_weights[t] : 1.0;
  return m.learning_rate * w;
}

// Training contributions from the training bins (the columns the trees were
// grown on), one block column at a time, then laid out row-major.
void training_contributions(const VelloxModel& m, const BinnedData& bins,
                            const std::vector<uint64_t>& block_of, Rows& rows) {
  const uint64_t n = rows.n, nb = rows.blocks;
  std::vector<double> column(n);
  rows.c.assign(n * nb, 0.0);
  for (uint64_t k = 0; k < nb; ++k) {
    // The column is zeroed for each block, so it holds only that block's trees.
    std::fill(column.begin(), column.end(), 0.0);
    for (size_t t = 0; t < m.trees.size(); ++t) {
      if (block_of[t] == k) predict_binned_parallel(m.trees[t], bins, column, tree_factor(m, t));
    }
    for (uint64_t r = 0; r < n; ++r) rows.c[r * nb + k] = column[r];
  }
}

// Evaluation contributions from the engineered raw rows, as prediction walks
// them. Rows are independent; each chunk writes only its own rows.
void eval_contributions(const VelloxModel& m, const BinnedData& bins, std::span<const double> rows_x,
                        uint64_t width, const std::vector<uint64_t>& block_of, Rows& rows) {
  const uint64_t nb = rows.blocks;
  rows.c.assign(rows.n * nb, 0.0);
  parallel_chunks(rows.n, kRowChunk, [&](size_t b, size_t e) {
    for (size_t r = b; r < e; ++r) {
      const std::span<const double> x = rows_x.subspan(r * width, width);
      double* c = rows.c.data() + r * nb;
      for (size_t t = 0; t < m.trees.size(); ++t) {
        // Rows are walked independently, so chunks never write the same slots.
        c[block_of[t]] += tree_factor(m, t) * predict_raw(m.trees[t], bins, x);
      }
    }
  });
}

// Normal equations over the selected rows: A = sum_r h_r C_r C_r^T (B x B,
// both triangles; the upper one mirrors the lower) and g = sum_r z_r C_r,
// with (h_r, z_r) = terms(r). Rows are summed in fixed chunks, each chunk in
// row order, the chunks added in order: the same bits on any thread count.
struct NormalEquations {
  std::vector<double> a, g;
};

template <class Select, class Terms>
NormalEquations normal_equations(const Rows& rows, Select select, Terms terms) {
  const uint64_t nb = rows.blocks;
  NormalEquations zero{std::vector<double>(nb * nb, 0.0), std::vector<double>(nb, 0.0)};
  NormalEquations out = ordered_reduce(
      rows.n, kSumChunk, zero,
      [&](size_t b, size_t e) {
        // Each chunk starts from zeros, and zero is also the starting value of the ordered
        // reduction.
        NormalEquations part = zero;
        for (size_t r = b; r < e; ++r) {
          if (!select(r)) continue;
          const double* c = rows.row(r);
          const auto [h, z] = terms(r);
          for (uint64_t i = 0; i < nb; ++i) {
            const double hc = h * c[i];
            double* row = part.a.data() + i * nb;
            // Only entries with j <= i are summed per row; the mirroring after the reduction fills
            // the upper triangle.
            for (uint64_t j = 0; j <= i; ++j) row[j] += hc * c[j];
            part.g[i] += z * c[i];
          }
        }
        return part;
      },
      [&](NormalEquations acc, NormalEquations part) {
        for (size_t i = 0; i < acc.a.size(); ++i) acc.a[i] += part.a[i];
        for (size_t i = 0; i < acc.g.size(); ++i) acc.g[i] += part.g[i];
        return acc;
      });
  for (uint64_t i = 0; i < nb; ++i) {
    for (uint64_t j = 0; j < i; ++j) out.a[j * nb + i] = out.a[i * nb + j];
  }
  return out;
}

// Selected rows, or none when one of them has a non-finite contribution (or,
// with `targets`, a non-finite target).
template <class Select>
std::optional<uint64_t> finite_selected_rows(const Rows& rows, Select select, bool targets) {
  uint64_t count = 0;
  for (uint64_t r = 0; r < rows.n; ++r) {
    if (!select(r)) continue;
    if (!all_finite(rows.row(r), rows.blocks) || (targets && !std::isfinite(rows.target(r)))) {
      return std::nullopt;
    }
    ++count;
  }
  return count;
}

template <class Select>
std::optional<std::vector<double>> solve_regression(const Rows& rows, Select select,
                                                    double lambda) {
  const uint64_t nb = rows.blocks;
  const std::optional<uint64_t> count = finite_selected_rows(rows, select, true);
  // More selected rows than blocks are required. With fewer, the fit is rejected.
  if (!count || *count <= nb) return std::nullopt;
  NormalEquations ne = normal_equations(rows, select, [&](uint64_t r) {
    // The target is the residual left with every multiplier at 1. The solve therefore gives each
    // multiplier's offset from 1, so the ridge shrinks toward 1 rather than 0.
    return std::pair(1.0, rows.target(r) - plain_sum(rows.row(r), nb));
  });
  double trace = 0.0;
  for (uint64_t i = 0; i < nb; ++i) trace += ne.a[i * nb + i];
  const double d = trace / static_cast<double>(nb);
  if (!std::isfinite(d) || !(d > 1e-18)) return std::nullopt;
  // The ridge scales with the mean diagonal, so it does not depend on the contributions' units. A
  // trace of 40 over 4 blocks with lambda 1 gives rho = 10 plus 1e-11.
  const double rho = d * 1e-12 + d * lambda;
  for (uint64_t i = 0; i < nb; ++i) ne.a[i * nb + i] += rho;
  std::vector<double> w = solve_or_zeros(nb, ne.a, ne.g);
  for (double& v : w) {
    v += 1.0;
    if (!std::isfinite(v)) return std::nullopt;
  }
  return w;
}

template <class Select>
std::optional<std::vector<double>> solve_logistic(const Rows& rows, Select select, double lambda) {
  const uint64_t nb = rows.blocks;
  const std::optional<uint64_t> count = finite_selected_rows(rows, select, false);
  if (!count || *count <= nb) return std::nullopt;
  double sq = 0.0;
  for (uint64_t r = 0; r < rows.n; ++r) {
    if (!select(r)) continue;
    const double* c = rows.row(r);
    for (uint64_t b = 0; b < nb; ++b) sq += c[b] * c[b];
  }
  // The mean squared contribution per block and row sets the ridge scale, as the mean diagonal
  // does in the regression solve.
  const double scale = sq / (static_cast<double>(nb) * static_cast<double>(*count));
  if (!std::isfinite(scale) || !(scale > 1e-18)) return std::nullopt;
  const double rho = std::max(scale, 1e-12) * lambda;
  // Newton starts from every multiplier at 1, the model as trained.
  std::vector<double> w(nb, 1.0);
  for (uint64_t it = 0; it < kNewtonSteps; ++it) {
    // Gradient of the log likelihood (labels as given) and the curvature.
    NormalEquations ne = normal_equations(rows, select, [&](uint64_t r) {
      const double margin = rows.base[r] + weighted_sum(rows.row(r), w);
      // Margins are capped at ±50 so exp never overflows; above 50, p is taken as exactly 1.
      const double p = margin > 50.0 ? 1.0 : 1.0 / (1.0 + std::exp(-std::max(margin, -50.0)));
      // Curvature is floored at 1e-8 so that confidently predicted rows still weigh in. The second
      // term is label minus probability.
      return std::pair(std::max(p * (1.0 - p), 1e-8), -(p - rows.y[r]));
    });
    for (uint64_t i = 0; i < nb; ++i) {
      // The ridge pulls toward multipliers of 1: its gradient enters g and its curvature enters
      // the diagonal.
      ne.g[i] -= rho * (w[i] - 1.0);
      ne.a[i * nb + i] += rho;
    }
    const std::vector<double> delta = solve_or_zeros(nb, ne.a, ne.g);
    if (delta.size() != nb || !all_finite(delta.data(), nb)) return std::nullopt;
    double largest = 0.0;
    for (uint64_t b = 0; b < nb; ++b) {
      // Each step is limited to ±1 and each weight to the cap. The loop ends once no step exceeds
      // 1e-5, or after kNewtonSteps steps.
      const double step = std::clamp(delta[b], -1.0, 1.0);
      largest = std::max(largest, std::fabs(step));
      w[b] = std::clamp(w[b] + step, -kMultiplierCap, kMultiplierCap);
    }
    if (largest < 1e-5) break;
  }
  return w;
}

// Unweighted log loss of the selected rows with multipliers v; none when no
// row is selected or the sum is not finite.
template <class Select>
std::optional<double> block_logloss(const Rows& rows, Select select, std::span<const double> v) {
  double sum = 0.0;
  uint64_t count = 0;
  for (uint64_t r = 0; r < rows.n; ++r) {
    if (!select(r)) continue;
    // Margins are clamped to ±50 so that log(1 + exp) stays finite. Labels above 0.5 count as
    // positive.
    const double c = std::clamp(rows.base[r] + weighted_sum(rows.row(r), v), -50.0, 50.0);
    sum += rows.y[r] > 0.5 ? std::log(1.0 + std::exp(-c)) : std::log(1.0 + std::exp(c));
    ++count;
  }
  if (count == 0 || !std::isfinite(sum)) return std::nullopt;
  return sum;
}

// Unlike block_logloss, this sums every row. A NaN or overflowing sum gives none.
std::optional<double> block_squared_error(const Rows& rows, std::span<const double> v) {
  double sum = 0.0;
  for (uint64_t r = 0; r < rows.n; ++r) {
    const double e = rows.target(r) - weighted_sum(rows.row(r), v);
    sum += e * e;
  }
  if (!std::isfinite(sum)) return std::nullopt;
  return sum;
}

std::optional<std::vector<double>> multipliers(std::vector<double> w, double blend) {
  for (double& v : w) {
    // Blending shrinks toward 1: w = 3 with blend 0.5 gives 2. A NaN survives the clamp and is
    // rejected by the check below.
    v = blend * (clamp_keep_nan(v, -kMultiplierCap, kMultiplierCap) - 1.0) + 1.0;
    if (!std::isfinite(v)) return std::nullopt;
  }
  return w;
}

struct Settings {
  bool binary = false;
  double lambda = 1.0;
  double blend = 1.0;
  double min_rel = 0.0;
};

template <class Select>
std::optional<std::vector<double>> fit_weights(const Rows& rows, Select select, const Settings& s) {
  return s.binary ? solve_logistic(rows, select, s.lambda) : solve_regression(rows, select, s.lambda);
}

// The k-fold audit on the training rows; true when the refit may go on.
bool audit_passes(const Rows& rows, const std::vector<uint64_t>& fold, uint64_t folds,
                  const Settings& s) {
  const uint64_t nb = rows.blocks;
  const std::vector<double> ones(nb, 1.0);
  double old_sum = 0.0, new_sum = 0.0;
  uint64_t count = 0;
  for (uint64_t k = 0; k < folds; ++k) {
    // Each fold is fitted on the other folds and scored on itself, so the audit measures the gain
    // on rows the fit did not see.
    const auto train = [&](uint64_t r) { return fold[r] != k; };
    const auto held = [&](uint64_t r) { return fold[r] == k; };
    std::optional<std::vector<double>> w = fit_weights(rows, train, s);
    if (!w) return false;
    const std::optional<std::vector<double>> v = multipliers(std::move(*w), s.blend);
    if (!v) return false;
    if (s.binary) {
      const std::optional<double> old_k = block_logloss(rows, held, ones);
      const std::optional<double> new_k = block_logloss(rows, held, *v);
      if (!old_k || !new_k) return false;
      old_sum += *old_k;
      new_sum += *new_k;
      // The binary audit skips the per-fold row checks that regression applies below.
      continue;
    }
    uint64_t fold_rows = 0;
    for (uint64_t r = 0; r < rows.n; ++r) {
      if (!held(r)) continue;
      const double* c = rows.row(r);
      const double t = rows.target(r);
      if (!std::isfinite(t) || !all_finite(c, nb)) return false;
      const double e_old = t - plain_sum(c, nb);
      const double e_new = t - weighted_sum(c, *v);
      old_sum += e_old * e_old;
      new_sum += e_new * e_new;
      ++fold_rows;
    }
    if (fold_rows < kMinFoldRows) return false;
    count += fold_rows;
  }
  // The old loss must be positive to act as the base of the relative test.
  if (!std::isfinite(old_sum) || !std::isfinite(new_sum) || !(old_sum > 1e-24)) return false;
  const double b = static_cast<double>(nb);
  if (s.binary) {
    const double n = static_cast<double>(std::max<uint64_t>(rows.n, 2));
    // The binary test adds half of B ln n to the new loss, where n is the count of all training
    // rows, and still requires the min_rel gain.
    return new_sum + 0.5 * b * std::log(n) <= old_sum * (1.0 - s.min_rel);
  }
  if (count < kMinFoldRows) return false;
  const double cnt = static_cast<double>(count);
  // Example: 1000 audited rows and 4 blocks give 4 ln 1000 ≈ 27.6. The new error must then be at
  // most about exp(-0.0276) ≈ 0.973 of the old, besides the min_rel gain.
  return new_sum <= old_sum * (1.0 - s.min_rel) &&
         cnt * std::log(std::max(new_sum / old_sum, 1e-30)) + b * std::log(cnt) <= 0.0;
}

// Folds of the audit, or empty when no audit runs.
std::vector<uint64_t> audit_fold_list(const VelloxModel& m, bool binary, uint64_t n_rows,
                                      uint64_t blocks) {
  // A fraction of 0.2 gives 5 folds, 0.3 gives 3.
  const uint64_t folds = corrective_audit_folds(m.corrective_audit_fraction);
  // No audit runs under 80 rows, or when the rows do not exceed blocks + 2.
  if (folds == 0 || n_rows < kMinAuditRows || blocks + 2 >= n_rows) return {};
  std::vector<uint64_t> fold(n_rows);
  std::vector<uint64_t> sizes(folds, 0);
  for (uint64_t r = 0; r < n_rows; ++r) {
    fold[r] = corrective_audit_fold(m.seed, binary, r, folds);
    ++sizes[fold[r]];
  }
  const uint64_t smallest = *std::min_element(sizes.begin(), sizes.end());
  const uint64_t largest = *std::max_element(sizes.begin(), sizes.end());
  // Hash-assigned folds can be uneven, so both the smallest fold and the rows left for fitting
  // when the largest fold is held out are checked.
  if (smallest < kMinFoldRows || n_rows - largest < std::max<uint64_t>(blocks + 2, 32)) return {};
  return fold;
}

bool eval_accepts(const Rows& ev, std::span<const double> v, const Settings& s) {
  const uint64_t nb = ev.blocks;
  const std::vector<double> ones(nb, 1.0);
  // n is the evaluation row count, floored at 2 so that the log penalty stays positive.
  const double n = static_cast<double>(std::max<uint64_t>(ev.n, 2));
  const double b = static_cast<double>(nb);
  if (s.binary) {
    const auto all = [](uint64_t) { return true; };
    const std::optional<double> old_loss = block_logloss(ev, all, ones);
    const std::optional<double> new_loss = block_logloss(ev, all, v);
    if (!old_loss || !new_loss) return false;
    return *new_loss + 0.5 * b * std::log(n) <= *old_loss * (1.0 - s.min_rel);
  }
  const std::optional<double> old_err = block_squared_error(ev, ones);
  const std::optional<double> new_err = block_squared_error(ev, v);
  if (!old_err || !new_err) return false;
  return *new_err <= *old_err * (1.0 - s.min_rel) &&
         n * std::log(std::max(*new_err / std::max(*old_err, 1e-30), 1e-30)) + b * std::log(n) <= 0.0;
}

// The evaluation rows with their bases and contributions, or none when they
// are absent or do not match the training layout.
std::optional<Rows> evaluation_rows(const VelloxModel& m, const BinnedData& bins, uint64_t n_cols,
                                    const std::optional<EvalRows>& eval,
                                    const std::vector<uint64_t>& block_of, uint64_t blocks) {
  if (!eval) return std::nullopt;
  const uint64_t n = eval->n_eval_rows;
  // Absent, empty or mis-sized evaluation rows produce none. The caller then skips the evaluation
  // check instead of stopping the refit.
  if (n == 0 || eval->eval_y.size() != n || eval->eval_x.size() != n * n_cols) return std::nullopt;
  EngineeredMatrix em = build_engineered_matrix(m, eval->eval_x, n, n_cols);
  // The engineered width must equal the training bins' feature count, so that tree splits index
  // the same columns.
  if (em.width != bins.n_features) return std::nullopt;
  Rows ev;
  ev.n = n;
  ev.blocks = blocks;
  ev.y = eval->eval_y;
  if (eval->eval_init_score) {
    const std::span<const double> s = *eval->eval_init_score;
    // An evaluation init score of the wrong length falls back to base_score.
    ev.base = s.size() == n ? std::vector<double>(s.begin(), s.end()) : std::vector<double>(n, m.base_score);
  } else if (!m.vertical_prior.effects.empty()) {
    ev.base.resize(n);
    for (uint64_t r = 0; r < n; ++r) {
      ev.base[r] = vertical_prior_value(m.vertical_prior, eval->eval_x.subspan(r * n_cols, n_cols));
    }
  } else {
    ev.base.assign(n, m.base_score);
  }
  eval_contributions(m, bins, em.values, em.width, block_of, ev);
  return ev;
}

}  // namespace

std::vector<uint64_t> corrective_tree_blocks(uint64_t n_trees, uint64_t n_blocks) {
  std::vector<uint64_t> block_of(n_trees, 0);
  if (n_blocks == 0) return block_of;
  for (uint64_t k = 0; k < n_blocks; ++k) {
    // Trees are split into contiguous runs in order: 10 trees in 3 blocks go to trees 0-2, 3-5 and
    // 6-9.
    const uint64_t start = k * n_trees / n_blocks;
    const uint64_t end = std::min(std::max((k + 1) * n_trees / n_blocks, start + 1), n_trees);
    for (uint64_t t = start; t < end; ++t) block_of[t] = k;
  }
  return block_of;
}

uint64_t corrective_audit_fold(uint64_t seed, bool binary, uint64_t row, uint64_t folds) {
  const uint64_t salt = binary ? kBinarySalt : kRegressionSalt;
  // folds must be nonzero, since it is used as the modulus.
  return splitmix64_finalize((seed ^ salt) + kGoldenGamma + row) % folds;
}

uint64_t corrective_audit_folds(double fraction) {
  // NaN, and any value at or below 0, disables the audit. Otherwise 1 / fraction is rounded and
  // clamped to 2 to 10 folds, so 0.5 gives 2 and 0.05 gives 10.
  const double a = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 0.5);
  if (!(a > 0.0)) return 0;
  return std::clamp<uint64_t>(saturating_cast<uint64_t>(std::round(1.0 / a)), 2, 10);
}

void corrective_block_refit(VelloxModel& m, const BinnedData& bins, std::span<const double> x,
                            uint64_t n_rows, uint64_t n_cols, std::span<const double> y,
                            std::optional<std::span<const double>> initial_margins,
                            std::optional<EvalRows> eval) {
  const TaskKind task = parse_task(m.task);
  const bool binary = task == TaskKind::Binary;
  const uint64_t n_trees = m.trees.size();
  // Every gate here returns without touching the model.
  if (!m.corrective_block_refit || (task != TaskKind::Regression && !binary)) return;
  // A learning rate near zero would leave every contribution near zero.
  if (y.size() != n_rows || n_rows == 0 || !(std::fabs(m.learning_rate) > 1e-15)) return;
  // Models with a positive dart_rate are left alone, since the refit overwrites dart_tree_weights.
  if (n_trees < m.corrective_min_trees || m.dart_rate > 0.0) return;
  const uint64_t b0 = std::min<uint64_t>(n_trees, m.corrective_blocks);
  // The block count must stay below the row count (at least one block is allowed), leaving more
  // rows than unknowns.
  if (b0 > std::max<uint64_t>(n_rows - 1, 1)) return;
  // Training bins must hold exactly the raw plus engineered columns for these rows.
  if (n_cols + engineered_column_count(m, n_cols) != bins.n_features || bins.n_rows != n_rows ||
      x.size() != n_rows * n_cols) {
    return;
  }
  if (initial_margins && initial_margins->size() < n_rows) return;
  // Score nodes exist only with the loop's self-score column, which the width
  // gate above already turns away.
  for (const DecisionTree& t : m.trees) {
    if (has_score_node(t)) return;
  }
  // A block count of zero still yields one block.
  const uint64_t blocks = std::max<uint64_t>(b0, 1);
  const std::vector<uint64_t> block_of = corrective_tree_blocks(n_trees, blocks);
  const Settings s{binary, m.corrective_lambda, m.corrective_blend, m.corrective_min_rel_improve};

  Rows rows;
  rows.n = n_rows;
  rows.blocks = blocks;
  rows.y = y;
  // Initial margins may be longer than n_rows; only the first n_rows are used.
  rows.base = initial_margins ? std::vector<double>(initial_margins->begin(),
                                                    initial_margins->begin() + n_rows)
                              : std::vector<double>(n_rows, m.base_score);
  training_contributions(m, bins, block_of, rows);

  const std::vector<uint64_t> fold = audit_fold_list(m, binary, n_rows, blocks);
  if (!fold.empty()) {
    const uint64_t folds = corrective_audit_folds(m.corrective_audit_fraction);
    // A failed audit ends the refit before the full fit runs.
    if (!audit_passes(rows, fold, folds, s)) return;
  }
  std::optional<std::vector<double>> w = fit_weights(rows, [](uint64_t) { return true; }, s);
  if (!w) return;
  const std::optional<std::vector<double>> v = multipliers(std::move(*w), s.blend);
  if (!v) return;

  // With no usable evaluation rows, the full-fit multipliers are accepted unchecked.
  const std::optional<Rows> ev = evaluation_rows(m, bins, n_cols, eval, block_of, blocks);
  if (ev && !eval_accepts(*ev, *v, s)) return;

  // Every tree's weight becomes its block's multiplier, replacing any weight the tree had before.
  m.dart_tree_weights.assign(n_trees, 1.0);
  for (uint64_t t = 0; t < n_trees; ++t) m.dart_tree_weights[t] = (*v)[block_of[t]];
}

}  // namespace vellox
