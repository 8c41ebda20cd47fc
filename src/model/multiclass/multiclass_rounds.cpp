#include "model/multiclass/multiclass_rounds.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <utility>

#include <oneapi/tbb/task_arena.h>

#include "model/loop/boosting_loop_validation.h"
#include "model/leaves/leaf_shrink.h"
#include "model/loop/new_tree.h"
#include "model/rounds/row_sampling.h"
#include "model/multiclass/multiclass_refine.h"
#include "model/post/split_merge.h"
#include "tree/leaf/leaf_refit.h"
#include "tree/leaf/leaf_scaling.h"
#include "tree/leaf/resplit_leaves.h"
#include "tree/walk/walk_binned.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {

namespace {

constexpr size_t kRowChunk = 4096;
// Fold-ordered boosting writes its divergence line for class 0 of the first
// rounds only.
constexpr uint64_t kFobDebugRounds = 3;

std::string logloss_line(uint64_t round, double loss, double best, uint64_t best_trees) {
  return "[" + std::to_string(round) + "]\tvalid-logloss=" + format_loss(loss) +
         "\tbest=" + format_loss(best) + "\tbest_trees=" + std::to_string(best_trees) + "\n";
}

uint64_t trees_per_class(const VelloxModel& m) {
  return std::max<uint64_t>(m.multiclass_trees_per_class, 1);
}

// Leaves of every training row; the grower's own list where it has one.
std::vector<uint32_t> all_row_leaves(const MulticlassState& s, const ClassTree& ct) {
  return leaves_of_rows(ct.tree, s.bins, s.all_rows, ct.leaf_of_row);
}

// The row sets of one class's trees; none when every tree takes all rows
// in order (nothing is drawn then).
std::vector<std::vector<uint32_t>> round_row_sets(MulticlassState& s, uint64_t trees) {
  if (samples_every_row(s.m)) return {};
  return sample_round_rows(s.m, s.rng, s.n_rows, trees);
}

std::span<const uint32_t> row_set(const MulticlassState& s,
                                  const std::vector<std::vector<uint32_t>>& sets, uint64_t j) {
  return sets.empty() ? std::span<const uint32_t>(s.all_rows) : std::span<const uint32_t>(sets[j]);
}

void fold_debug_line(const MulticlassState& s, uint64_t round, uint64_t k) {
  if (k != 0 || round >= kFobDebugRounds || !fob_debug_enabled()) return;
  write_stderr_line(fob_divergence_line(round, track_divergence(s.folds, s.F)));
}

// One class a tree acts on, with the sign of its output there.
struct ClassEffect {
  uint64_t k;
  double sign;  // -1: the negated tree (the b side of a pair round)
};

// The training-margin, track and evaluation effects of a tree on each
// listed class, in list order.
void apply_tree(MulticlassState& s, const ClassTree& ct, std::span<const uint32_t> rows,
                uint64_t round, std::initializer_list<ClassEffect> effects) {
  const VelloxModel& m = s.m;
  std::vector<uint32_t> leaves;
  if (!ct.honest || s.folds.active()) leaves = all_row_leaves(s, ct);
  std::vector<double> values(s.n_rows);
  tree_row_values(s, ct, rows, leaves, values);
  for (const ClassEffect& c : effects) {
    add_row_values(s.F, s.K, c.k, c.sign * m.learning_rate, values);
    if (s.folds.active()) {
      const double step = m.learning_rate * m.multiclass_tree_lr_scale * s.per_tree_factor;
      update_fold_tracks(s.folds, leaves, ct.tree.n_nodes(), s.g, s.h, m.lambda_reg, step, c.k,
                         c.sign);
      fold_debug_line(s, round, c.k);
    }
    add_tree_to_eval(s, ct.tree, c.k, c.sign * m.learning_rate);
  }
}

// The draws of one class's trees in a concurrent round, and what its job
// leaves for the loop.
struct ClassJob {
  std::vector<std::vector<uint32_t>> row_sets;
  std::vector<ClassTreeDraws> draws;  // one per slot
  std::vector<DecisionTree> trees;    // one per slot, finished
};

// The trees of the class in batch place k, slot after slot, on the class's
// gradients (slices of s.Gm, s.Hm, which the correlation penalty changes
// between slots): each writes its training-margin values to
// s.class_values[k * m + j] and its evaluation outputs to
// s.class_eval_values[k * m + j]. Touches no other shared state, so the
// jobs of different classes run at once.
void run_class_job(MulticlassState& s, ClassJob& job, uint64_t k, uint64_t round) {
  const VelloxModel& m = s.m;
  const uint64_t n = s.n_rows, n_eval = s.n_eval();
  const std::span<double> g = std::span<double>(s.Gm).subspan(k * n, n);
  const std::span<const double> h = std::span<const double>(s.Hm).subspan(k * n, n);
  GrowBuffers* buffers = s.grow_pool.acquire();
  job.trees.resize(s.slots);
  for (uint64_t j = 0; j < s.slots; ++j) {
    const std::span<const uint32_t> rows = row_set(s, job.row_sets, j);
    ClassTree ct = grow_drawn_tree(s, std::move(job.draws[j]), {g, h, buffers}, round, s.slots,
                                   s.in.n_rounds);
    finish_class_tree(m, ct.tree, nullptr);
    std::vector<uint32_t> leaves;
    if (!ct.honest) leaves = all_row_leaves(s, ct);
    std::vector<double>& values = s.class_values[k * s.slots + j];
    values.resize(n);
    tree_row_values(s, ct, rows, leaves, g, h, values);
    if (n_eval > 0) {
      const EvalSet& ev = *s.in.eval;
      std::vector<double>& out = s.class_eval_values[k * s.slots + j];
      out.resize(n_eval);
      parallel_chunks(n_eval, kRowChunk, [&](size_t b, size_t e) {
        for (size_t r = b; r < e; ++r) out[r] = predict_value_bins(ct.tree, ev.bins, n_eval, r, ev.lookup_keys);
      });
    }
    if (j + 1 < s.slots && m.ncl_lambda > 0.0 && n > 0) {
      const double c = m.ncl_lambda * s.per_tree_factor;
      parallel_chunks(n, kRowChunk, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) g[i] += c * predict_value_binned(ct.tree, s.bins, i);
      });
    }
    job.trees[j] = std::move(ct.tree);
  }
  s.grow_pool.release(buffers);
}

