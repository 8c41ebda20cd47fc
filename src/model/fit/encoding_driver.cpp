/*
 * Builds the categorical encoding columns of a fit and appends each group to the training bins, in
 * order: ordered statistics, fold evidence, optional demotion of raw categorical columns, then
 * residual evidence. Residual evidence grows a small boosted model per fold on the other folds'
 * rows, takes each row's out-of-fold residual, and encodes every row of a tuple key group by the
 * residuals of that group outside the row's fold. The probe and the encoding share one fold
 * assignment (same seed and fold count), so a row's own fold is held out in both steps. The full
 * per-key tables and the prior go to the model for new rows.
 */
#include "model/fit/encoding_driver.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "model/encodings/cat_fold_evidence.h"
#include "model/encodings/ordered_ctr.h"
#include "model/encodings/tuple_keys.h"
#include "model/task_kind.h"
#include "tree/bins/binning_columns.h"
#include "tree/grow/grow_depthwise.h"
#include "tree/walk/score_update.h"
#include "util/errors.h"
#include "util/numeric.h"
#include "util/parallel.h"
#include "util/rng.h"

namespace vellox {

namespace {

// Residual evidence is skipped below this many training rows.
constexpr uint64_t kProbeMinRows = 80;
constexpr uint64_t kMaxProbeFolds = 16;
constexpr uint64_t kProbeMaxDepth = 3;
constexpr double kProbeStep = 0.3;
constexpr uint64_t kRoundSeedStep = 0x9E3779B9ull;
constexpr double kWeightSmooth = 1.32;
// Exponent damping the sum over tuples: with 4 tuples the sum is divided by 4^0.723 ≈ 2.72 rather
// than 4.
constexpr double kTupleDamping = 0.723;

bool declared(const std::vector<bool>& cat_features, uint64_t f) {
  return f < cat_features.size() && cat_features[f];
}

// Card is the edge count, plus one when the column is binned as categorical.
uint64_t card_of(const BinnedData& bins, uint64_t f) {
  return bins.bin_edges[f].size() + (bins.is_categorical[f] ? 1 : 0);
}

// The margin is clamped to [-30, 30] before exp, so a large negative margin cannot overflow.
double sigmoid_clamped(double m) { return 1.0 / (1.0 + std::exp(-clamp_keep_nan(m, -30.0, 30.0))); }

// Out-of-fold margins of a small boosted model: per fold, cfe_residual_rounds
// depth-3 trees grown on the other folds' rows, the same tree seeds in every
// fold.
std::vector<double> out_of_fold_margins(const VelloxModel& m, const BinnedData& bins,
                                        std::span<const double> y, uint64_t n_rows, uint64_t n_cols,
                                        double base) {
  const bool binary = parse_task(m.task) == TaskKind::Binary;
  // Only raw declared columns above the demotion card are masked; appended encoding columns stay
  // available to the probe trees.
  std::vector<uint8_t> mask(bins.n_features, 1);
  for (uint64_t f = 0; f < std::min(n_cols, bins.n_features); ++f) {
    if (declared(m.cat_features, f) && card_of(bins, f) > m.cfe_demote_min_card) mask[f] = 0;
  }
  // Same fold count and seed as in residual_evidence, so the folds held out here are the folds
  // excluded there.
  const uint64_t folds = residual_probe_folds(m.cfe_folds, n_rows);
  const std::vector<uint32_t> fold = residual_probe_fold_of_rows(m.seed, n_rows, folds);
  GrowBuffers buffers;
  GrowParams p;
  // Regularisation is at least 1 and has no L1 or gamma, so the small probe trees stay smooth.
  p.rules.lambda_reg = std::fmax(m.lambda_reg, 1.0);
  p.rules.l1_reg = 0.0;
  p.rules.gamma = 0.0;
  p.rules.min_child_weight = 1.0;
  p.max_depth = kProbeMaxDepth;
  p.rules.feature_mask = mask;
  p.buffers = &buffers;

  std::vector<double> oof(n_rows), margin(n_rows), g(n_rows), h(n_rows);
  std::vector<uint32_t> rows;
  for (uint64_t k = 0; k < folds; ++k) {
    rows.clear();
    for (uint64_t r = 0; r < n_rows; ++r) {
      if (fold[r] != k) rows.push_back(static_cast<uint32_t>(r));
    }
    // Each fold restarts from the base, so no fold's trees leak into another fold's margins.
    std::fill(margin.begin(), margin.end(), base);
    for (uint64_t round = 0; round < m.cfe_residual_rounds; ++round) {
      // Gradients are those of log loss (hessian floored at 1e-6) or squared error. They are
      // computed for every row, but only `rows` feed the tree.
      parallel_chunks(n_rows, 4096, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
          if (binary) {
            const double pr = sigmoid_clamped(margin[i]);
            g[i] = pr - y[i];
            h[i] = std::max(pr * (1.0 - pr), 1e-6);
          } else {
            g[i] = margin[i] - y[i];
            h[i] = 1.0;
          }
        }
      });
      // The seed depends only on the round, so round r uses the same seed in every fold.
      p.rules.seed = m.seed ^ (round * kRoundSeedStep);
      const DecisionTree tree = grow_tree_depthwise(bins, g, h, rows, p);
      // Every row's margin, held-out rows included, moves by 0.3 times the tree output.
      predict_binned_parallel(tree, bins, margin, kProbeStep);
    }
    for (uint64_t r = 0; r < n_rows; ++r) {
      // Only the held-out fold's margins are kept, so each row's value comes from trees that never
      // saw it.
      if (fold[r] == k) oof[r] = margin[r];
    }
  }
  return oof;
}

