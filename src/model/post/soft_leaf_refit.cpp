// Soft-routed leaf refit and the ensemble's evaluation loss.
#include "model/post/soft_leaf_refit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "model/loop/ensemble_margins.h"
#include "model/loop/new_tree.h"
#include "model/loop/objectives.h"
#include "model/loop/validation_loss.h"
#include "tree/walk/walk_raw.h"
#include "util/errors.h"
#include "util/numeric.h"
#include "util/parallel.h"

namespace vellox {
namespace {

constexpr size_t kRowChunk = 1024;
// Leaves reached by less than this soft count get a proportionally stronger ridge.
constexpr double kFullRidgeCount = 10.0;
constexpr double kMinSoftCount = 1e-9;

// Soft outputs of every tree for every row, or computed again on demand.
class TreeOutputs {
 public:
  TreeOutputs(const VelloxModel& m, const BinnedData& bins, const TrainingRows& rows,
              std::span<const double> widths, double bandwidth, uint64_t budget_bytes)
      : m_(m), bins_(bins), rows_(rows), widths_(widths), bandwidth_(bandwidth) {
    const uint64_t cells = m.trees.size() * rows.n;
    kept_ = rows.n == 0 || (cells / rows.n == m.trees.size() &&
                            cells <= budget_bytes / sizeof(double));
    if (kept_) table_.resize(cells);
  }
  bool kept() const { return kept_; }
  double* row_of(size_t t) { return table_.data() + t * rows_.n; }

  double soft_output(size_t t, uint64_t r) const {
    return predict_soft(m_.trees[t], bins_, rows_.x.subspan(r * rows_.n_cols, rows_.n_cols),
                        widths_, bandwidth_);
  }

 private:
  const VelloxModel& m_;
  const BinnedData& bins_;
  const TrainingRows& rows_;
  std::span<const double> widths_;
  double bandwidth_;
  bool kept_ = false;
  std::vector<double> table_;
};

// Per-node soft sums of one chunk of rows.
struct LeafSums {
  std::vector<double> g, h, count;
};

// The tree adds factor w x its value, so the value minimising the
// second-order loss of that contribution is -w G' / (w^2 H + ridge). A
// denominator that is not positive (w^2 H underflowing, no ridge) leaves the
// leaf as it is, as a leaf without hessian mass does.
void refit_leaves(DecisionTree& tree, const LeafSums& s, double lambda, double l1, double factor) {
  for (size_t v = 0; v < tree.n_nodes(); ++v) {
    if (!tree.is_leaf(v) || !(s.h[v] > 0.0)) continue;
    double g = s.g[v];
    if (l1 > 0.0) g = g > l1 ? g - l1 : (g < -l1 ? g + l1 : 0.0);
    const double count = std::max(s.count[v], kMinSoftCount);
    const double ridge = lambda * std::max(kFullRidgeCount / count, 1.0);
    const double curvature = factor * factor * s.h[v] + ridge;
    if (!(curvature > 0.0)) continue;
    tree.values[v] = -(factor * g) / curvature;
    if (v < tree.node_h_sum.size()) tree.node_h_sum[v] = s.h[v];
    if (v < tree.node_count.size()) tree.node_count[v] = saturating_cast<uint32_t>(std::round(count));
  }
}

}  // namespace

double eval_loss_of_ensemble(const VelloxModel& m, const BinnedData& bins, const EvalSet* eval,
                             std::optional<std::span<const double>> start, uint64_t n_cols,
                             std::span<const double> widths, double bandwidth) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (!eval || eval->n_eval_rows == 0) return kInf;
  const uint64_t n = eval->n_eval_rows;
  if (n_cols == 0 || eval->eval_x.size() / n_cols != n || eval->eval_x.size() % n_cols != 0) {
    return kInf;
  }
  if (start && start->size() != n) start.reset();
  const std::vector<double> margins =
      raw_ensemble_margins(m, bins, eval->eval_x, n, n_cols, start, widths, bandwidth);
  return validation_loss(m, eval->eval_y, margins, n);
}