// margins[i * K + k0 + k] += step * values[k * m + j][i] for every class
// k0 + k of the batch and slot j in turn: per entry the additions of the
// one-class-at-a-time loop, in its order.
void merge_class_values(std::span<double> margins, uint64_t n, uint64_t K, uint64_t k0,
                        uint64_t batch, uint64_t slots, double step,
                        const std::vector<std::vector<double>>& values) {
  parallel_chunks(n, kRowChunk, [&](size_t b, size_t e) {
    for (uint64_t k = 0; k < batch; ++k) {
      for (uint64_t j = 0; j < slots; ++j) {
        const double* v = values[k * slots + j].data();
        for (size_t i = b; i < e; ++i) margins[i * K + k0 + k] += step * v[i];
      }
    }
  });
}

// Classes per batch of a concurrent round: at most two per thread, so the
// per-class buffers stay bounded whatever the class count, spread evenly
// over the batches.
uint64_t class_batch_size(uint64_t K) {
  const uint64_t threads = static_cast<uint64_t>(std::max(1, oneapi::tbb::this_task_arena::max_concurrency()));
  const uint64_t cap = 2 * threads;
  const uint64_t batches = (K + cap - 1) / cap;
  return (K + batches - 1) / batches;
}

}  // namespace

bool class_trees_grow_concurrently(const MulticlassState& s) {
  return s.K >= 2 && !s.folds.active() && !s.m.leaf_eb &&
         oneapi::tbb::this_task_arena::max_concurrency() > 1;
}

