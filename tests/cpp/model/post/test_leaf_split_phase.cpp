/*
 * Tests leaf_split_phase on two stumps over 200 rows. A Recorder callback captures what the phase
 * passes for each tree: per-row gradients and hessians taken with that tree's scaled output
 * removed from the margins, and per-node row lists. The Recorder can also graft two children onto
 * the first tree it sees. Squared-error regression uses plain residuals with unit hessians, while
 * other tasks and a positive Huber delta go through compute_gradients. Each of the n_leaf_splits
 * passes visits every tree and is followed by a refinement.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <string>
#include <random>
#include <vector>

#include "model/loop/ensemble_margins.h"
#include "model/post/leaf_split_phase.h"
#include "model/loop/objectives.h"
#include "model/post/post_training.h"
#include "tree/tree_builder.h"
#include "tree/walk/walk_binned.h"
#include "tree_fixtures.h"

namespace vellox {
namespace {

using testing::numeric_split;

// Two numeric columns, two stumps, labels with one large outlier.
struct Fixture {
  std::vector<double> x, y, start;
  BinnedData bins;
  VelloxModel m;
  uint64_t n = 0;

  // The start vector goes in as initial margins, so every margin the phase computes begins from
  // it.
  PostTrainingInputs inputs() const {
    PostTrainingInputs in;
    in.y = y;
    in.n_rows = n;
    in.x = x;
    in.n_cols = 2;
    in.initial_margins = std::span<const double>(start);
    return in;
  }
};

// Regression labels are feature 0 mapped linearly (x / 50 - 1, so 75 gives 0.5), and binary labels
// are its sign. Start margins cycle 0, 0.01, …, 0.04 with r % 5.
Fixture fixture(const char* task) {
  std::mt19937_64 rng(5);
  Fixture f;
  f.n = 200;
  f.x = testing::random_rows(rng, f.n, 2, 0.0);
  f.bins = testing::make_bins(testing::even_edges(2, 10), {}, f.x, f.n);
  for (uint64_t r = 0; r < f.n; ++r) {
    const double v = f.x[2 * r] / 50.0 - 1.0;
    f.y.push_back(std::string(task) == "binary" ? (v > 0.0 ? 1.0 : 0.0) : v);
    f.start.push_back(0.01 * static_cast<double>(r % 5));
  }
  // Only regression gets this outlier.
  if (std::string(task) != "binary") f.y[7] = 500.0;  // an outlier Huber would clip
  f.m.task = task;
  f.m.learning_rate = 0.5;
  f.m.n_leaf_splits = 1;
  // A weight is set for the first tree only; tree_prediction_factor combines it with the learning
  // rate.
  f.m.dart_tree_weights = {2.0};
  f.m.trees = {testing::stump(numeric_split(0, 4), -0.5, 0.5, 100, 100),
               testing::stump(numeric_split(1, 6), 0.2, -0.3, 120, 80)};
  return f;
}

// Records what every call receives; splits leaf 1 of the first tree it sees
// into two children with values -1 and 1 (on feature 1 at bin 4).
struct Recorder {
  std::vector<std::vector<double>> g, h;
  std::vector<std::vector<std::vector<uint32_t>>> rows;
  bool split_first = false;

  ResplitLeaves fn() {
    return [this](DecisionTree& t, const BinnedData&, std::span<const double> g_in,
                  std::span<const double> h_in, const std::vector<std::vector<uint32_t>>& lists,
                  double, double, double) -> uint64_t {
      g.emplace_back(g_in.begin(), g_in.end());
      h.emplace_back(h_in.begin(), h_in.end());
      rows.push_back(lists);
      // Only the very first call grafts children; every later call returns 0 splits.
      if (!split_first || g.size() != 1) return 0;
      // The two new leaves are appended at base and base + 1, which are nodes 3 and 4 on a stump.
      const size_t base = t.n_nodes();
      for (int i = 0; i < 2; ++i) {
        t.split_features.push_back(NO_FEATURE);
        t.split_bins.push_back(0);
        t.values.push_back(i == 0 ? -1.0 : 1.0);
        t.left_children.push_back(0);
        t.right_children.push_back(0);
        t.missing_goes_left.push_back(true);
        t.is_oblique_split.push_back(false);
        t.is_cat_split.push_back(false);
        t.node_h_sum.push_back(1.0);
        t.node_count.push_back(1);
      }
      // Leaf 1 becomes a split on feature 1 at bin 4 whose children carry values -1 and 1.
      t.split_features[1] = 1;
      t.split_bins[1] = 4;
      t.left_children[1] = static_cast<uint32_t>(base);
      t.right_children[1] = static_cast<uint32_t>(base + 1);
      return 1;
    };
  }
};

TEST(LeafSplitPhase, SquaredErrorBranchSplitsOnResidualsWithoutTheTree) {
  // A zero and a negative (automatic) Huber delta both take the squared-error branch.
  for (const double huber : {0.0, -1.0}) {  // automatic Huber takes this branch too
    Fixture f = fixture("regression");
    f.m.huber_delta = huber;
    const std::vector<double> margins =
        binned_ensemble_margins(f.m, f.bins, f.n, std::span<const double>(f.start));
    // The copy keeps the trained leaves, since the phase rewrites the model.
    const VelloxModel before = f.m;
    Recorder rec;
    rec.split_first = true;
    leaf_split_phase(f.m, f.bins, f.inputs(), rec.fn());
    ASSERT_EQ(rec.g.size(), 2u);
    const double f0 = tree_prediction_factor(before, 0);
    const double f1 = tree_prediction_factor(before, 1);
    for (uint64_t r = 0; r < f.n; ++r) {
      const uint32_t leaf0 = leaf_index_binned(before.trees[0], f.bins, r);
      const double v0 = before.trees[0].values[leaf0];
      // The expected gradient is the ensemble residual minus the first tree's scaled leaf value,
      // with a hessian of 1.
      EXPECT_EQ(rec.g[0][r], (margins[r] - f.y[r]) - f0 * v0) << r;
      EXPECT_EQ(rec.h[0][r], 1.0);
      // The second tree sees the residuals with the first tree's new leaves:
      // rows of leaf 1 moved to -1 or 1 by their bin of feature 1.
      const double v0_new = leaf0 != 1 ? v0 : (f.bins.bin_indices[f.n + r] > 4 ? 1.0 : -1.0);
      // The first tree's grafted change enters the margins before the second tree's own output is
      // removed.
      const double residual = (margins[r] - f.y[r]) + f0 * (v0_new - v0);
      const double v1 = before.trees[1].values[leaf_index_binned(before.trees[1], f.bins, r)];
      EXPECT_EQ(rec.g[1][r], residual - f1 * v1) << r;
    }
    // Row lists: each leaf's rows ascending, internal nodes empty.
    const auto& lists = rec.rows[0];
    // There is one list per node of the stump as it stood at the call; the root is internal and
    // gets none.
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_TRUE(lists[0].empty());
    EXPECT_EQ(lists[1].size() + lists[2].size(), f.n);
    EXPECT_TRUE(std::is_sorted(lists[1].begin(), lists[1].end()));
    // The phase ends with a refinement pass over the grown tree.
    EXPECT_EQ(f.m.trees[0].n_nodes(), 5u);
    EXPECT_NE(f.m.trees[0].values[3], -1.0);
  }
}

TEST(LeafSplitPhase, GradientBranchForOtherTasksAndPositiveHuber) {
  for (const char* task : {"binary", "regression"}) {
    Fixture f = fixture(task);
    if (std::string(task) == "regression") f.m.huber_delta = 0.5;
    const std::vector<double> margins =
        binned_ensemble_margins(f.m, f.bins, f.n, std::span<const double>(f.start));
    // The expected values are compute_gradients at the margins with tree 0 subtracted.
    std::vector<double> without(f.n), g(f.n), h(f.n);
    for (uint64_t r = 0; r < f.n; ++r) {
      const double v0 = f.m.trees[0].values[leaf_index_binned(f.m.trees[0], f.bins, r)];
      without[r] = margins[r] - tree_prediction_factor(f.m, 0) * v0;
    }
    compute_gradients(f.m, f.y, without, g, h);
    Recorder rec;
    leaf_split_phase(f.m, f.bins, f.inputs(), rec.fn());
    EXPECT_EQ(rec.g[0], g) << task;
    EXPECT_EQ(rec.h[0], h) << task;
  }
}

TEST(LeafSplitPhase, PassCountAndRefinementAfterEachPass) {
  Fixture none = fixture("regression");
  none.m.n_leaf_splits = 0;
  const std::vector<double> values = none.m.trees[0].values;
  Recorder rec0;
  leaf_split_phase(none.m, none.bins, none.inputs(), rec0.fn());
  // With zero passes the callback never runs and the leaves stay put.
  EXPECT_TRUE(rec0.g.empty());
  EXPECT_EQ(none.m.trees[0].values, values);

  // Without any split the passes still refine.
  Fixture two = fixture("regression");
  two.m.n_leaf_splits = 2;
  Recorder rec;
  leaf_split_phase(two.m, two.bins, two.inputs(), rec.fn());
  // Two passes times two trees give four calls.
  EXPECT_EQ(rec.g.size(), 4u);
  EXPECT_NE(two.m.trees[0].values, values);
  // Index 2 is the first tree of the second pass.
  EXPECT_NE(rec.g[0], rec.g[2]) << "the second pass starts from the refined trees";
}

}  // namespace
}  // namespace vellox
