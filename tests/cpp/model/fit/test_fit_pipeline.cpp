/*
 * Tests the training pipeline from setting checks to finished trees. It pins bin budgets, worker
 * counts, which settings each loop refuses, and what the training record keeps. It checks how
 * evaluation rows are binned and kept. End-to-end fits on seeded rows check the validation
 * history, independence from thread count, early stopping, sample weights, the binned job's
 * agreement with a direct fit, and empty inputs. A final test builds a stump by hand and checks
 * how finish_new_tree moves the training margins. The fit helper trains a copy of the model in a
 * pool of the chosen size. same_trees and eval_margins_after rebuild what prediction would see.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "model/loop/boosting_loop.h"
#include "model/dataset.h"
#include "model/fit/eval_set_build.h"
#include "model/fit/fit_binned_job.h"
#include "model/fit/fit_pipeline.h"
#include "model/loop/new_tree.h"
#include "model/params.h"
#include "model/loop/validation_loss.h"
#include "tree/bins/binning.h"
#include "tree/walk/score_update.h"
#include "tree/walk/walk_binned.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {
namespace {

VelloxModel default_model() {
  VelloxModel m;
  normalise_parameters(m);
  return m;
}

// Rows of three numeric columns (with missing values) and one categorical
// column of 6 codes; the label depends on all of them.
struct Data {
  std::vector<double> x, y;
  uint64_t n_rows = 0;
  uint64_t n_cols = 4;
};

// About one value in ten in each numeric column is NaN. The label uses column 0 (NaN read as 0.5),
// code 2 of the categorical column, and the square of column 1. Any task other than binary or
// poisson, such as rank, gets the continuous label.
Data make_data(uint64_t n_rows, uint64_t seed, const std::string& task) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Data d;
  d.n_rows = n_rows;
  d.x.resize(n_rows * d.n_cols);
  d.y.resize(n_rows);
  for (uint64_t r = 0; r < n_rows; ++r) {
    double* row = &d.x[r * d.n_cols];
    // u(rng) is drawn only when the value is not NaN, so rows consume different numbers of draws.
    // The output still depends only on the seed.
    for (int c = 0; c < 3; ++c) row[c] = rng() % 10 == 0 ? std::nan("") : u(rng);
    row[3] = static_cast<double>(rng() % 6);
    const double a = std::isnan(row[0]) ? 0.5 : row[0];
    const double f = 2.0 * a + (row[3] == 2.0 ? 1.5 : 0.0) - (std::isnan(row[1]) ? 0.0 : row[1] * row[1]);
    const double noise = 0.3 * u(rng);
    if (task == "binary") {
      d.y[r] = f + noise > 0.3 ? 1.0 : 0.0;
    } else if (task == "poisson") {
      // exp(0.5 f) times a factor of at least 0.7 is positive, and the added term lies in [0, 1],
      // so the floor gives a non-negative integer count.
      d.y[r] = std::floor(std::exp(0.5 * f) * (1.0 + noise) + 0.5 * (u(rng) + 1.0));
    } else {
      d.y[r] = f + noise;
    }
  }
  return d;
}

VelloxModel model_for(const std::string& task) {
  VelloxModel m = default_model();
  m.task = task;
  m.max_depth = 4;
  m.learning_rate = 0.2;
  m.cat_features = {false, false, false, true};
  m.seed = 11;
  return m;
}

// Takes the model by value and returns the trained copy, so the caller's model is never changed.
VelloxModel fit(VelloxModel m, const Data& d, uint64_t rounds, const Data* eval, size_t threads,
                std::optional<std::vector<double>> weights = std::nullopt) {
  WorkerPool pool(threads);
  FitInputs in;
  if (eval) {
    in.eval_x = eval->x;
    in.eval_y = eval->y;
    in.n_eval_rows = eval->n_rows;
  }
  in.model = &m;
  in.n_rows = d.n_rows;
  in.x = d.x;
  in.n_cols = d.n_cols;
  in.y = d.y;
  in.n_rounds = rounds;
  // The span points into *weights, which lives until fit returns, so it outlasts pool.run.
  if (weights) in.sample_weight = std::span<const double>(*weights);
  pool.run([&] { run_fit_pipeline(in); });
  return m;
}

// Compares split structure and leaf values. The values are compared bit for bit with memcmp, so
// equal trees must match exactly, including NaN and signed zeros.
bool same_trees(const std::vector<DecisionTree>& a, const std::vector<DecisionTree>& b) {
  if (a.size() != b.size()) return false;
  for (size_t t = 0; t < a.size(); ++t) {
    if (a[t].split_features != b[t].split_features || a[t].split_bins != b[t].split_bins ||
        a[t].missing_goes_left != b[t].missing_goes_left || a[t].cat_left_masks != b[t].cat_left_masks ||
        a[t].values.size() != b[t].values.size() ||
        std::memcmp(a[t].values.data(), b[t].values.data(), a[t].values.size() * sizeof(double)) != 0) {
      return false;
    }
  }
  return true;
}

// Evaluation margins rebuilt from the trees as prediction sees them.
std::vector<double> eval_margins_after(const VelloxModel& m, const EvalSet& ev, size_t n_trees) {
  std::vector<double> s(ev.n_eval_rows, m.base_score);
  for (size_t t = 0; t < n_trees; ++t) {
    predict_bins_scored_parallel(m.trees[t], ev.bins, ev.n_eval_rows, s, ev.lookup_keys,
                                 m.dart_tree_weights[t] * m.learning_rate);
  }
  return s;
}

// Bins evaluation rows with a trained model's stored bins and no encoding edges.
EvalSet eval_set_of(const VelloxModel& m, const Data& e) {
  return build_eval_set(m, *m.binned, EncodingEdges{}, e.x, e.y, e.n_rows, e.n_cols, false);
}

// ---- sizes and budgets ------------------------------------------------------

TEST(FitPipeline, BinBudgets) {
  // Pins the target and initial bin counts for a few sizes.
  EXPECT_EQ(fit_bin_budget(256, false, 100).target, 32u);
  EXPECT_EQ(fit_bin_budget(256, false, 100).initial, 32u);
  EXPECT_EQ(fit_bin_budget(256, true, 100).initial, 50u);
  EXPECT_EQ(fit_bin_budget(256, true, 10000).target, 256u);
  EXPECT_EQ(fit_bin_budget(256, true, 10000).initial, 512u);
  EXPECT_EQ(fit_bin_budget(3, true, 1000).target, 3u);
  EXPECT_EQ(fit_bin_budget(3, true, 1000).initial, 12u);
}

TEST(FitPipeline, WorkerCount) {
  const VelloxModel m = default_model();
  // A last argument of 1 caps the count at 1, and very large sizes are capped by the last
  // argument, 7.
  EXPECT_EQ(fit_worker_count(m, 1000, 10, 100, 1, 64), 2u);
  EXPECT_EQ(fit_worker_count(m, 1000, 10, 100, 1, 1), 1u);
  EXPECT_EQ(fit_worker_count(m, 100, 10, 100, 1, 64), 1u);
  EXPECT_EQ(fit_worker_count(m, 100, 10, 0, 1, 64), 1u);  // 0 rounds sized as one
  EXPECT_EQ(fit_worker_count(m, UINT64_MAX, UINT64_MAX, 5, 1, 7), 7u);
  // Three labels plus a NaN count as 3 classes, and an empty vector counts as one. A label of
  // 1e300 gives UINT64_MAX.
  EXPECT_EQ(label_class_count(std::vector<double>{0, 2.9, -4, std::nan("")}), 3u);
  EXPECT_EQ(label_class_count(std::vector<double>{}), 1u);
  EXPECT_EQ(label_class_count(std::vector<double>{1e300}), UINT64_MAX);
}

TEST(FitPipeline, UnsupportedSettings) {
  VelloxModel m = default_model();
  EXPECT_EQ(first_unsupported_setting(m), nullptr);
  m.task = "multiclass";
  EXPECT_EQ(first_unsupported_setting(m), nullptr);
  // Options of one loop only are refused by the other.
  m.n_trees_per_round = 3;
  m.fold_ordered = 4;
  EXPECT_EQ(first_unsupported_setting(m), nullptr);
  m.task = "regression";
  EXPECT_EQ(first_unsupported_setting(m), nullptr);  // both loops grow several trees a round
  m.hetero_trees = true;
  EXPECT_EQ(first_unsupported_setting(m), nullptr);
  m.task = "multiclass";
  EXPECT_EQ(first_unsupported_setting(m), nullptr);  // the per-class rounds ignore it
  m.hetero_trees = false;
  m.multi_output_tree = true;
  EXPECT_EQ(first_unsupported_setting(m), nullptr);
  m.leaf_linear = true;  // linear refinement reaches the copies
  EXPECT_EQ(first_unsupported_setting(m), nullptr);
  m = default_model();
  m.ordered_ctr = true;  // only a loaded file can set it; it trains
  EXPECT_EQ(first_unsupported_setting(m), nullptr);
  // The single-output loop never reads the multi-output options.
  m = default_model();
  m.multi_output_tree = true;
  m.multiclass_coupled_leaves = true;
  EXPECT_EQ(first_unsupported_setting(m), nullptr);
  // Settings only a loaded file can set; they train in both loops.
  for (const char* task : {"regression", "multiclass"}) {
    m = default_model();
    m.task = task;
    m.diversity_penalty = 0.5;
    m.ramp = true;
    m.sibling_block_correction = 0.5;
    EXPECT_EQ(first_unsupported_setting(m), nullptr) << task;
  }
}

// Every option is built for both loops today; the status column still
// decides which loop refuses an option that is not.
TEST(FitPipeline, StatusColumnDecidesTheRefusingLoop) {
  struct Case {
    ParamStatus status;
    bool single_output_refuses, multiclass_refuses;
  };
  // Ready is refused by neither loop and NotYet by both. Each "Only" status is refused by the
  // other loop.
  const Case cases[] = {
      {ParamStatus::Ready, false, false},
      {ParamStatus::NotYet, true, true},
      {ParamStatus::SingleOutputOnly, false, true},
      {ParamStatus::MulticlassOnly, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_refuses(c.status, false), c.single_output_refuses) << static_cast<int>(c.status);
    EXPECT_EQ(status_refuses(c.status, true), c.multiclass_refuses) << static_cast<int>(c.status);
  }
}

// The record drops trees, tree_in_sample and binned but keeps settings such as max_depth and the
// validation history.
TEST(FitPipeline, TrainingRecordLeavesOutTheEnsemble) {
  VelloxModel m = default_model();
  m.trees.resize(3);
  m.tree_in_sample.resize(2);
  m.binned = BinnedData{};
  m.max_depth = 9;
  m.val_losses = {1.0};
  const VelloxModel r = training_record(m);
  EXPECT_TRUE(r.trees.empty());
  EXPECT_TRUE(r.tree_in_sample.empty());
  EXPECT_FALSE(r.binned.has_value());
  EXPECT_EQ(r.max_depth, 9u);
  EXPECT_EQ(r.val_losses, m.val_losses);
}

// ---- evaluation set ---------------------------------------------------------

TEST(EvalSetBuild, BinsWithTrainingEdgesAndReleasesRawRows) {
  const Data d = make_data(300, 1, "regression");
  const Data e = make_data(57, 2, "regression");
  VelloxModel m = model_for("regression");
  const BinnedData bins = binned_data_from_columns(d.x, d.n_rows, d.n_cols, 64, m.cat_features, 0);
  // By default the raw rows are released, no lookup keys are built, and the bins hold 57 rows
  // times 4 columns.
  const EvalSet ev = build_eval_set(m, bins, EncodingEdges{}, e.x, e.y, e.n_rows, e.n_cols, false);
  EXPECT_EQ(ev.n_eval_rows, 57u);
  EXPECT_EQ(ev.bins.size(), 57u * 4);
  EXPECT_TRUE(ev.eval_x.empty());
  EXPECT_TRUE(ev.lookup_keys.empty());
  EXPECT_EQ(ev.eval_y, e.y);
  // A smoothed categorical lookup with jit_ltso on keeps the raw rows and builds one lookup key
  // per cell.
  m.cat_lookup_smooth = 1.0;
  m.jit_ltso_enabled = true;
  const EvalSet kept = build_eval_set(m, bins, EncodingEdges{}, e.x, e.y, e.n_rows, e.n_cols, false);
  ASSERT_EQ(kept.eval_x.size(), e.x.size());
  EXPECT_EQ(std::memcmp(kept.eval_x.data(), e.x.data(), e.x.size() * sizeof(double)), 0);
  EXPECT_EQ(kept.lookup_keys.size(), 57u * 4);
  m = model_for("regression");
  // vertical_init also keeps the raw rows unless the last argument is true.
  m.vertical_init = true;
  EXPECT_FALSE(build_eval_set(m, bins, EncodingEdges{}, e.x, e.y, e.n_rows, e.n_cols, false).eval_x.empty());
  EXPECT_TRUE(build_eval_set(m, bins, EncodingEdges{}, e.x, e.y, e.n_rows, e.n_cols, true).eval_x.empty());
  EXPECT_EQ(categorical_interaction_code(2.7, -1.2), 25.0);
  // A NaN input gives a NaN interaction code.
  EXPECT_TRUE(std::isnan(categorical_interaction_code(std::nan(""), 1.0)));
}

// ---- training end to end ----------------------------------------------------

TEST(FitPipeline, ValidationHistoryMatchesTheTrees) {
  // After 12 rounds, each recorded loss must equal the loss recomputed from the first r + 1 trees,
  // and the last must beat the first.
  for (const char* task : {"regression", "binary", "poisson", "rank"}) {
    const Data d = make_data(600, 3, task);
    const Data e = make_data(150, 4, task);
    const VelloxModel m = fit(model_for(task), d, 12, &e, 2);
    ASSERT_TRUE(m.binned.has_value()) << task;
    EXPECT_EQ(m.n_features, 4u);
    ASSERT_EQ(m.trees.size(), 12u) << task;
    ASSERT_EQ(m.dart_tree_weights.size(), 12u);
    ASSERT_EQ(m.val_losses.size(), 12u);
    const EvalSet ev = eval_set_of(m, e);
    for (size_t r = 0; r < 12; ++r) {
      const std::vector<double> margins = eval_margins_after(m, ev, r + 1);
      // Exact equality holds only if the recorded loss comes from the same walk and scaling that
      // prediction uses.
      EXPECT_EQ(m.val_losses[r], validation_loss(m, e.y, margins, e.n_rows)) << task << " " << r;
    }
    EXPECT_LT(m.val_losses.back(), m.val_losses.front()) << task;
    // best_round is 1-based. min_element returns the first minimum, so a tie picks the earliest
    // round.
    EXPECT_EQ(m.best_round, static_cast<uint64_t>(std::min_element(m.val_losses.begin(), m.val_losses.end()) -
                                                  m.val_losses.begin()) + 1);
  }
}

TEST(FitPipeline, ModelDoesNotDependOnThreadCountOrRepeats) {
  for (const char* task : {"regression", "binary"}) {
    const Data d = make_data(5000, 5, task);
    VelloxModel m = model_for(task);
    // Leafwise growth on 5000 rows; the trees must match bit for bit between 1 and 4 workers.
    m.grow_policy = "leafwise";
    const VelloxModel one = fit(m, d, 8, nullptr, 1);
    const VelloxModel four = fit(m, d, 8, nullptr, 4);
    EXPECT_TRUE(same_trees(one.trees, four.trees)) << task;
    EXPECT_EQ(one.base_score, four.base_score);
    // A second fit of the trained model repeats the first.
    WorkerPool pool(3);
    // The copy already holds the first fit's 8 trees. Ending with those same 8 shows a second fit
    // replaces the ensemble rather than appending to it.
    VelloxModel again = one;
    FitInputs in;
    in.model = &again;
    in.n_rows = d.n_rows;
    in.x = d.x;
    in.n_cols = d.n_cols;
    in.y = d.y;
    in.n_rounds = 8;
    pool.run([&] { run_fit_pipeline(in); });
    EXPECT_TRUE(same_trees(one.trees, again.trees)) << task;
  }
}

TEST(FitPipeline, EarlyStoppingKeepsTheBestRound) {
  const Data d = make_data(400, 6, "regression");
  const Data e = make_data(200, 7, "regression");
  VelloxModel m = model_for("regression");
  // A high rate, deep trees and no regularisation make 400 rows overfit, so the validation loss
  // turns up well before 200 rounds.
  m.learning_rate = 0.9;
  m.max_depth = 8;
  m.min_child_weight = 0.0;
  m.lambda_reg = 0.0;
  m.early_stopping_rounds = 3;
  const VelloxModel t = fit(m, d, 200, &e, 1);
  ASSERT_LT(t.val_losses.size(), 200u);
  EXPECT_EQ(t.trees.size(), t.best_round);
  EXPECT_EQ(t.dart_tree_weights.size(), t.trees.size());
  // Training stops 3 rounds after the best one, and the trees are cut back to best_round.
  EXPECT_EQ(t.val_losses.size(), t.best_round + 3);
  const double best = *std::min_element(t.val_losses.begin(), t.val_losses.end());
  EXPECT_EQ(t.val_losses[t.best_round - 1], best);
  m.keep_all_trees = true;
  // keep_all_trees keeps one tree per recorded round instead of cutting back.
  EXPECT_EQ(fit(m, d, 200, &e, 1).trees.size(), t.val_losses.size());
}

TEST(FitPipeline, EarlyStoppingWithoutAFiniteLossKeepsEveryTree) {
  const Data d = make_data(300, 8, "regression");
  Data e = make_data(50, 9, "regression");
  // NaN labels make every validation loss NaN, so no round counts as best.
  for (double& v : e.y) v = std::nan("");
  VelloxModel m = model_for("regression");
  m.early_stopping_rounds = 2;
  const VelloxModel t = fit(m, d, 10, &e, 1);
  EXPECT_EQ(t.val_losses.size(), 2u);
  EXPECT_TRUE(std::isnan(t.val_losses[0]));
  EXPECT_EQ(t.best_round, 0u);
  // The fit stops after early_stopping_rounds rounds with best_round 0 but keeps both trees rather
  // than cutting to none.
  EXPECT_EQ(t.trees.size(), 2u);
  EXPECT_EQ(t.dart_tree_weights.size(), 2u);
}

TEST(FitPipeline, SampleWeightsMultiplyTheGradients) {
  const Data d = make_data(800, 10, "regression");
  const VelloxModel m = model_for("regression");
  const VelloxModel plain = fit(m, d, 6, nullptr, 2);
  const VelloxModel ones = fit(m, d, 6, nullptr, 2, std::vector<double>(d.n_rows, 1.0));
  // All-one weights must give the same base score and bitwise-equal trees as no weights.
  EXPECT_EQ(plain.base_score, ones.base_score);
  EXPECT_TRUE(same_trees(plain.trees, ones.trees));
  // Zero, negative and non-finite weights all take a row out alike.
  std::vector<double> w(d.n_rows, 1.0), w0(d.n_rows, 1.0);
  for (size_t i = 0; i < w.size(); i += 2) {
    // Even rows cycle through 0 (i = 0, 6, ...), NaN (i = 2, 8, ...) and -3 (i = 4, 10, ...). w0
    // zeroes every even row, so both vectors drop the same rows.
    w[i] = i % 6 == 0 ? 0.0 : (i % 6 == 2 ? std::nan("") : -3.0);
    w0[i] = 0.0;
  }
  const VelloxModel a = fit(m, d, 6, nullptr, 2, w);
  const VelloxModel b = fit(m, d, 6, nullptr, 2, w0);
  EXPECT_FALSE(same_trees(plain.trees, a.trees));
  EXPECT_TRUE(same_trees(a.trees, b.trees));
  EXPECT_EQ(a.base_score, b.base_score);
}

TEST(FitPipeline, BinnedJobTrainsTheSameModelAsFit) {
  const Data d = make_data(700, 12, "binary");
  const Data e = make_data(120, 13, "binary");
  VelloxModel m = model_for("binary");
  m.early_stopping_rounds = 4;
  const VelloxModel direct = fit(m, d, 15, &e, 2);

  DatasetArgs a;
  a.x = d.x;
  a.n_rows = d.n_rows;
  a.n_cols = d.n_cols;
  a.y = d.y;
  a.cat_features = m.cat_features;
  a.eval_x_given = a.eval_y_given = true;
  a.eval_x = e.x;
  a.eval_n_rows = e.n_rows;
  a.eval_n_cols = e.n_cols;
  a.eval_y = e.y;
  // Builds the same training and evaluation rows through the dataset path.
  const DatasetPayload ds = build_dataset(a);

  VelloxModel b = m;
  BinnedFitInputs in;
  in.bins = ds.binned;
  // Set from the model so the binned run uses the same split_pessimism as the direct fit.
  in.bins.split_pessimism = m.split_pessimism;
  in.model = &b;
  in.y = ds.y;
  in.n_rows = ds.n_rows;
  in.x = ds.x;
  in.n_cols = ds.n_features_raw;
  in.n_rounds = 15;
  // Points into ds, which outlives the run.
  in.eval = &*ds.eval_set;
  WorkerPool pool(3);
  pool.run([&] { run_fit_binned(in); });
  EXPECT_TRUE(same_trees(direct.trees, b.trees));
  EXPECT_EQ(direct.val_losses, b.val_losses);
  EXPECT_EQ(direct.best_round, b.best_round);
  EXPECT_EQ(direct.base_score, b.base_score);
  EXPECT_EQ(b.n_features, ds.n_features());
}

TEST(FitPipeline, ZeroRoundsAndEmptyTraining) {
  const Data d = make_data(100, 14, "regression");
  // Zero rounds gives no trees and no losses, yet the bins are still built.
  const VelloxModel t = fit(model_for("regression"), d, 0, &d, 1);
  EXPECT_TRUE(t.trees.empty());
  EXPECT_TRUE(t.val_losses.empty());
  EXPECT_TRUE(t.binned.has_value());
  Data none;
  none.n_rows = 0;
  // With no training rows, the fit still produces one tree per round.
  const VelloxModel e = fit(model_for("regression"), none, 3, nullptr, 1);
  EXPECT_EQ(e.trees.size(), 3u);
}

// ---- a new tree's margins ----------------------------------------------------

TEST(NewTreeMargins, BinaryWithoutExpertsUpdatesTrainingMarginsLeaveOneOut) {
  const Data d = make_data(200, 15, "binary");
  VelloxModel m = model_for("binary");
  BinnedData bins = binned_data_from_columns(d.x, d.n_rows, d.n_cols, 32, m.cat_features, 0);
  // A stump on feature 0: rows at or below bin 10 go left.
  DecisionTree t;
  // Node 0 splits and nodes 1 and 2 are leaves. The per-node arrays hold 3 entries, and the
  // oblique feature and weight arrays hold two slots per node.
  t.split_features = {0, NO_FEATURE, NO_FEATURE};
  t.split_bins = {10, 0, 0};
  t.values = {0.0, -0.4, 0.7};
  t.left_children = {1, 0, 0};
  t.right_children = {2, 0, 0};
  t.missing_goes_left = {true, false, false};
  t.is_oblique_split = {false, false, false};
  t.is_cat_split = {false, false, false};
  t.cat_left_masks.resize(3);
  t.oblique_features.assign(6, NO_FEATURE);
  t.oblique_weights.assign(6, 0.0f);
  t.oblique_thresholds.assign(3, 0.0f);
  t.cat_lookups.resize(3);
  t.node_h_sum.assign(3, 0.0);
  t.node_count.assign(3, 0);
  t.cat_pair_feat2.assign(3, NO_FEATURE);
  t.cat_pair_bucket_map_a.resize(3);
  t.cat_pair_bucket_map_b.resize(3);
  t.cat_pair_cell_mask.assign(3, 0);
  t.cat_pair_k_buckets.assign(3, 0);

  // The logistic gradient and hessian at probability 0.5 (p - y and p(1 - p)), the same for every
  // row.
  std::vector<double> g(d.n_rows), h(d.n_rows);
  for (size_t i = 0; i < d.n_rows; ++i) {
    g[i] = 0.5 - d.y[i];
    h[i] = 0.25;
  }
  std::vector<uint32_t> rows(d.n_rows);
  for (uint32_t i = 0; i < rows.size(); ++i) rows[i] = i;

  for (const bool admission : {false, true}) {
    // Each pass starts from fresh margins of 0.1, but m is shared, so the second pass appends a
    // second tree.
    std::vector<double> margins(d.n_rows, 0.1), want(d.n_rows, 0.1);
    NewTreeContext c;
    c.model = &m;
    c.bins = &bins;
    // The context views margins, so the update made by finish_new_tree shows up in this vector.
    c.train_margins = margins;
    c.grad = g;
    c.hess = h;
    c.admission = admission;
    c.lambda = 1.0;
    ProducedTree p;
    p.tree = t;
    p.sampled = rows;
    finish_new_tree(c, std::move(p));
    // With admission on, the margins move by the plain scaled tree output. With it off, they move
    // by the leave-one-out outputs over the sampled rows.
    if (admission) {
      predict_binned_parallel(t, bins, want, m.learning_rate);
    } else {
      leave_one_out_outputs(t, bins, want, g, h, m.learning_rate, 1.0, 0.0, rows);
    }
    EXPECT_EQ(margins, want);
    // One tree after the first pass and two after the second, each new tree given multiplier 1.0.
    EXPECT_EQ(m.trees.size(), admission ? 2u : 1u);
    EXPECT_EQ(m.dart_tree_weights.back(), 1.0);
  }
}

}  // namespace
}  // namespace vellox