void run_per_class_round_concurrently(MulticlassState& s, uint64_t round) {
  const uint64_t K = s.K, n = s.n_rows, slots = s.slots;
  const uint64_t batch_size = class_batch_size(K);
  const double step = s.m.learning_rate;
  // Batches in class order: every draw of a batch is made before the next
  // batch's, so the draws keep the order of the one-class-at-a-time loop,
  // and a class's effects on the margins are read by no later class of the
  // round.
  for (uint64_t k0 = 0; k0 < K; k0 += batch_size) {
    const uint64_t batch = std::min(batch_size, K - k0);
    s.Gm.resize(batch_size * n);
    s.Hm.resize(batch_size * n);
    fill_class_range_gradients(s.P, s.in.labels, s.grad_settings, n, k0, k0 + batch, s.Gm, s.Hm);
    std::vector<ClassJob> jobs(batch);
    for (uint64_t k = 0; k < batch; ++k) {
      ClassJob& job = jobs[k];
      job.row_sets = round_row_sets(s, slots);
      const std::optional<uint64_t> main_effect =
          main_effect_feature(s, round, std::span<const double>(s.Gm).subspan(k * n, n),
                              std::span<const double>(s.Hm).subspan(k * n, n));
      for (uint64_t j = 0; j < slots; ++j) {
        job.draws.push_back(draw_class_tree(s, row_set(s, job.row_sets, j), round, j,
                                            j == 0 ? main_effect : std::nullopt));
      }
    }
    s.class_values.resize(batch_size * slots);
    s.class_eval_values.resize(s.n_eval() > 0 ? batch_size * slots : 0);
    // Isolation keeps a thread that waits inside one job's parallel work
    // from starting another job, so no more jobs (and grower buffers) are
    // live at once than the pool has threads.
    parallel_for_each(batch, [&](size_t k) {
      oneapi::tbb::this_task_arena::isolate([&] { run_class_job(s, jobs[k], k, round); });
    });
    merge_class_values(s.F, n, K, k0, batch, slots, step, s.class_values);
    if (s.n_eval() > 0) merge_class_values(s.E, s.n_eval(), K, k0, batch, slots, step, s.class_eval_values);
    for (ClassJob& job : jobs) {
      for (DecisionTree& t : job.trees) push_tree(s.m, std::move(t));
    }
  }
}

void round_probabilities(MulticlassState& s) {
  const double t = s.m.jensen_train_temp;
  if (!s.folds.active()) {
    softmax_rows_with_temperature(s.F, s.P, s.n_rows, s.K, t);
    return;
  }
  std::vector<double> margins(s.n_rows * s.K);
  gather_fold_margins(s.folds, margins);
  softmax_rows_with_temperature(margins, s.P, s.n_rows, s.K, t);
}

void run_per_class_round(MulticlassState& s, uint64_t round) {
  if (class_trees_grow_concurrently(s)) {
    run_per_class_round_concurrently(s, round);
    return;
  }
  run_per_class_round_in_turn(s, round);
}

void run_per_class_round_in_turn(MulticlassState& s, uint64_t round) {
  const VelloxModel& m = s.m;
  const uint64_t n_rounds = s.in.n_rounds;
  for (uint64_t k = 0; k < s.K; ++k) {
    fill_class_gradients(s.P, s.in.labels, s.grad_settings, k, s.g, s.h);
    const std::vector<std::vector<uint32_t>> row_sets = round_row_sets(s, s.slots);
    const std::optional<uint64_t> main_effect = main_effect_feature(s, round);
    for (uint64_t j = 0; j < s.slots; ++j) {
      const std::span<const uint32_t> rows = row_set(s, row_sets, j);
      ClassTree ct = grow_class_tree(s, rows, round, j, s.slots, n_rounds,
                                     j == 0 ? main_effect : std::nullopt);
      apply_tree(s, ct, rows, round, {{k, 1.0}});
      if (j + 1 < s.slots && m.ncl_lambda > 0.0 && s.n_rows > 0) {
        const double c = m.ncl_lambda * s.per_tree_factor;
        parallel_chunks(s.n_rows, kRowChunk, [&](size_t b, size_t e) {
          for (size_t i = b; i < e; ++i) s.g[i] += c * predict_value_binned(ct.tree, s.bins, i);
        });
      }
      push_tree(s.m, std::move(ct.tree));
    }
  }
}

std::pair<uint64_t, uint64_t> most_confused_pair(std::span<const double> probs,
                                                 std::span<const double> labels, uint64_t n_rows,
                                                 uint64_t K) {
  std::vector<double> count(K, 1e-12), mass(K * K, 0.0);
  for (uint64_t i = 0; i < n_rows; ++i) {
    const uint64_t y = class_index(labels[i]);
    if (y >= K) continue;
    count[y] += 1.0;
    for (uint64_t j = 0; j < K; ++j) {
      if (j != y) mass[y * K + j] += probs[i * K + j];
    }
  }
  double best = -std::numeric_limits<double>::infinity();
  std::pair<uint64_t, uint64_t> pair{0, 1};
  for (uint64_t a = 0; a + 1 < K; ++a) {
    for (uint64_t b = a + 1; b < K; ++b) {
      const double score = mass[a * K + b] / std::fmax(count[a], 1.0) +
                           mass[b * K + a] / std::fmax(count[b], 1.0);
      if (score > best) {
        best = score;
        pair = {a, b};
      }
    }
  }
  return pair;
}