// One tuple's residual column and table; acc receives every row's value.
std::vector<double> tuple_residual_column(const std::vector<int64_t>& keys,
                                          const std::vector<double>& resid,
                                          const std::vector<uint32_t>& fold, uint64_t folds,
                                          double smooth, double prior, CfeTable& table) {
  const uint64_t n = keys.size();
  GroupStats groups;
  std::vector<size_t> group_of(n, KeyIndex::kAbsent);
  for (uint64_t r = 0; r < n; ++r) {
    // Rows with a missing tuple key join no group and keep the value 0.
    if (keys[r] != MISSING_TUPLE_KEY) group_of[r] = groups.add(keys[r], resid[r]);
  }
  // Cells are group-major: cell = group * folds + fold.
  std::vector<uint64_t> fold_counts(groups.size() * folds, 0);
  std::vector<double> fold_sums(groups.size() * folds, 0.0);
  for (uint64_t r = 0; r < n; ++r) {
    if (group_of[r] == KeyIndex::kAbsent) continue;
    const size_t cell = group_of[r] * folds + fold[r];
    fold_counts[cell] += 1;
    fold_sums[cell] += resid[r];
  }
  std::vector<double> column(n, 0.0);
  for (uint64_t r = 0; r < n; ++r) {
    const size_t g = group_of[r];
    if (g == KeyIndex::kAbsent) continue;
    const size_t cell = g * folds + fold[r];
    // Rows of the same group outside this row's fold. The row's own fold, and so its own residual,
    // is excluded.
    const double n_out = static_cast<double>(groups.counts[g] - fold_counts[cell]);
    column[r] = residual_evidence_value(smooth, prior, n_out, groups.sums[g] - fold_sums[cell]);
  }
  // The stored table keeps full counts and sums with no fold exclusion, for rows seen after
  // training.
  table.clear();
  for (size_t g = 0; g < groups.size(); ++g) {
    table[groups.keys[g]] = {static_cast<double>(groups.counts[g]), {groups.sums[g]}};
  }
  return column;
}

