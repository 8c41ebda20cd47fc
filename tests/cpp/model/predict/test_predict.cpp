/*
 * Covers the `begin_*` prediction entry points and their `run_*` executors on random models. The
 * checks include the order of input validation and the exact error texts, agreement between the
 * full, truncated, checkpoint, masked and pruned variants, and checkpoint-major, multiclass and
 * leaf-index layouts. They also cover where tree weights and soft routing apply, how categorical
 * lookup tables are keyed, faults from malformed trees, and identical results across thread
 * counts. Each `begin_*` call validates and prepares the work; the matching `run_*` call produces
 * the flat output vector.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "model/predict/predict.h"
#include "tree/walk/walk_raw.h"
#include "tree_fixtures.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {
namespace {

// Every model from `make_model` is fitted on six columns, and inputs of any other width are
// rejected.
constexpr size_t kCols = 6;

// Builds a model with learning rate 0.1 and base score 0.25. Its bins have 32 even edges per
// column, taken from 50 random rows, and it holds `n_trees` random trees over those bins. A fixed
// seed makes each model reproducible.
VelloxModel make_model(uint64_t seed, size_t n_trees, const std::string& task = "regression") {
  std::mt19937_64 rng(seed);
  VelloxModel m;
  m.task = task;
  m.learning_rate = 0.1;
  m.base_score = 0.25;
  m.binned = testing::make_bins(testing::even_edges(kCols, 32), {},
                                testing::random_rows(rng, 50, kCols), 50);
  m.n_features = kCols;
  for (size_t i = 0; i < n_trees; ++i) m.trees.push_back(testing::random_tree(rng, kCols, 32, 4));
  return m;
}

// Random row-major inputs whose width can be changed to test width checks.
RowMatrix rows(uint64_t seed, size_t n_rows, size_t n_cols = kCols) {
  std::mt19937_64 rng(seed);
  return RowMatrix{testing::random_rows(rng, n_rows, n_cols), n_rows, n_cols};
}

// Passes only when `f` throws `ValueError` with exactly `text`. Returning normally is recorded as
// a failure, and any other exception escapes and fails the test.
template <class F>
void expect_value_error(F&& f, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected: " << text;
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
}

TEST(PredictBodies, ChecksInOrderWithTheirTexts) {
  VelloxModel untrained;
  // Three classes on 10 rows expect an init_score of length 30.
  untrained.task = "multiclass";
  untrained.n_classes = 3;
  // The init_score length comes before the trained check.
  expect_value_error([&] { begin_predict(untrained, rows(1, 10), std::vector<double>(10)); },
                     "predict: init_score length (10) must equal expected length (30)");
  expect_value_error(
      [&] { begin_predict_truncated(untrained, rows(1, 10), 2, std::vector<double>(31)); },
      "predict_truncated: init_score length (31) must equal expected length (30)");
  try {
    begin_predict(untrained, rows(1, 10), std::vector<double>(30));
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Model not trained yet. Call fit() first.");
  }
  EXPECT_THROW(begin_leaf_indices(untrained, rows(1, 1)), RuntimeError);
  EXPECT_THROW(begin_predict_pruned(untrained, rows(1, 1), 1.0), RuntimeError);
  // Checkpoints: multiclass refused first, even for an empty list.
  expect_value_error([&] { begin_predict_checkpoints(untrained, RowMatrix{}, {}, std::nullopt); },
                     "predict_checkpoints: multiclass not supported (use predict_truncated)");
  untrained.task = "regression";
  // An empty checkpoint list on an empty matrix returns nothing, even from an untrained regression
  // model. A non-empty list on real rows then hits the trained check.
  EXPECT_TRUE(run_predict(begin_predict_checkpoints(untrained, RowMatrix{}, {}, std::nullopt)).empty());
  EXPECT_THROW(begin_predict_checkpoints(untrained, rows(1, 2), {1}, std::nullopt), RuntimeError);

  const VelloxModel m = make_model(2, 3);
  expect_value_error(
      [&] { begin_predict_checkpoints(m, rows(1, 4), {1}, std::vector<double>(3)); },
      "predict_checkpoints: init_score length (3) must equal expected length (4)");
  // The input must have the width the model was fitted on.
  expect_value_error([&] { begin_predict(m, rows(1, 4, kCols + 1), std::nullopt); },
                     "predict: x has 7 columns but the model was fitted on 6");
  expect_value_error([&] { begin_predict_with_tree_mask(m, rows(1, 4, 2), {}); },
                     "predict_with_tree_mask: x has 2 columns but the model was fitted on 6");
  expect_value_error([&] { begin_leaf_indices(m, rows(1, 4, 0)); },
                     "leaf_indices: x has 0 columns but the model was fitted on 6");
}

// On 40 trees, every variant set to use all trees must reproduce the plain prediction exactly over
// 3000 rows.
TEST(PredictBodies, AllVariantsAgreeOnTheFullEnsemble) {
  const VelloxModel m = make_model(3, 40);
  const RowMatrix x = rows(4, 3000);
  const auto plain = run_predict(begin_predict(m, x, std::nullopt));
  ASSERT_EQ(plain.size(), 3000u);
  EXPECT_EQ(run_predict(begin_predict_truncated(m, x, 40, std::nullopt)), plain);
  // A truncation beyond the tree count is clamped to the whole ensemble.
  EXPECT_EQ(run_predict(begin_predict_truncated(m, x, 1000, std::nullopt)), plain);
  EXPECT_EQ(run_predict(begin_predict_checkpoints(m, x, {40}, std::nullopt)), plain);
  EXPECT_EQ(run_predict(begin_predict_with_tree_mask(m, x, {})), plain);
  EXPECT_EQ(run_predict(begin_predict_with_tree_mask(m, x, std::vector<uint8_t>(40, 1))), plain);
  EXPECT_EQ(run_predict(begin_predict_pruned(m, x, 0.0)), plain);
  // Checkpoint-major layout: [5, 0, 5, 1000] on 40 trees.
  const auto cps = run_predict(begin_predict_checkpoints(m, x, {5, 0, 5, 1000}, std::nullopt));
  const auto five = run_predict(begin_predict_truncated(m, x, 5, std::nullopt));
  ASSERT_EQ(cps.size(), 4u * 3000u);
  for (size_t r = 0; r < 3000; ++r) {
    ASSERT_EQ(cps[r], five[r]);
    // Checkpoint 0 uses no trees, so each row is the base score 0.25.
    ASSERT_EQ(cps[3000 + r], 0.25);
    ASSERT_EQ(cps[2 * 3000 + r], five[r]);
    // Checkpoint 1000 clamps to the 40 trees, matching the plain prediction.
    ASSERT_EQ(cps[3 * 3000 + r], plain[r]);
  }
  // The mask skips tree 0 only.
  VelloxModel without_first = m;
  without_first.trees.erase(without_first.trees.begin());
  // A mask of length 2 on 40 trees still counts the trees past its end, so `{0, 1}` drops only
  // tree 0.
  EXPECT_EQ(run_predict(begin_predict_with_tree_mask(m, x, {0, 1})),
            run_predict(begin_predict(without_first, x, std::nullopt)));
}

TEST(PredictBodies, RowFormsGiveTheSameValues) {
  VelloxModel m = make_model(5, 20);
  const RowMatrix x = rows(6, 2000);
  const auto row_major = run_predict(begin_predict(m, x, std::nullopt));
  // A lookup table anywhere switches to feature-major bins; one that answers
  // its leaf's value keeps the outputs.
  DecisionTree& t = m.trees[3];
  size_t leaf = 0;
  while (!t.is_leaf(leaf)) ++leaf;
  CatLookup tab;
  tab.feature = 0;
  tab.is_numeric = true;
  tab.n_coarse_bins = 1;
  tab.bin_values = {t.values[leaf]};
  tab.default_value = t.values[leaf];
  t.cat_lookups[leaf] = tab;
  EXPECT_EQ(run_predict(begin_predict(m, x, std::nullopt)), row_major);
  // Raw rows when the bins hold a synthesised column the input lacks.
  VelloxModel synth = make_model(5, 20);
  // Adds a seventh binned column defined as an identity copy of column 0. The bins now expect 7
  // features while the input has 6, which forces the raw-row path.
  synth.binned->bin_edges.push_back({1e9});
  synth.binned->n_features += 1;
  synth.binned->virtual_first_id = kCols;
  synth.binned->virtual_defs.push_back(vdef::Identity{0});
  synth.binned->cll_is_categorical.push_back(false);
  EXPECT_EQ(run_predict(begin_predict(synth, x, std::nullopt)), row_major);
}

// All-zero tree weights leave only the base score, and checkpoint prediction applies the weights
// as well. The masked and pruned variants give the unweighted values instead.
TEST(PredictBodies, TreeWeightsApplyOnlyWhereSpecified) {
  VelloxModel m = make_model(7, 3);
  const RowMatrix x = rows(8, 50);
  const auto unweighted = run_predict(begin_predict(m, x, std::nullopt));
  m.dart_tree_weights = {0.0, 0.0, 0.0};
  const auto zero = run_predict(begin_predict(m, x, std::nullopt));
  for (const double v : zero) EXPECT_EQ(v, 0.25);
  EXPECT_EQ(run_predict(begin_predict_checkpoints(m, x, {3}, std::nullopt)), zero);
  // Pruned and masked predictions ignore tree weights.
  EXPECT_EQ(run_predict(begin_predict_with_tree_mask(m, x, {})), unweighted);
  EXPECT_EQ(run_predict(begin_predict_pruned(m, x, -1.0)), unweighted);
}

// With no trees, a poisson model maps the margin through exp, so the base score 0.25 becomes
// exp(0.25). An init_score replaces the base score per row, so row 3 gets exp(4).
TEST(PredictBodies, StartValuesWithoutTrees) {
  VelloxModel m = make_model(9, 0, "poisson");
  const RowMatrix x = rows(10, 4);
  EXPECT_EQ(run_predict(begin_predict(m, x, std::nullopt)), std::vector<double>(4, std::exp(0.25)));
  EXPECT_EQ(run_predict(begin_predict(m, x, std::vector<double>{1, 2, 3, 4}))[3], std::exp(4.0));
  // The masked variant returns the bare margin 0.25 without exp.
  EXPECT_EQ(run_predict(begin_predict_with_tree_mask(m, x, {})), std::vector<double>(4, 0.25));
  EXPECT_TRUE(run_leaf_indices(begin_leaf_indices(m, x)).empty());
  EXPECT_TRUE(run_predict(begin_predict(m, rows(10, 0), std::nullopt)).empty());
}

// Soft routing applies only for a positive bandwidth, and NaN behaves like no bandwidth.
TEST(PredictBodies, SoftRoutingOnlyForPositiveBandwidth) {
  VelloxModel m = make_model(11, 10);
  const RowMatrix x = rows(12, 300);
  const auto hard = run_predict(begin_predict(m, x, std::nullopt));
  m.soft_predict_bandwidth = std::nan("");
  EXPECT_EQ(run_predict(begin_predict(m, x, std::nullopt)), hard);
  m.soft_predict_bandwidth = 0.5;
  const auto soft = run_predict(begin_predict(m, x, std::nullopt));
  EXPECT_NE(soft, hard);
  // The other variants never route softly.
  EXPECT_EQ(run_predict(begin_predict_truncated(m, x, 10, std::nullopt)), hard);
}

TEST(PredictBodies, MulticlassRowLayout) {
  VelloxModel m = make_model(13, 6, "multiclass");
  m.n_classes = 3;
  m.multiclass_tree_lr_scale = 0.5;
  m.class_base_scores = {1.0, 2.0, 3.0};
  const RowMatrix x = rows(14, 5);
  const auto out = run_predict(begin_predict(m, x, std::nullopt));
  ASSERT_EQ(out.size(), 15u);
  const auto leaves = run_leaf_indices(begin_leaf_indices(m, x));
  for (size_t r = 0; r < 5; ++r) {
    for (size_t k = 0; k < 3; ++k) {
      double want = m.class_base_scores[k];
      for (size_t i = k; i < 6; i += 3) {
        // The addition order (base, then trees in index order) is kept so the sum matches bit for
        // bit.
        want = want + m.trees[i].values[leaves[r * 6 + i]] * (1.0 * (0.1 * 0.5));
      }
      EXPECT_EQ(out[r * 3 + k], want) << r << " " << k;
    }
  }
  EXPECT_EQ(run_predict(begin_predict_truncated(m, x, 6, std::nullopt)), out);
  EXPECT_EQ(run_predict(begin_predict_with_tree_mask(m, x, {})), out);
}

// Leaf indices are laid out as `r × n_trees + t`, and each must match a raw walk of that row
// through that tree.
TEST(PredictBodies, LeafIndicesAreRowMajor) {
  const VelloxModel m = make_model(15, 3);
  const RowMatrix x = rows(16, 2);
  const auto leaves = run_leaf_indices(begin_leaf_indices(m, x));
  ASSERT_EQ(leaves.size(), 6u);
  for (size_t r = 0; r < 2; ++r) {
    for (size_t t = 0; t < 3; ++t) {
      const auto row = std::span<const double>(x.values).subspan(r * kCols, kCols);
      EXPECT_EQ(leaves[r * 3 + t], leaf_index_raw(m.trees[t], *m.binned, row));
    }
  }
}

// Row 0 (5, 3) goes left to the table on column 1, where code 3 selects 30. Code 7 and NaN fall to
// the default -1. Row 3 (50, 17) goes right to the 256-entry table on column 2. There the top byte
// of 17 times the 64-bit multiplier picks an entry equal to its own index, and NaN gives the
// default -2.
TEST(PredictBodies, LookupKeysMatchTheRawWalk) {
  // Column 0 numeric, 1 categorical (codes 1..4), 2 declared categorical but
  // binned as numeric (hashed keys).
  VelloxModel m;
  m.learning_rate = 1.0;
  m.cat_lookup_smooth = 1.0;
  m.cat_features = {false, true, true};
  m.binned = testing::make_bins({{10, 20}, {1, 2, 3, 4}, {5, 50}}, {false, true, false},
                                {0, 1, 5}, 1);
  m.binned->cll_is_categorical = {false, true, true};
  m.n_features = 3;
  DecisionTree t = testing::stump(testing::numeric_split(0, 0));
  // Codes 1..4 select the four values in order.
  t.cat_lookups[1] = CatLookup{1, NO_FEATURE, NO_FEATURE, {10, 20, 30, 40}, -1.0, false, 0, 0, 0};
  CatLookup hashed{2, NO_FEATURE, NO_FEATURE, {}, -2.0, false, 0, 0, 0};
  for (int i = 0; i < 256; ++i) hashed.bin_values.push_back(i);
  t.cat_lookups[2] = hashed;
  m.trees = {t};
  const double nan = std::nan("");
  RowMatrix x{{5, 3, 0, 5, 7, 0, 5, nan, 0, 50, 1, 17, 50, 1, nan}, 5, 3};
  const auto out = run_predict(begin_predict(m, x, std::nullopt));
  EXPECT_EQ(out[0], 30.0);
  EXPECT_EQ(out[1], -1.0);  // unknown code: the table's default
  EXPECT_EQ(out[2], -1.0);
  EXPECT_EQ(out[3], static_cast<double>((uint64_t{17} * 0x9E3779B97F4A7C15ull) >> 56));
  EXPECT_EQ(out[4], -2.0);
  EXPECT_EQ(run_predict(begin_predict_with_tree_mask(m, x, {})), out);
}

TEST(PredictBodies, MalformedTreesFaultInsideTheRowLoop) {
  VelloxModel m = make_model(19, 2);
  // Feature 9 is beyond the six bin columns, so the binned path raises `InternalError` while
  // looping over rows.
  m.trees[1].split_features[0] = kCols + 3;  // beyond the bins and the rows' edges
  const RowMatrix x = rows(20, 5000);
  EXPECT_THROW(run_predict(begin_predict(m, x, std::nullopt)), InternalError);
  // On raw rows a feature beyond the row is merely missing.
  EXPECT_NO_THROW(run_leaf_indices(begin_leaf_indices(m, x)));
  m.trees[1] = make_model(19, 2).trees[1];
  // A child that points back to the root makes a cycle, which both the plain and masked walks must
  // report as `InternalError` instead of looping.
  m.trees[1].right_children[0] = 0;  // points back at its parent
  EXPECT_THROW(run_predict(begin_predict(m, x, std::nullopt)), InternalError);
  EXPECT_THROW(run_predict(begin_predict_with_tree_mask(m, x, {})), InternalError);
}

// The plain, pruned, checkpoint and soft predictions, along with a lookup table on tree 2's last
// node, must concatenate to identical vectors on 1 and 8 threads over 20000 rows.
TEST(PredictBodies, SameResultsOnOneAndEightThreads) {
  VelloxModel m = make_model(17, 30);
  m.trees[2].cat_lookups[m.trees[2].n_nodes() - 1] = CatLookup{0, NO_FEATURE, NO_FEATURE, {0.5, 1.5}, 0.0, false, 0, 0, 0};
  const RowMatrix x = rows(18, 20000);
  const auto run_all = [&](size_t threads) {
    WorkerPool pool(threads);
    return pool.run([&] {
      std::vector<double> all = run_predict(begin_predict(m, x, std::nullopt));
      for (const double v : run_predict(begin_predict_pruned(m, x, 0.5))) all.push_back(v);
      for (const double v : run_predict(begin_predict_checkpoints(m, x, {3, 30}, std::nullopt))) {
        all.push_back(v);
      }
      VelloxModel soft = m;
      soft.soft_predict_bandwidth = 1.0;
      for (const double v : run_predict(begin_predict(soft, x, std::nullopt))) all.push_back(v);
      return all;
    });
  };
  EXPECT_EQ(run_all(1), run_all(8));
}

}  // namespace
}  // namespace vellox
