/*
 * Single-output prediction kernels in five variants that differ in which trees they walk, which
 * walk each tree takes, its multiplier and the finishing step. A row's value is its start value
 * plus each walked tree's output times its multiplier, summed in tree order. Single-row entries
 * choose walks and multipliers tree by tree. Row loops build one Plan per call and share it
 * read-only across parallel_chunks workers. Each worker fills a stack accumulator for its rows and
 * then finishes them; checkpoint variants also snapshot the running sum after chosen tree counts.
 */
#include "model/predict/row_kernels.h"

#include <algorithm>
#include <cmath>

#include "model/poisson_mean.h"
#include "model/predict/row_kernels_impl.h"
#include "util/errors.h"
#include "util/numeric.h"
#include "util/parallel.h"

namespace vellox {

using kernel_detail::Walk;

namespace {

// Predict alone adds category offsets and may take soft or plain raw walks; Pruned and Masked drop
// tree weights and the Poisson mean.
enum class Kernel { Predict, Truncated, Checkpoints, Pruned, Masked };

// Rows per block of the row loops: the block's accumulators live on the stack
// and its bins stay in cache while every tree is walked over it. Threshold
// walks prepare their rows in smaller pieces, so their blocks can be larger
// (a heap walk pass takes 512 rows).
constexpr size_t kRowBlock = 256;
// Also the size of the stack accumulators in the row loops, which are sized for the largest block
// row_block returns.
constexpr size_t kMaxRowBlock = 512;  // threshold walks

size_t row_block(const PredictContext& c) {
  return c.form == RowForm::Thresholds ? kMaxRowBlock : kRowBlock;
}

// Pruned and Masked walk every tree. The others stop at n_trees_used, capped at the tree count:
// 100 trees with n_trees_used 150 walk 100.
uint64_t trees_walked(const PredictContext& c, Kernel k) {
  const uint64_t all = c.trees.size();
  if (k == Kernel::Pruned || k == Kernel::Masked) return all;
  return std::min<uint64_t>(c.n_trees_used, all);
}

// For Pruned and Masked a scored split wins over any other choice. A mask shorter than the trees
// leaves the trees past its end walked. Other kernels follow the row form, and only the raw form
// falls through to the scored, soft and plain checks.
Walk choose_walk(const PredictContext& c, uint64_t i, Kernel k) {
  using kernel_detail::flag;
  const bool score = flag(c.score_split, i);
  switch (k) {
    case Kernel::Pruned:
      if (score) return Walk::RawScored;
      return kernel_detail::use_pruned(c, i) ? Walk::RawPruned : Walk::Raw;
    case Kernel::Masked:
      if (i < c.tree_mask.size() && c.tree_mask[i] == 0) return Walk::Skip;
      return score ? Walk::RawScored : Walk::Raw;
    default:
      break;
  }
  switch (c.form) {
    case RowForm::Thresholds:
      return Walk::Thresholds;
    case RowForm::RowBins:
      return flag(c.bins_plain, i) ? Walk::RowBinsPlain : Walk::RowBins;
    case RowForm::ColumnBins:
      if (score) return Walk::BinsScored;
      return flag(c.bins_plain, i) ? Walk::BinsPlain : Walk::Bins;
    case RowForm::Raw:
      break;
  }
  if (score) return Walk::RawScored;
  // Soft and plain raw walks are offered only to Predict, so Truncated and Checkpoints take the
  // plain Raw walk here.
  if (k == Kernel::Predict) {
    if (c.soft) return Walk::Soft;
    if (flag(c.raw_plain, i)) return Walk::RawPlain;
  }
  return Walk::Raw;
}

// Pruned and Masked ignore dart tree weights and use the tree factor alone.
double tree_mult(const PredictContext& c, uint64_t i, Kernel k) {
  if (k == Kernel::Pruned || k == Kernel::Masked) return c.tree_factor;
  return kernel_detail::tree_weight(c, i) * c.tree_factor;
}

// Category offsets of a "binary" model, after all trees.
double add_cat_offsets(const PredictContext& c, uint64_t r, double t) {
  const auto x = c.raw_row(r);
  for (size_t j = 0; j < c.cat_offset_maps.size() && j < c.raw_width; ++j) {
    const OrderedCtrMap& map = c.cat_offset_maps[j];
    if (map.empty() || !std::isfinite(x[j])) continue;
    const auto it = map.find(saturating_cast<int64_t>(x[j]));
    if (it != map.end()) t += it->second;
  }
  return t;
}

// Offsets go only into Predict and come before the Poisson mean, so they shift the margin rather
// than the mean. Pruned, Masked and Checkpoints return the margin unchanged here.
double finish(const PredictContext& c, Kernel k, uint64_t r, double t) {
  if (k == Kernel::Predict && c.apply_cat_offsets) t = add_cat_offsets(c, r, t);
  if ((k == Kernel::Predict || k == Kernel::Truncated) && c.exp_output) {
    t = predicted_poisson_mean(t);
  }
  return t;
}

// Checkpoint values apply the Poisson mean but never the category offsets.
double snapshot(const PredictContext& c, double t) {
  return c.exp_output ? predicted_poisson_mean(t) : t;
}

// The walk and multiplier of every walked tree, decided once per call.
struct Plan {
  std::vector<Walk> walks;
  std::vector<double> mults;
};

Plan make_plan(const PredictContext& c, Kernel k) {
  Plan p;
  const uint64_t n = trees_walked(c, k);
  p.walks.resize(n);
  p.mults.resize(n);
  for (uint64_t i = 0; i < n; ++i) {
    p.walks[i] = choose_walk(c, i, k);
    p.mults[i] = tree_mult(c, i, k);
  }
  return p;
}

// Start values, then every tree over the block [r0, r1). Threshold walks
// take the rows block_rows(c) at a time through every tree; each row
// still sums its trees in tree order, so the split never changes a result.
void run_block(const PredictContext& c, const Plan& p, uint64_t r0, uint64_t r1, double* acc) {
  // Start values must be in place before any tree adds to acc.
  for (uint64_t r = r0; r < r1; ++r) acc[r - r0] = start_value(c, r);
  if (c.form != RowForm::Thresholds) {
    for (uint64_t i = 0; i < p.walks.size(); ++i) {
      kernel_detail::add_tree(c, i, p.walks[i], p.mults[i], r0, r1, acc, 1);
    }
    return;
  }
  // Buffers are reused from sub-block to sub-block. Example: rows 0..512 with block_rows 128 make
  // four sub-blocks, each writing acc from s0 - r0.
  kernel_detail::BlockBuffers buf;
  const uint64_t rows = kernel_detail::block_rows(c);
  for (uint64_t s0 = r0; s0 < r1; s0 += rows) {
    const uint64_t s1 = std::min<uint64_t>(r1, s0 + rows);
    const kernel_detail::BlockRows block = kernel_detail::prepare_block(c, s0, s1, buf);
    for (uint64_t i = 0; i < p.walks.size(); ++i) {
      kernel_detail::add_tree(c, i, p.walks[i], p.mults[i], s0, s1, acc + (s0 - r0), 1, &block);
    }
  }
}

double single_row(const PredictContext& c, Kernel k, uint64_t r) {
  check_context_sizes(c, 1);
  // Checked after the context sizes, so a bad row index cannot read past the rows.
  if (r >= c.n_rows) throw InternalError("predict kernel: row beyond the rows");
  double t = start_value(c, r);
  const uint64_t n = trees_walked(c, k);
  for (uint64_t i = 0; i < n; ++i) {
    kernel_detail::add_tree(c, i, choose_walk(c, i, k), tree_mult(c, i, k), r, r + 1, &t, 1);
  }
  return finish(c, k, r, t);
}

std::vector<double> row_loop(const PredictContext& c, Kernel k) {
  check_context_sizes(c, 1);
  const Plan plan = make_plan(c, k);
  std::vector<double> out(c.n_rows);
  // Each chunk writes only its own slots of out, and its sums depend only on its rows, so the
  // thread count never changes a value.
  parallel_chunks(c.n_rows, row_block(c), [&](size_t b, size_t e) {
    double acc[kMaxRowBlock];
    run_block(c, plan, b, e, acc);
    for (size_t r = b; r < e; ++r) out[r] = finish(c, k, r, acc[r - b]);
  });
  return out;
}

// For each tree count 0 .. M the checkpoints that snapshot after it.
std::vector<std::vector<size_t>> snapshots_by_count(const PredictContext& c, uint64_t m) {
  // Indexed by tree count 0..m. A checkpoint of 0 takes the start value, and equal checkpoints
  // each get their own slot. A count above m throws before any tree is walked.
  std::vector<std::vector<size_t>> at(m + 1);
  for (size_t j = 0; j < c.checkpoints.size(); ++j) {
    if (c.checkpoints[j] > m) {
      throw InternalError("predict_checkpoints: checkpoint beyond the walked trees");
    }
    at[c.checkpoints[j]].push_back(j);
  }
  return at;
}

}  // namespace

double predict_row(const PredictContext& c, uint64_t r) { return single_row(c, Kernel::Predict, r); }

double predict_row_truncated(const PredictContext& c, uint64_t r) {
  return single_row(c, Kernel::Truncated, r);
}

double predict_row_pruned(const PredictContext& c, uint64_t r) {
  return single_row(c, Kernel::Pruned, r);
}

double predict_row_masked(const PredictContext& c, uint64_t r) {
  return single_row(c, Kernel::Masked, r);
}

std::vector<double> predict_row_checkpoints(const PredictContext& c, uint64_t r) {
  check_context_sizes(c, 1);
  if (r >= c.n_rows) throw InternalError("predict kernel: row beyond the rows");
  const uint64_t m = trees_walked(c, Kernel::Checkpoints);
  const auto at = snapshots_by_count(c, m);
  std::vector<double> out(c.checkpoints.size(), 0.0);
  double t = start_value(c, r);
  // Snapshots for count 0 are taken before the first tree adds.
  for (const size_t j : at[0]) out[j] = snapshot(c, t);
  for (uint64_t i = 0; i < m; ++i) {
    kernel_detail::add_tree(c, i, choose_walk(c, i, Kernel::Checkpoints),
                            tree_mult(c, i, Kernel::Checkpoints), r, r + 1, &t, 1);
    // After tree i the sum holds i + 1 trees, so a checkpoint of c sees trees 0..c-1.
    for (const size_t j : at[i + 1]) out[j] = snapshot(c, t);
  }
  return out;
}

std::vector<double> predict_row_par_loop(const PredictContext& c) {
  return row_loop(c, Kernel::Predict);
}

std::vector<double> predict_row_truncated_par_loop(const PredictContext& c) {
  return row_loop(c, Kernel::Truncated);
}

std::vector<double> predict_row_pruned_par_loop(const PredictContext& c) {
  return row_loop(c, Kernel::Pruned);
}

std::vector<double> predict_row_masked_par_loop(const PredictContext& c) {
  return row_loop(c, Kernel::Masked);
}

std::vector<double> predict_row_checkpoints_par_loop(const PredictContext& c) {
  check_context_sizes(c, 1);
  const Plan plan = make_plan(c, Kernel::Checkpoints);
  const uint64_t m = plan.walks.size();
  const auto at = snapshots_by_count(c, m);
  const uint64_t n = c.n_rows;
  // Every slot is written, because each checkpoint is taken exactly once per row through at.
  std::vector<double> out(c.checkpoints.size() * n);
  parallel_chunks(n, row_block(c), [&](size_t b, size_t e) {
    double acc[kMaxRowBlock];
    // Unlike run_block, this loop keeps the walk and the snapshots in one pass, so a chunk is
    // never split between trees.
    for (size_t r = b; r < e; ++r) acc[r - b] = start_value(c, r);
    const auto take = [&](uint64_t count) {
      for (const size_t j : at[count]) {
        for (size_t r = b; r < e; ++r) out[j * n + r] = snapshot(c, acc[r - b]);
      }
    };
    take(0);
    // Threshold walks read the chunk's rows prepared once for all trees.
    kernel_detail::BlockBuffers buf;
    kernel_detail::BlockRows block;
    if (c.form == RowForm::Thresholds) block = kernel_detail::prepare_block(c, b, e, buf);
    for (uint64_t i = 0; i < m; ++i) {
      kernel_detail::add_tree(c, i, plan.walks[i], plan.mults[i], b, e, acc, 1, &block);
      // The snapshot follows each tree at once, so a later tree never leaks into an earlier
      // checkpoint.
      take(i + 1);
    }
  });
  return out;
}

}  // namespace vellox