ColumnList residual_evidence(VelloxModel& m, const BinnedData& bins, std::span<const double> x,
                             std::span<const double> y, uint64_t n_rows, uint64_t n_cols) {
  const TaskKind task = parse_task(m.task);
  // Skipped without rounds, below 80 rows, without tuples, or for other tasks; the model then
  // keeps the cleared tables.
  if (m.cfe_residual_rounds == 0 || n_rows < kProbeMinRows || m.cfe_tuples.empty() ||
      (task != TaskKind::Regression && task != TaskKind::Binary)) {
    return {};
  }
  const bool binary = task == TaskKind::Binary;
  double sum = 0.0;
  for (uint64_t r = 0; r < n_rows; ++r) sum += y[r];
  const double mean = sum / static_cast<double>(n_rows);
  double base = mean;
  if (binary) {
    const double p = clamp_keep_nan(mean, 1e-6, 0.999999);
    // The binary base is the log-odds of the clamped mean label: a mean of 0.25 gives log(1/3) ≈
    // -1.099.
    base = std::log(p / (1.0 - p));
  }
  const std::vector<double> oof = out_of_fold_margins(m, bins, y, n_rows, n_cols, base);
  std::vector<double> resid(n_rows);
  double resid_sum = 0.0;
  for (uint64_t r = 0; r < n_rows; ++r) {
    // Binary residuals are on the probability scale, label minus the sigmoid of the out-of-fold
    // margin.
    resid[r] = binary ? y[r] - sigmoid_clamped(oof[r]) : y[r] - oof[r];
    resid_sum += resid[r];
  }
  const double prior = resid_sum / static_cast<double>(n_rows);
  const double smooth = std::fmax(m.cfe_smooth, 1e-6);
  const uint64_t folds = residual_probe_folds(m.cfe_folds, n_rows);
  const std::vector<uint32_t> fold = residual_probe_fold_of_rows(m.seed, n_rows, folds);

  const size_t n_tuples = m.cfe_tuples.size();
  ColumnList columns;
  std::vector<CfeTable> tables(n_tuples);
  std::vector<double> acc(n_rows, 0.0);
  for (size_t t = 0; t < n_tuples; ++t) {
    const std::vector<int64_t> keys = hash_tuple_keys(x, n_rows, n_cols, m.cfe_tuples[t]);
    columns.push_back(tuple_residual_column(keys, resid, fold, folds, smooth, prior, tables[t]));
    for (uint64_t r = 0; r < n_rows; ++r) acc[r] += columns.back()[r];
  }
  const double scale = std::pow(static_cast<double>(std::max<size_t>(n_tuples, 1)), kTupleDamping);
  std::vector<double> aggregate(n_rows);
  // The aggregate column is appended after the per-tuple columns as the last column.
  for (uint64_t r = 0; r < n_rows; ++r) aggregate[r] = prior + acc[r] / scale;
  columns.push_back(std::move(aggregate));
  m.cfe_resid_tables = std::move(tables);
  m.cfe_resid_prior = prior;
  return columns;
}

}  // namespace

uint64_t residual_probe_folds(uint64_t cfe_folds, uint64_t n_rows) {
  // Example: cfe_folds 20 with 100 rows gives min(20, 12) = 12 folds. cfe_folds 0 becomes 2, and
  // the result never exceeds 16.
  const uint64_t wanted = std::min(std::max<uint64_t>(cfe_folds, 2), n_rows / 8);
  return std::min<uint64_t>(std::max<uint64_t>(wanted, 2), kMaxProbeFolds);
}

std::vector<uint32_t> residual_probe_fold_of_rows(uint64_t seed, uint64_t n_rows, uint64_t folds) {
  std::vector<uint64_t> perm(n_rows);
  for (uint64_t i = 0; i < n_rows; ++i) perm[i] = i;
  Rng rng(seed);
  rng.shuffle(std::span<uint64_t>(perm));
  std::vector<uint32_t> fold(n_rows);
  // Assignment is by shuffled position, so fold sizes differ by at most one.
  for (uint64_t i = 0; i < n_rows; ++i) fold[perm[i]] = static_cast<uint32_t>(i % folds);
  return fold;
}

double residual_evidence_value(double smooth, double prior, double n_out, double s_out) {
  // The smoothed out-of-fold mean minus the prior, times a weight that grows with n_out. Example:
  // s 1, p 0, n_out 3, s_out 1.5 gives 0.375 * 3 / 4.32 ≈ 0.260. With n_out 0 the value is 0.
  return ((smooth * prior + s_out) / (smooth + n_out) - prior) * n_out /
         (kWeightSmooth * smooth + n_out);
}

