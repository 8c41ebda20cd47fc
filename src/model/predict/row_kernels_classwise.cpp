#include "model/predict/row_kernels_classwise.h"

#include <algorithm>
#include <cmath>

#include "model/predict/predict_route_groups.h"
#include "model/predict/row_kernels_impl.h"
#include "util/errors.h"
#include "util/numeric.h"
#include "util/parallel.h"

namespace vellox {

using kernel_detail::Walk;

namespace {

enum class Kernel { Predict, Truncated, Pruned, Masked };

constexpr size_t kRowBlock = 256;

// The walk, multiplier and class of every walked tree, decided once per call.
struct ClassPlan {
  uint64_t k = 0;  // classes
  uint64_t d = 1;  // trees per class and round
  Kernel kernel = Kernel::Predict;
  std::vector<Walk> walks;
  std::vector<double> mults;
  std::vector<uint64_t> cls;
  std::vector<uint64_t> used_per_class;  // masked averaging: trees kept per class
  // Form Thresholds: the trees walked, leaders standing for their groups,
  // and each group's multiplier per class (K per group, 0 without a member).
  std::vector<uint64_t> order;
  std::vector<double> group_mults;
};

Walk choose_walk(const PredictContext& c, uint64_t i, Kernel k) {
  using kernel_detail::flag;
  if (k == Kernel::Pruned) return kernel_detail::use_pruned(c, i) ? Walk::RawPruned : Walk::Raw;
  if (k == Kernel::Masked) {
    return i < c.tree_mask.size() && c.tree_mask[i] == 0 ? Walk::Skip : Walk::Raw;
  }
  switch (c.form) {
    case RowForm::Thresholds:
      return Walk::Thresholds;
    case RowForm::RowBins:
      return flag(c.bins_plain, i) ? Walk::RowBinsPlain : Walk::RowBins;
    case RowForm::ColumnBins:
      return flag(c.bins_plain, i) ? Walk::BinsPlain : Walk::Bins;
    case RowForm::Raw:
      break;
  }
  if (k == Kernel::Truncated) return Walk::Raw;
  if (c.soft) return Walk::Soft;
  if (c.prob_avg && flag(c.raw_plain, i)) return Walk::RawPlain;
  return Walk::Raw;
}

ClassPlan make_plan(const PredictContext& c, Kernel kernel) {
  ClassPlan p;
  p.k = c.n_classes;
  p.d = std::max<uint64_t>(c.trees_per_class, 1);
  p.kernel = kernel;
  const uint64_t n = kernel == Kernel::Predict || kernel == Kernel::Truncated
                         ? std::min<uint64_t>(c.n_trees_used, c.trees.size())
                         : c.trees.size();
  p.walks.resize(n);
  p.mults.resize(n);
  p.cls.resize(n);
  p.used_per_class.assign(p.k, 0);
  for (uint64_t i = 0; i < n; ++i) {
    p.walks[i] = choose_walk(c, i, kernel);
    if (p.k == 0) {
      if (p.walks[i] == Walk::Skip) continue;
      throw InternalError("multiclass prediction with 0 classes");
    }
    p.cls[i] = (i / p.d) % p.k;
    if (c.prob_avg) {
      p.mults[i] = 1.0;
    } else if (kernel == Kernel::Predict || kernel == Kernel::Truncated) {
      p.mults[i] = kernel_detail::tree_weight(c, i) * c.tree_factor;
    } else {
      p.mults[i] = c.tree_factor;
    }
    if (p.walks[i] != Walk::Skip) p.used_per_class[p.cls[i]] += 1;
  }
  if (c.form == RowForm::Thresholds) {
    p.order = class_slot_order(n, p.k, p.d, c.route_groups);
    const std::vector<RouteGroup>& groups = c.route_groups.groups;
    p.group_mults.assign(groups.size() * p.k, 0.0);
    for (size_t g = 0; g < groups.size(); ++g) {
      for (size_t j = 0; j < groups[g].members.size(); ++j) {
        p.group_mults[g * p.k + groups[g].classes[j]] = p.mults[groups[g].members[j]];
      }
    }
  }
  return p;
}

void start_row(const PredictContext& c, const ClassPlan& p, uint64_t r, double* acc) {
  const uint64_t k = p.k;
  const bool with_init = c.has_init_score && !c.prob_avg &&
                         (p.kernel == Kernel::Predict || p.kernel == Kernel::Truncated);
  for (uint64_t j = 0; j < k; ++j) {
    if (c.prob_avg) {
      acc[j] = 0.0;
    } else if (with_init) {
      acc[j] = c.init_score[r * k + j];
    } else if (c.class_base_scores.size() == k) {
      acc[j] = c.class_base_scores[j];
    } else {
      acc[j] = 0.0;
    }
  }
}

void finish_row(const PredictContext& c, const ClassPlan& p, double* acc) {
  if (!c.prob_avg) return;
  std::span<double> row(acc, p.k);
  if (p.kernel == Kernel::Masked) {
    for (uint64_t j = 0; j < p.k; ++j) {
      if (p.used_per_class[j] != 0) row[j] = row[j] / static_cast<double>(p.used_per_class[j]);
    }
  } else {
    const double inv = 1.0 / static_cast<double>(p.d);
    for (double& v : row) v = v * inv;
  }
  normalise_log_probabilities(row);
}

// Block storage of the threshold walks, reused from block to block.
struct ClassBuffers {
  kernel_detail::BlockBuffers rows;
  std::vector<double> sums;     // a block's sums (see run_threshold_blocks)
  std::vector<uint8_t> leaf;    // leaf numbers of a group's leader
  std::vector<uint32_t> nodes;  // leaf nodes of a group's leader
};

// Rows [s0, s1) of `block` for route group g: its leader's walk gives each
// row's leaf once, then the members add their values of that leaf to the
// row's sums (row q's class k at sums[q * lanes + k]).
void add_group(const PredictContext& c, const ClassPlan& p, size_t g,
               const kernel_detail::BlockRows& block, uint64_t s0, uint64_t s1, double* sums,
               ClassBuffers& buf) {
  const RouteGroup& group = c.route_groups.groups[g];
  const double* mults = p.group_mults.data() + g * p.k;
  const uint64_t lead = group.members.front();
  const size_t n = static_cast<size_t>(s1 - s0);
  const int32_t heap = lead < c.heap.index.size() ? c.heap.index[lead] : -1;
  const ByteTree* bt = lead < c.byte_trees.size() ? &c.byte_trees[lead] : nullptr;
  if (heap >= 0) {
    heap_leaves(c.heap.trees[static_cast<size_t>(heap)], c.heap.tables.data(),
                block.heap_codes + (s0 - block.r0), block.heap_stride, n, buf.leaf.data());
    add_group_rows(group, mults, buf.leaf.data(), n, sums);
  } else if (bt != nullptr && bt->symmetric) {
    // Whole vectors of codes and leaf numbers: only from the block's start.
    symmetric_leaves(*bt, block.codes, block.code_stride, n, buf.leaf.data());
    add_group_rows(group, mults, buf.leaf.data(), n, sums);
  } else {
    threshold_leaf_nodes(c.threshold_trees[lead], block.values + (s0 - block.r0) * block.stride,
                         block.stride, n, buf.nodes.data());
    add_group_rows(group, mults, buf.nodes.data(), n, sums);
  }
}

// Threshold walks take the rows block_rows(c) at a time, prepared once for
// every tree of every class. A block's sums are copied out of acc for the
// walks: class-major without route groups (class j of block row q at
// j * rows + q), so that each tree adds to consecutive rows; row-major with
// them (at q * lanes + j), so that a group adds a leaf's values to a row's
// sums at once. Beyond kMaxRouteClasses classes they stay in acc. A class's
// trees still come in tree order (p.order), so neither blocks, groups nor
// layout change a result.
void run_threshold_blocks(const PredictContext& c, const ClassPlan& p, uint64_t r0, uint64_t r1,
                          double* acc) {
  const uint64_t k = p.k;
  const uint64_t rows = kernel_detail::block_rows(c);
  const bool copied = k <= kMaxRouteClasses;
  const bool by_class = c.route_groups.empty();
  // Class j of block row q at sums[q * row_step + j * class_step].
  uint64_t row_step = k;
  uint64_t class_step = 1;
  ClassBuffers buf;
  if (copied && by_class) {
    row_step = 1;
    class_step = rows;
  } else if (copied) {
    row_step = c.route_groups.groups.front().lanes;
  }
  if (copied) buf.sums.resize(by_class ? k * rows : row_step * rows);
  buf.leaf.resize(byte_block_stride(rows));
  buf.nodes.resize(rows);
  for (uint64_t s0 = r0; s0 < r1; s0 += rows) {
    const uint64_t s1 = std::min<uint64_t>(r1, s0 + rows);
    const kernel_detail::BlockRows block = kernel_detail::prepare_block(c, s0, s1, buf.rows);
    double* const sub = acc + (s0 - r0) * k;
    double* const sums = copied ? buf.sums.data() : sub;
    for (uint64_t q = 0; q < s1 - s0 && copied; ++q) {
      for (uint64_t j = 0; j < k; ++j) sums[q * row_step + j * class_step] = sub[q * k + j];
    }
    for (const uint64_t i : p.order) {
      const int32_t g = by_class ? -1 : c.route_groups.group_of[i];
      if (g >= 0) {
        add_group(c, p, static_cast<size_t>(g), block, s0, s1, sums, buf);
      } else {
        kernel_detail::add_tree(c, i, p.walks[i], p.mults[i], s0, s1, sums + p.cls[i] * class_step,
                                row_step, &block);
      }
    }
    for (uint64_t q = 0; q < s1 - s0 && copied; ++q) {
      for (uint64_t j = 0; j < k; ++j) sub[q * k + j] = sums[q * row_step + j * class_step];
    }
  }
}

// Rows [r0, r1) into acc (block rows x K).
void run_block(const PredictContext& c, const ClassPlan& p, uint64_t r0, uint64_t r1,
               double* acc) {
  const uint64_t k = p.k;
  for (uint64_t r = r0; r < r1; ++r) start_row(c, p, r, acc + (r - r0) * k);
  if (c.form != RowForm::Thresholds) {
    for (uint64_t i = 0; i < p.walks.size(); ++i) {
      if (p.walks[i] == Walk::Skip) continue;
      kernel_detail::add_tree(c, i, p.walks[i], p.mults[i], r0, r1, acc + p.cls[i], k);
    }
  } else {
    run_threshold_blocks(c, p, r0, r1, acc);
  }
  for (uint64_t r = r0; r < r1; ++r) finish_row(c, p, acc + (r - r0) * k);
}

std::vector<double> single_row(const PredictContext& c, Kernel kernel, uint64_t r) {
  check_context_sizes(c, c.n_classes);
  if (r >= c.n_rows) throw InternalError("predict kernel: row beyond the rows");
  const ClassPlan p = make_plan(c, kernel);
  std::vector<double> acc(p.k);
  run_block(c, p, r, r + 1, acc.data());
  return acc;
}

std::vector<double> row_loop(const PredictContext& c, Kernel kernel) {
  check_context_sizes(c, c.n_classes);
  const ClassPlan p = make_plan(c, kernel);
  const uint64_t k = p.k;
  std::vector<double> out(c.n_rows * k);
  if (k == 0) return out;
  parallel_chunks(c.n_rows, kRowBlock, [&](size_t b, size_t e) {
    run_block(c, p, b, e, out.data() + b * k);
  });
  return out;
}

}  // namespace

void normalise_log_probabilities(std::span<double> p) {
  double m = 0.0;
  for (const double v : p) m += v;
  if (std::isfinite(m) && m > 0.0) {
    for (double& v : p) v = std::log(max_nan_to_bound(v / m, 1e-15));
  } else {
    const double uniform = -std::log(static_cast<double>(p.size()));
    for (double& v : p) v = uniform;
  }
}

std::vector<double> predict_row_classwise(const PredictContext& c, uint64_t r) {
  return single_row(c, Kernel::Predict, r);
}
std::vector<double> predict_row_truncated_classwise(const PredictContext& c, uint64_t r) {
  return single_row(c, Kernel::Truncated, r);
}
std::vector<double> predict_row_pruned_classwise(const PredictContext& c, uint64_t r) {
  return single_row(c, Kernel::Pruned, r);
}
std::vector<double> predict_row_masked_classwise(const PredictContext& c, uint64_t r) {
  return single_row(c, Kernel::Masked, r);
}

std::vector<double> predict_row_classwise_par_loop(const PredictContext& c) {
  return row_loop(c, Kernel::Predict);
}
std::vector<double> predict_row_truncated_classwise_par_loop(const PredictContext& c) {
  return row_loop(c, Kernel::Truncated);
}
std::vector<double> predict_row_pruned_classwise_par_loop(const PredictContext& c) {
  return row_loop(c, Kernel::Pruned);
}
std::vector<double> predict_row_masked_classwise_par_loop(const PredictContext& c) {
  return row_loop(c, Kernel::Masked);
}

}  // namespace vellox
