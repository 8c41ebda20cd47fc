/*
 * Prepares a PredictContext for one call. It sorts each tree by the node kinds it holds, sets
 * per-tree walk flags, and for larger calls compiles flat copies of the trees a plain walk can
 * take. It also derives per-column soft-routing scales, picks each row's start value, and checks
 * that the buffers cover the rows before a row loop. For the bin forms, prepare_plain_trees copies
 * only trees whose bins_plain flag set_tree_flags has already filled.
 */
#include "model/predict/predict_context.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "model/fit/vertical_prior.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {

// One node of a kind marks the whole tree, so each array is OR-folded. terms comes from the slope
// vectors being non-empty, whatever they contain.
TreeKinds tree_kinds(const DecisionTree& t) {
  TreeKinds k;
  for (const uint32_t f : t.oblique_features) k.oblique = k.oblique || f != NO_FEATURE;
  for (const bool b : t.is_oblique_split) k.oblique = k.oblique || b;
  for (const bool b : t.is_cat_split) k.cat = k.cat || b;
  for (const uint32_t f : t.cat_pair_feat2) k.cat_pair = k.cat_pair || f != NO_FEATURE;
  for (const uint32_t f : t.split_features) k.score = k.score || f == SCORE_FEATURE;
  for (const auto& l : t.cat_lookups) k.lookup = k.lookup || l.has_value();
  k.terms = !t.ramp_slopes.empty() || !t.leaf_pair_slopes.empty() || !t.quad_slopes.empty();
  return k;
}

bool set_tree_flags(PredictContext& c, uint64_t n, bool with_bins_flags, bool with_raw_flags) {
  // Clamped to the tree count. The flag vectors get exactly n entries, so a later index at or past
  // n reads as absent.
  n = std::min<uint64_t>(n, c.trees.size());
  c.score_split.assign(n, 0);
  if (with_bins_flags) c.bins_plain.assign(n, 0);
  if (with_raw_flags) c.raw_plain.assign(n, 0);
  // Large ensembles (a tree per class and round) make this a call's fixed
  // cost; each chunk writes only its own trees' flags.
  constexpr size_t kTreeChunk = 64;
  // Each tree writes its own byte here rather than a shared bool, so the chunks never write the
  // same memory. With n of 0, find sees an empty range and the result is true.
  std::vector<uint8_t> row_major(n, 0);
  parallel_chunks(n, kTreeChunk, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const TreeKinds k = tree_kinds(c.trees[i]);
      c.score_split[i] = k.score;
      if (with_bins_flags) c.bins_plain[i] = k.bins_plain();
      if (with_raw_flags) c.raw_plain[i] = k.raw_plain();
      row_major[i] = k.row_major_ok();
    }
  });
  return std::find(row_major.begin(), row_major.end(), 0) == row_major.end();
}

void prepare_plain_trees(PredictContext& c) {
  // Below this many rows the copies cost more than they save.
  constexpr uint64_t kMinRows = 32;
  c.plain_trees.clear();
  // No copies for fewer than 32 rows, for soft routing on raw rows, or for form Thresholds, which
  // walks its own threshold copies.
  if (c.n_rows < kMinRows || (c.form == RowForm::Raw && c.soft) ||
      c.form == RowForm::Thresholds) {
    return;
  }
  const uint64_t n = std::min<uint64_t>(c.n_trees_used, c.trees.size());
  c.plain_trees.resize(n);
  parallel_for_each(n, [&](size_t i) {
    const DecisionTree& t = c.trees[i];
    // Raw rows test tree_kinds directly, so they do not depend on raw_plain having been filled.
    // The bin forms rely on bins_plain, and an index past its end gets no copy.
    if (c.form == RowForm::Raw) {
      if (tree_kinds(t).raw_plain()) c.plain_trees[i] = compile_raw_plain_tree(t, *c.binned, c.width);
    } else if (i < c.bins_plain.size() && c.bins_plain[i]) {
      c.plain_trees[i] = compile_plain_tree(t, c.width);
    }
  });
}

// Example: edges {0, 2, 10} give (10 - 0) / 3, about 3.33. Columns with fewer than two edges, a
// zero span, or no edge list keep 1.0.
std::vector<double> soft_scales_for(const BinnedData& d, uint64_t width) {
  std::vector<double> scales(width, 1.0);
  for (uint64_t j = 0; j < width && j < d.bin_edges.size(); ++j) {
    const auto& e = d.bin_edges[j];
    if (e.size() >= 2 && e.back() - e.front() > 0.0) {
      scales[j] = (e.back() - e.front()) / static_cast<double>(e.size());
    }
  }
  return scales;
}

// Order of precedence: init score over vertical prior over base score.
double start_value(const PredictContext& c, uint64_t r) {
  if (c.has_init_score) return c.init_score[r];
  if (c.use_vertical_prior) return vertical_prior_value(*c.vertical_prior, c.raw_row(r));
  return c.base_score;
}

void check_context_sizes(const PredictContext& c, uint64_t values_per_row) {
  const auto fail = [](const char* what) {
    throw InternalError(std::string("predict context: ") + what + " shorter than the rows");
  };
  const uint64_t n = c.n_rows;
  if (c.rows.size() < n * c.width) fail("rows");
  if (c.raw_rows.size() < n * c.raw_width) fail("raw rows");
  // A values_per_row of 0 still needs one value per row. Row and raw spans may be longer than
  // needed, but the bin spans must match n * width exactly.
  if (c.has_init_score && c.init_score.size() < n * std::max<uint64_t>(values_per_row, 1)) {
    fail("init_score");
  }
  if (c.form == RowForm::RowBins && c.row_bins.size() != n * c.width) fail("row bins");
  if (c.form == RowForm::ColumnBins && c.column_bins.size() != n * c.width) fail("column bins");
  if (c.form == RowForm::Thresholds && c.threshold_trees.size() < c.n_trees_used) {
    fail("threshold trees");
  }
  if (c.binned == nullptr) throw InternalError("predict context: no training bins");
  if (c.use_vertical_prior && c.vertical_prior == nullptr) {
    throw InternalError("predict context: no vertical prior");
  }
}

}  // namespace vellox