void run_pair_round(MulticlassState& s, uint64_t round) {
  const auto [a, b] = most_confused_pair(s.P, s.in.labels, s.n_rows, s.K);
  fill_pair_gradients(s.P, s.in.labels, s.grad_settings, a, b, s.g, s.h);
  const std::vector<std::vector<uint32_t>> row_sets = round_row_sets(s, 1);
  const std::span<const uint32_t> rows = row_set(s, row_sets, 0);
  const std::optional<uint64_t> main_effect = main_effect_feature(s, round);
  ClassTree ct = grow_class_tree(s, rows, round, 0, 1, s.in.n_rounds, main_effect);
  apply_tree(s, ct, rows, round, {{a, 1.0}, {b, -1.0}});
  for (uint64_t c = 0; c < s.K; ++c) {
    DecisionTree copy = ct.tree;
    if (c == b) scale_tree(copy, -1.0);
    if (c != a && c != b) scale_tree(copy, 0.0);
    push_tree(s.m, std::move(copy));
  }
}

bool record_round_loss(RoundOutcome& o, double loss, uint64_t round, uint64_t early_stopping_rounds) {
  if (loss < o.best_loss) {
    o.best_loss = loss;
    o.best_rounds = round + 1;
    o.stall = 0;
    return false;
  }
  o.stall += 1;
  return early_stopping_rounds > 0 && o.stall >= early_stopping_rounds;
}

bool end_of_round(MulticlassState& s, uint64_t round, RoundOutcome& o) {
  VelloxModel& m = s.m;
  if (s.in.eval) {
    const double loss = multiclass_logloss(s.E, s.in.eval->eval_y, s.n_eval(), s.K);
    m.val_losses.push_back(loss);
    const bool stop = record_round_loss(o, loss, round, m.early_stopping_rounds);
    const uint64_t best_trees = trees_per_class(m) * o.best_rounds * s.K;
    if (prints_validation_line(round, m.verbose, stop)) {
      write_stderr_line(logloss_line(round + 1, loss, o.best_loss, best_trees));
    }
    if (stop) {
      if (m.verbose > 0) write_stderr_line(early_stopping_line(round + 1, best_trees));
      return true;
    }
  }
  if (m.refine_every > 0 && (round + 1) % m.refine_every == 0) multiclass_periodic_refit(s);
  return false;
}

void rebuild_eval_margins(MulticlassState& s) {
  const uint64_t n = s.n_eval();
  if (n == 0) return;
  const VelloxModel& m = s.m;
  const EvalSet& ev = *s.in.eval;
  const uint64_t K = s.K, tpc = trees_per_class(m);
  const double step = m.learning_rate * m.multiclass_tree_lr_scale;
  s.E = s.E0;
  // Per row, trees in index order: the additions of the incremental updates.
  parallel_chunks(n, kRowChunk, [&](size_t b, size_t e) {
    for (size_t t = 0; t < m.trees.size(); ++t) {
      const uint64_t c = (t / tpc) % K;
      for (size_t r = b; r < e; ++r) {
        s.E[r * K + c] += step * predict_value_bins(m.trees[t], ev.bins, n, r, ev.lookup_keys);
      }
    }
  });
}

