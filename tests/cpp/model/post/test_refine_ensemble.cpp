#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "model/post/refine_ensemble.h"
#include "tree/tree_builder.h"
#include "tree/walk/walk_binned.h"
#include "tree_fixtures.h"
#include "util/parallel.h"

namespace vellox {
namespace {

using testing::numeric_split;

// Rows with n_cols numeric columns over [0, 100] and 10 even bins each.
struct Data {
  BinnedData bins;
  std::vector<double> x, y;
  uint64_t n = 0;
};

// Labels: the signal itself ("regression"), its sign ("binary") or a count
// that grows with it ("poisson").
Data make_data(uint64_t n, size_t n_cols, uint64_t seed, const std::string& task) {
  std::mt19937_64 rng(seed);
  Data d;
  d.n = n;
  d.x = testing::random_rows(rng, n, n_cols, 0.05);
  d.bins = testing::make_bins(testing::even_edges(n_cols, 10), {}, d.x, n);
  std::normal_distribution<double> noise(0.0, 0.3);
  for (uint64_t r = 0; r < n; ++r) {
    const double a = std::isnan(d.x[r * n_cols]) ? 50.0 : d.x[r * n_cols];
    const double v = a / 25.0 - 2.0 + noise(rng);
    if (task == "binary") {
      d.y.push_back(v > 0.0 ? 1.0 : 0.0);
    } else if (task == "poisson") {
      d.y.push_back(std::floor(std::exp(0.7 * v)));
    } else {
      d.y.push_back(v);
    }
  }
  return d;
}

VelloxModel model_with_trees(std::vector<DecisionTree> trees, const std::string& task) {
  VelloxModel m;
  m.task = task;
  m.learning_rate = 0.3;
  m.lambda_reg = 1.0;
  m.base_score = 0.1;
  m.seed = 11;
  m.trees = std::move(trees);
  return m;
}

std::vector<DecisionTree> random_trees(size_t count, size_t n_features, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<DecisionTree> trees;
  for (size_t i = 0; i < count; ++i) trees.push_back(testing::random_tree(rng, n_features, 10, 2));
  return trees;
}

// Literal one-pass refit of plain trees (no terms, no bitsets, one chunk of
// rows), in the documented order of operations.
std::vector<DecisionTree> reference_one_pass(const VelloxModel& m0, const Data& d,
                                             const std::vector<double>& start) {
  VelloxModel m = m0;
  // Row derivatives of the task's loss at margin v.
  const auto derivatives = [&](double y, double v) -> std::pair<double, double> {
    if (m.task == "binary") {
      const double p = 1.0 / (1.0 + std::exp(-v));
      return {p - y, std::max(p * (1.0 - p), 1e-16)};
    }
    if (m.task == "poisson") {
      const double mu = std::min(std::exp(v), 1e15);
      return {mu - y, std::max(mu, 1e-16)};
    }
    return {v - y, 1.0};
  };
  const auto factor = [&](size_t t) {
    return (t < m.dart_tree_weights.size() ? m.dart_tree_weights[t] : 1.0) * m.learning_rate;
  };
  std::vector<double> margin(d.n);
  for (uint64_t r = 0; r < d.n; ++r) {
    double acc = start[r];
    for (size_t t = 0; t < m.trees.size(); ++t) {
      acc = acc + m.trees[t].values[leaf_index_binned(m.trees[t], d.bins, r)] * factor(t);
    }
    margin[r] = acc;
  }
  for (size_t t = 0; t < m.trees.size(); ++t) {
    DecisionTree& tree = m.trees[t];
    const double f = factor(t);
    std::vector<uint32_t> leaf(d.n);
    std::vector<double> g(d.n), h(d.n);
    for (uint64_t r = 0; r < d.n; ++r) {
      leaf[r] = leaf_index_binned(tree, d.bins, r);
      margin[r] -= f * tree.values[leaf[r]];
      std::tie(g[r], h[r]) = derivatives(d.y[r], margin[r]);
    }
    std::vector<double> v(tree.n_nodes(), 0.0);
    for (size_t node = 0; node < tree.n_nodes(); ++node) {
      if (!tree.is_leaf(node)) continue;
      double sg = 0.0, sh = 0.0;
      for (uint64_t r = 0; r < d.n; ++r) {
        if (leaf[r] != node) continue;
        sg += g[r];
        sh += h[r];
      }
      v[node] = sh > 0.0 ? -sg / (m.lambda_reg + sh) : 0.0;
    }
    // The derivatives of the task's loss along the new output at step c.
    const auto along = [&](double c) {
      double gs = 0.0, hs = 0.0;
      for (uint64_t r = 0; r < d.n; ++r) {
        const double lo = f * v[leaf[r]];
        const auto [gr, hr] = derivatives(d.y[r], margin[r] + c * lo);
        gs += lo * gr;
        hs += lo * lo * hr;
      }
      return std::pair<double, double>{gs, hs};
    };
    double c = 1.0;
    if (m.task == "binary") {
      // Five Newton steps on the log-loss.
      for (int it = 0; it < 5; ++it) {
        const auto [gs, hs] = along(c);
        if (std::fabs(hs) < 1e-30) break;
        c = std::min(std::max(c - gs / hs, 0.0), 2.0);
      }
    } else if (m.task == "poisson") {
      // The minimum of the Poisson loss on [0, 2], by bisection.
      double lo = 0.0, hi = 2.0;
      for (int it = 0; it < 200; ++it) {
        c = 0.5 * (lo + hi);
        (along(c).first > 0.0 ? hi : lo) = c;
      }
    } else {
      double b = 0.0, a = 0.0;
      for (uint64_t r = 0; r < d.n; ++r) {
        b += v[leaf[r]] * v[leaf[r]];
        a += (margin[r] - d.y[r]) * v[leaf[r]];
      }
      if (b > 1e-30) c = std::min(std::max(-a / (b * f), 0.0), 2.0);
    }
    for (size_t node = 0; node < tree.n_nodes(); ++node) {
      if (tree.is_leaf(node)) tree.values[node] = c * v[node];
    }
    for (uint64_t r = 0; r < d.n; ++r) margin[r] += c * f * v[leaf[r]];
  }
  return m.trees;
}

TEST(RefineEnsemble, OnePassMatchesTheLiteralReference) {
  // At learning rate 3 a removed tree leaves means far below the counts,
  // so the Poisson leaf values overshoot and the step must come back a long
  // way to its minimum.
  for (const std::string task : {"regression", "binary", "poisson"}) {
    for (const double lr : {0.3, 3.0}) {
      const Data d = make_data(600, 3, 4, task);
      VelloxModel m = model_with_trees(random_trees(4, 3, 7), task);
      m.learning_rate = lr;
      // The fit's initial margins and the tree weights enter as prediction has them.
      m.dart_tree_weights = {0.5, 2.0};
      std::vector<double> start(d.n);
      for (uint64_t r = 0; r < d.n; ++r) start[r] = 0.01 * static_cast<double>(r % 7);
      const std::vector<DecisionTree> expected = reference_one_pass(m, d, start);
      refine_ensemble(m, d.bins, d.y, d.n, 1, std::span<const double>(start));
      for (size_t t = 0; t < expected.size(); ++t) {
        if (task != "poisson") {
          EXPECT_EQ(m.trees[t].values, expected[t].values) << task << " lr " << lr << " tree " << t;
          continue;
        }
        // The search ends within its tolerance of the bisected minimum.
        ASSERT_EQ(m.trees[t].values.size(), expected[t].values.size());
        for (size_t v = 0; v < expected[t].values.size(); ++v) {
          EXPECT_NEAR(m.trees[t].values[v], expected[t].values[v], 1e-9 * (1.0 + std::fabs(expected[t].values[v])))
              << "lr " << lr << " tree " << t << " node " << v;
        }
      }
    }
  }
}

TEST(RefineEnsemble, SameBitsForAnyThreadCountAndWithoutTheLeafCache) {
  const Data d = make_data(9000, 4, 5, "regression");
  const VelloxModel base = model_with_trees(random_trees(6, 4, 8), "regression");
  const auto run = [&](size_t threads, uint64_t budget) {
    VelloxModel m = base;
    WorkerPool pool(threads);
    pool.run([&] { refine_ensemble(m, d.bins, d.y, d.n, 3, std::nullopt, budget); });
    return m.trees;
  };
  const std::vector<DecisionTree> one = run(1, kRefineLeafCacheBudgetBytes);
  const std::vector<DecisionTree> many = run(4, kRefineLeafCacheBudgetBytes);
  const std::vector<DecisionTree> uncached = run(4, 0);
  for (size_t t = 0; t < one.size(); ++t) {
    EXPECT_EQ(one[t].values, many[t].values) << t;
    EXPECT_EQ(one[t].values, uncached[t].values) << t;
    EXPECT_NE(one[t].values, base.trees[t].values) << t;
  }
}

TEST(RefineEnsemble, LeafIndicesAboveSixteenBitsAreNeverNarrowed) {
  // A chain whose every split sends all rows left, down to node 70,001: the
  // cache must keep that index whole.
  const Data d = make_data(300, 2, 2, "regression");
  TreeBuilder b = tree_builder_with_capacity(70003);
  add_node(b);
  uint32_t node = 0;
  for (int i = 0; i < 35001; ++i) node = apply_split_to_node(b, node, numeric_split(0, 9), 0.0).first;
  b.values[node] = 0.5;
  VelloxModel m = model_with_trees({tree_from_builder(std::move(b)), random_trees(1, 2, 3)[0]}, "regression");
  ASSERT_GT(m.trees[0].n_nodes(), 65536u);
  VelloxModel walked = m;
  refine_ensemble(m, d.bins, d.y, d.n, 1);
  refine_ensemble(walked, d.bins, d.y, d.n, 1, std::nullopt, 0);
  EXPECT_EQ(m.trees[0].values, walked.trees[0].values);
  EXPECT_EQ(m.trees[1].values, walked.trees[1].values);
  EXPECT_NE(m.trees[0].values[node], 0.5);
}

TEST(RefineEnsemble, EmptyEnsembleAndRowsOutsideTheSample) {
  const Data d = make_data(200, 2, 6, "regression");
  VelloxModel empty = model_with_trees({}, "regression");
  refine_ensemble(empty, d.bins, d.y, d.n, 2);
  EXPECT_TRUE(empty.trees.empty());

  // Every row was in the tree's own sample: no leaf has an eligible row, so
  // every leaf gets 0, and with all outputs 0 the step stays 1.
  VelloxModel m = model_with_trees(random_trees(2, 2, 9), "regression");
  const std::vector<double> before = m.trees[1].values;
  m.tree_in_sample = {std::vector<uint64_t>((d.n + 63) / 64, ~uint64_t{0})};
  refine_ensemble(m, d.bins, d.y, d.n, 1);
  for (size_t v = 0; v < m.trees[0].n_nodes(); ++v) {
    if (m.trees[0].is_leaf(v)) {
      EXPECT_EQ(m.trees[0].values[v], 0.0) << v;
    }
  }
  // The second tree has no bitset and is refitted.
  EXPECT_NE(m.trees[1].values, before);
}

TEST(RefineEnsemble, RowSampleGateAndDraws) {
  EXPECT_FALSE(refine_samples_rows(1, 5000));
  EXPECT_FALSE(refine_samples_rows(2, 100));
  EXPECT_TRUE(refine_samples_rows(2, 101));
  Rng rng(11 + 999);
  std::vector<uint8_t> first(101), second(101);
  draw_refine_sample(rng, first);
  draw_refine_sample(rng, second);
  EXPECT_NE(first, second);
  std::vector<uint8_t> big(100000);
  draw_refine_sample(rng, big);
  const double share = static_cast<double>(std::count(big.begin(), big.end(), 1)) / 100000.0;
  EXPECT_NEAR(share, 0.8, 0.01);
  // The same seed gives the same draws.
  Rng again(11 + 999);
  std::vector<uint8_t> replay(101);
  draw_refine_sample(again, replay);
  EXPECT_EQ(replay, first);
}

TEST(RefineEnsemble, LaysOutTermSlotsAndFitsThemOnAHandBuiltTree) {
  // Root splits on feature 1; its children are leaves: in ramp mode with
  // K = 1 each leaf's slot holds feature 1 and the root's holds no feature.
  Data d = make_data(400, 2, 3, "regression");
  for (uint64_t r = 0; r < d.n; ++r) {
    const uint16_t b = d.bins.bin_indices[d.n + r];
    d.y[r] = b == MISSING_BIN ? 0.0 : 0.2 * static_cast<double>(b);
  }
  VelloxModel m = model_with_trees({testing::stump(numeric_split(1, 4), 0.0, 0.0, 200, 200)}, "regression");
  m.ramp = true;
  m.ramp_k = 1;
  m.ramp_lambda = 1e-6;
  refine_ensemble(m, d.bins, d.y, d.n, 1);
  const DecisionTree& t = m.trees[0];
  EXPECT_EQ(t.ramp_k, 1u);
  EXPECT_EQ(t.ramp_features, (std::vector<uint32_t>{NO_FEATURE, 1, 1}));
  ASSERT_EQ(t.ramp_slopes.size(), 3u);
  EXPECT_EQ(t.ramp_slopes[0], 0.0);
  // Both leaves see the same linear label along feature 1, so both get the
  // same positive slope (up to the ridge).
  EXPECT_GT(t.ramp_slopes[1], 0.0);
  EXPECT_GT(t.ramp_slopes[2], 0.0);
  EXPECT_NEAR(t.ramp_slopes[1] / t.ramp_slopes[2], 1.0, 1e-6);

  // Linear mode with quadratic pairs: every node gets all numeric slots and
  // the pair list; the walkers read what the refit wrote.
  VelloxModel q = model_with_trees({testing::stump(numeric_split(0, 4), 0.0, 0.0, 200, 200)}, "regression");
  q.leaf_linear = true;
  q.leaf_quadratic = true;
  q.ramp_lambda = 1.0;
  refine_ensemble(q, d.bins, d.y, d.n, 1);
  const DecisionTree& u = q.trees[0];
  EXPECT_EQ(u.ramp_k, 2u);
  EXPECT_EQ(u.ramp_features, (std::vector<uint32_t>{0, 1, 0, 1, 0, 1}));
  EXPECT_EQ(u.quad_n_interactions, 1u);
  EXPECT_EQ(u.quad_pairs, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}}));
  EXPECT_EQ(u.quad_slopes.size(), 3u);
  EXPECT_NE(u.ramp_slopes[3], 0.0);
}

}  // namespace
}  // namespace vellox