void demote_raw_categorical(BinnedData& bins, const std::vector<bool>& cat_features,
                            uint64_t n_cols, uint64_t min_card) {
  const uint64_t n = bins.n_rows;
  const uint64_t limit = std::min<uint64_t>(n_cols, bins.n_features);
  bool changed = false;
  for (uint64_t f = 0; f < limit; ++f) {
    if (!declared(cat_features, f)) continue;
    const bool keyed = f < bins.cll_is_categorical.size() && bins.cll_is_categorical[f];
    // A column counts as hashed when it is keyed categorical yet binned as numeric. It is demoted
    // whatever its card.
    const bool hashed = keyed && !bins.is_categorical[f];
    if (!hashed && card_of(bins, f) <= min_card) continue;
    uint16_t* col = bins.bin_indices.data() + f * n;
    for (uint64_t r = 0; r < n; ++r) {
      // Missing bins stay missing, so missing and present values still split apart.
      if (col[r] != MISSING_BIN) col[r] = 0;
    }
    // The sparse copy of non-missing bins is rewritten too, when its offsets cover f.
    if (f + 1 < bins.non_missing_offsets.size()) {
      for (uint64_t i = bins.non_missing_offsets[f]; i < bins.non_missing_offsets[f + 1]; ++i) {
        if (bins.non_missing_bin_values[i] != MISSING_BIN) bins.non_missing_bin_values[i] = 0;
      }
    }
    if (f < bins.cll_is_categorical.size()) bins.cll_is_categorical[f] = false;
    bins.bin_edges[f] = {0.0};
    changed = true;
  }
  // The row-major cache is rebuilt from the rewritten bins on next use.
  if (changed) clear_row_major_cache(bins);
}

std::vector<uint64_t> demoted_columns(const BinnedData& bins, const std::vector<bool>& cat_features,
                                      uint64_t n_cols) {
  std::vector<uint64_t> out;
  const uint64_t limit = std::min<uint64_t>(n_cols, bins.cll_is_categorical.size());
  for (uint64_t f = 0; f < limit; ++f) {
    const bool categorical = f < bins.is_categorical.size() && bins.is_categorical[f];
    // A demoted column is recognised by keyed-categorical false on a column that is categorical or
    // declared.
    if (!bins.cll_is_categorical[f] && (categorical || declared(cat_features, f))) out.push_back(f);
  }
  return out;
}

std::vector<bool> new_row_categorical(const BinnedData& bins, const std::vector<bool>& cat_features,
                                      uint64_t n_cols) {
  std::vector<bool> flags = bins.is_categorical;
  for (const uint64_t f : demoted_columns(bins, cat_features, n_cols)) {
    if (f < flags.size()) flags[f] = false;
  }
  return flags;
}

EncodingEdges fit_encodings(VelloxModel& m, BinnedData& bins, std::span<const double> x,
                            std::span<const double> y, uint64_t n_rows, uint64_t n_cols,
                            uint64_t bin_budget) {
  EncodingEdges out;
  const auto append_group = [&](ColumnList columns, EdgeLists& edges) {
    if (columns.empty()) return;
    append_binned_columns(bins, columns, bin_budget);
    // The group's edges are taken as the last columns.size() edge lists after appending, one per
    // appended column.
    edges.assign(bins.bin_edges.end() - static_cast<std::ptrdiff_t>(columns.size()),
                 bins.bin_edges.end());
  };
  append_group(fit_ordered_ctr(m, x, y, n_rows, n_cols), out.ordered_ctr);
  append_group(fit_cat_fold_evidence(m, x, y, n_rows, n_cols), out.fold_evidence);
  if (m.cfe_demote_raw && !m.cfe_tuples.empty() && n_cols > 0) {
    demote_raw_categorical(bins, m.cat_features, n_cols, m.cfe_demote_min_card);
  }
  // Reset first, so a skipped residual step leaves empty tables and a zero prior instead of those
  // of an earlier fit.
  m.cfe_resid_tables.clear();
  m.cfe_resid_prior = 0.0;
  append_group(residual_evidence(m, bins, x, y, n_rows, n_cols), out.residuals);
  return out;
}

}  // namespace vellox
