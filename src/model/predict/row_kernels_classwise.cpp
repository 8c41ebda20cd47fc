#include "model/predict/row_kernels_classwise.h"

#include <algorithm>
#include <cmath>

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
    // Threshold walks take the rows block_rows(c) at a time, prepared once
    // for every tree of every class; each row still sums its trees in tree
    // order, so the split never changes a result.
    kernel_detail::BlockBuffers buf;
    const uint64_t rows = kernel_detail::block_rows(c);
    for (uint64_t s0 = r0; s0 < r1; s0 += rows) {
      const uint64_t s1 = std::min<uint64_t>(r1, s0 + rows);
      const kernel_detail::BlockRows block = kernel_detail::prepare_block(c, s0, s1, buf);
      double* const sub = acc + (s0 - r0) * k;
      for (uint64_t i = 0; i < p.walks.size(); ++i) {
        if (p.walks[i] == Walk::Skip) continue;
        kernel_detail::add_tree(c, i, p.walks[i], p.mults[i], s0, s1, sub + p.cls[i], k, &block);
      }
    }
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