void multiclass_periodic_refit(MulticlassState& s) {
  VelloxModel& m = s.m;
  const uint64_t K = s.K, n = s.n_rows, tpc = trees_per_class(m);
  const double step = m.learning_rate * m.multiclass_tree_lr_scale;
  std::vector<double> out(n), old_values;
  for (size_t t = 0; t < m.trees.size(); ++t) {
    DecisionTree& tree = m.trees[t];
    const uint64_t c = (t / tpc) % K;
    parallel_chunks(n, kRowChunk, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) out[i] = predict_value_binned(tree, s.bins, i);
    });
    add_row_values(s.F, K, c, -step, out);
    softmax_rows_with_temperature(s.F, s.P, n, K, 1.0);
    fill_class_gradients(s.P, s.in.labels, s.grad_settings, c, s.g, s.h);
    old_values = tree.values;
    refit_leaf_values(tree, s.bins, s.g, s.h, s.all_rows, m.lambda_reg, 0.0, 0.0);
    if (s.count_shrink > 0.0) shrink_leaves_by_count(tree, s.count_shrink);
    if (m.refine_alpha < 1.0) {
      for (size_t v = 0; v < tree.values.size(); ++v) {
        tree.values[v] = old_values[v] + m.refine_alpha * (tree.values[v] - old_values[v]);
      }
    }
    parallel_chunks(n, kRowChunk, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) out[i] = predict_value_binned(tree, s.bins, i);
    });
    add_row_values(s.F, K, c, step, out);
  }
  s.eb_stats.reset();
  rebuild_eval_margins(s);
}

void multiclass_leaf_splits(MulticlassState& s) {
  VelloxModel& m = s.m;
  const uint64_t K = s.K, n = s.n_rows, tpc = trees_per_class(m);
  const double step = m.learning_rate * m.multiclass_tree_lr_scale;
  // Plain one-hot targets: no smoothing, class or sample weights.
  ClassGradientSettings plain;
  plain.n_classes = K;
  std::vector<double> out(n), margins;
  std::vector<uint32_t> leaf(n);
  std::vector<std::vector<uint32_t>> leaf_rows;
  for (uint64_t pass = 0; pass < m.n_leaf_splits; ++pass) {
    margins = s.F0;
    for (size_t t = 0; t < m.trees.size(); ++t) {
      const uint64_t c = (t / tpc) % K;
      parallel_chunks(n, kRowChunk, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) out[i] = predict_value_binned(m.trees[t], s.bins, i);
      });
      add_row_values(margins, K, c, step, out);
    }
    for (size_t t = 0; t < m.trees.size(); ++t) {
      DecisionTree& tree = m.trees[t];
      const uint64_t c = (t / tpc) % K;
      parallel_chunks(n, kRowChunk, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
          out[i] = predict_value_binned(tree, s.bins, i);
          leaf[i] = leaf_index_binned(tree, s.bins, i);
        }
      });
      add_row_values(margins, K, c, -step, out);
      softmax_rows_with_temperature(margins, s.P, n, K, 1.0);
      fill_class_gradients(s.P, s.in.labels, plain, c, s.g, s.h);
      leaf_rows.assign(tree.n_nodes(), {});
      for (uint64_t i = 0; i < n; ++i) leaf_rows[leaf[i]].push_back(static_cast<uint32_t>(i));
      resplit_leaves(tree, s.bins, s.g, s.h, leaf_rows, m.lambda_reg, m.min_child_weight,
                     m.cat_smooth);
      parallel_chunks(n, kRowChunk, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) out[i] = predict_value_binned(tree, s.bins, i);
      });
      add_row_values(margins, K, c, step, out);
    }
    refine_ensemble_multiclass(m, s.bins, s.in.labels, n, K, 1, s.F0);
  }
}

void after_rounds(MulticlassState& s, const RoundOutcome& o) {
  VelloxModel& m = s.m;
  const uint64_t best_trees = trees_per_class(m) * o.best_rounds * s.K;
  m.best_round = best_trees;
  // A history without a finite loss (b = 0) keeps every tree.
  if (s.in.eval && m.early_stopping_rounds > 0 && !m.keep_all_trees && o.best_rounds > 0 &&
      m.trees.size() > best_trees) {
    m.trees.resize(best_trees);
    if (m.dart_tree_weights.size() > best_trees) m.dart_tree_weights.resize(best_trees);
    if (!m.tree_in_sample.empty() && m.tree_in_sample.size() >= best_trees) {
      m.tree_in_sample.resize(best_trees);
    }
  }
  if (m.n_leaf_splits > 0) multiclass_leaf_splits(s);
  if (m.n_refine > 0) {
    refine_ensemble_multiclass(m, s.bins, s.in.labels, s.n_rows, s.K, m.n_refine, s.F0);
    const double lambda = merge_lambda(m.lambda_reg);
    const double threshold = merge_threshold(m.split_pessimism, m.gamma);
    for (DecisionTree& tree : m.trees) {
      if (tree.n_nodes() > 0) merge_insignificant_splits(tree, 0, lambda, threshold);
    }
  }
}

}  // namespace vellox