namespace {

// The routes of one chunk of rows through the tree being refitted: every
// row's (node, weight) pairs in walk order, kept while they fit their share
// of the budget so that the tree's new outputs need no second walk.
struct RoutedChunk {
  std::vector<std::pair<uint32_t, double>> entries;
  std::vector<uint32_t> row_end;  // end of each row's pairs in `entries`
  bool kept = false;
};

bool has_leaf_terms(const DecisionTree& t) {
  return !t.ramp_slopes.empty() || !t.leaf_pair_slopes.empty() || !t.quad_slopes.empty();
}

// The working state of one refit call.
struct SoftRefit {
  VelloxModel& m;
  const BinnedData& bins;
  const TrainingRows& rows;
  std::span<const double> widths;
  double bandwidth;
  uint64_t budget_bytes;
  TreeOutputs outputs;
  std::vector<double> margins, grad, hess, own;
  std::vector<RoutedChunk> routed;
  ObjectiveSettings objective;

  SoftRefit(VelloxModel& model, const BinnedData& b, const TrainingRows& r,
            std::span<const double> w, double bw, uint64_t budget)
      : m(model), bins(b), rows(r), widths(w), bandwidth(bw), budget_bytes(budget),
        outputs(model, b, r, w, bw, budget), margins(r.n), grad(r.n), hess(r.n),
        routed(chunk_count(r.n, kRowChunk)), objective(objective_settings(model)) {}

  std::span<const double> row(uint64_t r) const {
    return rows.x.subspan(r * rows.n_cols, rows.n_cols);
  }
  void start(const std::vector<uint8_t>& scored);
  LeafSums route_and_sum(const DecisionTree& tree);
  void refit_tree(size_t t);
};

// Score trees keep their hard output, taken once with the running score of
// prediction; they are never removed from the margins.
void SoftRefit::start(const std::vector<uint8_t>& scored) {
  parallel_chunks(rows.n, kRowChunk, [&](size_t b, size_t e) {
    for (size_t r = b; r < e; ++r) {
      double acc = rows.start ? (*rows.start)[r] : m.base_score;
      for (size_t t = 0; t < m.trees.size(); ++t) {
        const double o = scored[t] ? predict_raw_scored(m.trees[t], bins, row(r), acc)
                                   : predict_soft(m.trees[t], bins, row(r), widths, bandwidth);
        if (outputs.kept()) outputs.row_of(t)[r] = o;
        acc = acc + o * tree_prediction_factor(m, t);
      }
      margins[r] = acc;
    }
  });
}

LeafSums SoftRefit::route_and_sum(const DecisionTree& tree) {
  const size_t n_nodes = tree.n_nodes();
  const LeafSums init{std::vector<double>(n_nodes, 0.0), std::vector<double>(n_nodes, 0.0),
                      std::vector<double>(n_nodes, 0.0)};
  // Routes replay predict_soft only for trees without leaf terms.
  const bool storable = !has_leaf_terms(tree);
  const uint64_t chunk_budget = budget_bytes / std::max<size_t>(routed.size(), 1) /
                                sizeof(std::pair<uint32_t, double>);
  return ordered_reduce(
      rows.n, kRowChunk, init,
      [&](size_t b, size_t e) {
        LeafSums s = init;
        RoutedChunk& chunk = routed[b / kRowChunk];
        chunk.entries.clear();
        chunk.row_end.clear();
        chunk.kept = storable;
        std::vector<std::pair<uint32_t, double>> scratch;
        for (size_t r = b; r < e; ++r) {
          std::vector<std::pair<uint32_t, double>>& out = chunk.kept ? chunk.entries : scratch;
          const size_t first = chunk.kept ? out.size() : 0;
          if (!chunk.kept) scratch.clear();
          soft_route_weights(tree, bins, row(r), widths, bandwidth, out);
          for (size_t i = first; i < out.size(); ++i) {
            const auto [node, w] = out[i];
            if (!tree.is_leaf(node)) continue;
            s.g[node] += w * grad[r];
            s.h[node] += w * hess[r];
            s.count[node] += w;
          }
          if (chunk.kept) chunk.row_end.push_back(static_cast<uint32_t>(out.size()));
          if (chunk.kept && chunk.entries.size() > chunk_budget) {
            chunk.kept = false;
            std::vector<std::pair<uint32_t, double>>().swap(chunk.entries);
          }
        }
        return s;
      },
      [](LeafSums acc, LeafSums part) {
        for (size_t v = 0; v < acc.g.size(); ++v) {
          acc.g[v] += part.g[v];
          acc.h[v] += part.h[v];
          acc.count[v] += part.count[v];
        }
        return acc;
      });
}

void SoftRefit::refit_tree(size_t t) {
  DecisionTree& tree = m.trees[t];
  const double factor = tree_prediction_factor(m, t);
  own.resize(rows.n);
  double* table = outputs.kept() ? outputs.row_of(t) : own.data();
  parallel_chunks(rows.n, kRowChunk, [&](size_t b, size_t e) {
    for (size_t r = b; r < e; ++r) {
      if (!outputs.kept()) table[r] = outputs.soft_output(t, r);
      margins[r] -= table[r] * factor;
    }
  });
  compute_gradients(objective, rows.labels.subspan(0, rows.n), margins, grad, hess);
  if (rows.sample_weight) apply_sample_weights(grad, hess, *rows.sample_weight);
  refit_leaves(tree, route_and_sum(tree), m.lambda_reg, m.l1_reg, factor);

  // New outputs: the stored routes summed in walk order give predict_soft's
  // bits; chunks whose routes were not kept walk again.
  parallel_chunks(rows.n, kRowChunk, [&](size_t b, size_t e) {
    const RoutedChunk& chunk = routed[b / kRowChunk];
    for (size_t r = b; r < e; ++r) {
      if (chunk.kept) {
        double o = 0.0;
        const size_t first = r == b ? 0 : chunk.row_end[r - b - 1];
        for (size_t i = first; i < chunk.row_end[r - b]; ++i) {
          o += chunk.entries[i].second * tree.values[chunk.entries[i].first];
        }
        table[r] = o;
      } else {
        table[r] = outputs.soft_output(t, r);
      }
      margins[r] += table[r] * factor;
    }
  });
}

}  // namespace

void soft_leaf_refit(VelloxModel& m, const BinnedData& bins, const TrainingRows& rows,
                     std::span<const double> widths, double bandwidth,
                     uint64_t output_table_budget_bytes) {
  if (!(bandwidth > 0.0) || m.trees.empty() || rows.n == 0) return;
  const uint64_t n = rows.n;
  if (rows.labels.size() < n || rows.x.size() < n * rows.n_cols ||
      (rows.sample_weight && rows.sample_weight->size() < n) ||
      (rows.start && rows.start->size() < n)) {
    throw InternalError("soft leaf refit: labels, rows, weights or margins do not cover the rows");
  }
  std::vector<uint8_t> scored(m.trees.size());
  for (size_t t = 0; t < m.trees.size(); ++t) scored[t] = splits_on_score(m.trees[t]) ? 1 : 0;
  SoftRefit s(m, bins, rows, widths, bandwidth, output_table_budget_bytes);
  s.start(scored);
  const uint64_t passes = std::max<uint64_t>(m.soft_leaf_passes, 1);
  for (uint64_t pass = 0; pass < passes; ++pass) {
    for (size_t t = 0; t < m.trees.size(); ++t) {
      if (!scored[t]) s.refit_tree(t);
    }
  }
}

}  // namespace vellox
