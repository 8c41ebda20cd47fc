/*
 * Compares refine_ensemble_multiclass with a reference written row by row. For each pass and each
 * tree, the reference removes that tree from the margins and recomputes the softmax. It then sums
 * gradients and hessians per leaf and moves each leaf toward its Newton value by refine_alpha.
 * Finally it adds the tree back, so later trees see the earlier refits. A small three-class model
 * with non-trivial start margins is trained for this. The tests check exact agreement across
 * thread counts and with the cache off, slope refits in linear mode, and the edge cases of zero
 * alpha, all rows in sample and an empty ensemble.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model/leaf_post_fixture.h"
#include "model/multiclass/multiclass_loop.h"
#include "model/multiclass/multiclass_refine.h"
#include "model/loop/softmax_rows.h"
#include "test_grow_fixture.h"
#include "tree/walk/walk_binned.h"
#include "util/dense_solve.h"
#include "util/parallel.h"

namespace vellox {
namespace {

using grow_fixture::random_problem;
using leaf_post::default_model;

// Holds a trained model together with the bins it was trained on (moved out of the generated
// problem), its labels and the start margins used for refinement.
struct Trained {
  VelloxModel m;
  BinnedData bins;
  std::vector<double> y, start;
};

Trained trained(uint64_t trees_per_round) {
  auto p = random_problem(600, 3, 16, 21);
  Trained t{default_model(), std::move(p.data), {}, {}};
  t.y.resize(600);
  // The labels come from feature 0's bin plus the row's parity, taken mod 3.
  for (uint64_t r = 0; r < 600; ++r) t.y[r] = static_cast<double>((t.bins.bin_indices[r] + r % 2) % 3);
  t.m.task = "multiclass";
  t.m.max_depth = 3;
  t.m.n_trees_per_round = trees_per_round;
  MulticlassInputs in;
  in.labels = t.y;
  in.n_rows = 600;
  in.n_features = 3;
  in.n_rounds = 3;
  train_multiclass(t.m, t.bins, in);
  t.start.assign(600 * 3, 0.0);
  // Each row gets margin 0.25 on class r % 3 and 0 elsewhere.
  for (uint64_t r = 0; r < 600; ++r) t.start[r * 3 + r % 3] = 0.25;  // non-trivial starting margins
  return t;
}

// The refinement written out row by row and tree by tree.
void reference_refine(VelloxModel& m, const BinnedData& bins, const std::vector<double>& y,
                      const std::vector<double>& start, uint64_t passes) {
  // Trees of one class sit next to each other, tpc at a time, so tree t updates class (t / tpc) %
  // K. Every tree's output is scaled by learning_rate * multiclass_tree_lr_scale.
  const uint64_t n = bins.n_rows, K = 3, tpc = m.multiclass_trees_per_class;
  const double s = m.learning_rate * m.multiclass_tree_lr_scale;
  std::vector<double> z = start, p(n * K);
  for (size_t t = 0; t < m.trees.size(); ++t) {
    // The starting margins are the start values plus every stored tree.
    for (uint64_t r = 0; r < n; ++r) z[r * K + (t / tpc) % K] += s * predict_value_binned(m.trees[t], bins, r);
  }
  for (uint64_t pass = 0; pass < passes; ++pass) {
    for (size_t t = 0; t < m.trees.size(); ++t) {
      DecisionTree& tree = m.trees[t];
      const uint64_t c = (t / tpc) % K;
      // The tree is removed before recomputing probabilities, so its own current values do not
      // shape their refit.
      for (uint64_t r = 0; r < n; ++r) z[r * K + c] += -s * predict_value_binned(tree, bins, r);
      softmax_rows(z, p, n, K);
      std::vector<double> sg(tree.n_nodes(), 0.0), sh(tree.n_nodes(), 0.0);
      std::vector<double> g(n), h(n);
      std::vector<std::vector<uint32_t>> rows(tree.n_nodes());
      for (uint64_t r = 0; r < n; ++r) {
        const double pc = p[r * K + c];
        const uint32_t l = leaf_index_binned(tree, bins, r);
        // Refinement uses plain 0/1 targets with the hessian floored at 1e-16.
        g[r] = static_cast<uint64_t>(y[r]) == c ? pc - 1.0 : pc;
        h[r] = std::fmax(pc * (1.0 - pc), 1e-16);
        sg[l] += g[r];
        sh[l] += h[r];
        rows[l].push_back(static_cast<uint32_t>(r));
      }
      for (size_t v = 0; v < tree.n_nodes(); ++v) {
        if (!tree.is_leaf(v)) continue;
        // Newton value -G / (lambda + H). A leaf that no row reaches gets 0.
        double fresh = sh[v] > 0.0 ? -sg[v] / (m.lambda_reg + sh[v]) : 0.0;
        // With at least 6 rows, the leaf fits slopes on the features centred by the
        // hessian-weighted mean mu. The system is A = sum h z z^T - H mu mu^T + ramp_lambda I,
        // with right side -(sum g z - G mu). The intercept then shifts by -w · mu.
        if (m.leaf_linear && rows[v].size() >= 6) {
          // Three numeric features, all in the leaf's slots: z = bin / 16.
          const size_t q = 3;
          std::vector<double> a(q * q, 0.0), rhs(q, 0.0), mu(q, 0.0), sgz(q, 0.0);
          for (uint32_t r : rows[v]) {
            for (size_t i = 0; i < q; ++i) {
              // The bins are feature-major, and features are scaled as bin / 16.
              const double zi = bins.bin_indices[i * n + r] / 16.0;
              sgz[i] += g[r] * zi;
              mu[i] += h[r] * zi / sh[v];
              for (size_t j = 0; j < q; ++j) a[i * q + j] += h[r] * zi * (bins.bin_indices[j * n + r] / 16.0);
            }
          }
          for (size_t i = 0; i < q; ++i) {
            rhs[i] = -(sgz[i] - sg[v] * mu[i]);
            for (size_t j = 0; j < q; ++j) a[i * q + j] -= mu[i] * sh[v] * mu[j];
            a[i * q + i] += m.ramp_lambda;
          }
          const std::vector<double> w = solve_or_zeros(q, a, rhs);
          for (size_t i = 0; i < q; ++i) {
            fresh -= w[i] * mu[i];
            double& slope = tree.ramp_slopes[v * q + i];
            // Slopes are stored per bin, hence w / 16, and they are blended toward the fit by the
            // same alpha as the values.
            slope = slope + m.refine_alpha * (w[i] / 16.0 - slope);
          }
        }
        // Blend toward the fresh value: with alpha 0.7, old 1.0 and fresh 0.4, the leaf becomes 1
        // + 0.7 * (0.4 - 1) = 0.58.
        tree.values[v] = tree.values[v] + m.refine_alpha * (fresh - tree.values[v]);
      }
      // Adding the refitted tree back before the next tree keeps the margins current for the rest
      // of the pass.
      for (uint64_t r = 0; r < n; ++r) z[r * K + c] += s * predict_value_binned(tree, bins, r);
    }
  }
}

std::vector<std::vector<double>> values_of(const VelloxModel& m) {
  std::vector<std::vector<double>> v;
  for (const auto& t : m.trees) v.push_back(t.values);
  return v;
}

// Both one and two trees per class are tried. The cached run on eight workers and the run with
// cache argument 0 on one worker must both match the reference exactly. The values must also
// differ from the unrefined model, so the refit really changed something.
TEST(MulticlassRefine, MatchesTheRowByRowReferenceWithAndWithoutCacheOnAnyThreadCount) {
  for (uint64_t tpc : {1u, 2u}) {
    Trained t = trained(tpc);
    t.m.refine_alpha = 0.7;
    VelloxModel expected = t.m;
    reference_refine(expected, t.bins, t.y, t.start, 2);
    VelloxModel cached = t.m, walked = t.m;
    WorkerPool(8).run([&] { refine_ensemble_multiclass(cached, t.bins, t.y, 600, 3, 2, t.start); });
    WorkerPool(1).run([&] { refine_ensemble_multiclass(walked, t.bins, t.y, 600, 3, 2, t.start, 0); });
    EXPECT_EQ(values_of(cached), values_of(expected)) << tpc;
    EXPECT_EQ(values_of(walked), values_of(expected)) << tpc;
    EXPECT_NE(values_of(cached), values_of(t.m));
  }
}

// Linear mode: every node gets one slot per numeric feature, and each leaf
// refits its slopes with its value.
TEST(MulticlassRefine, LinearLeavesRefitTheirSlopesToo) {
  Trained t = trained(1);
  t.m.leaf_linear = true;
  t.m.refine_alpha = 0.6;
  t.m.ramp_lambda = 0.5;
  VelloxModel expected = t.m;
  // The expected model gets the linear layout by hand: three slots per node for features 0, 1 and
  // 2, with zero slopes. The refined model starts without this layout and must build the same one.
  for (DecisionTree& tree : expected.trees) {
    tree.ramp_k = 3;
    tree.ramp_features.clear();
    for (size_t v = 0; v < tree.n_nodes(); ++v) tree.ramp_features.insert(tree.ramp_features.end(), {0, 1, 2});
    tree.ramp_slopes.assign(3 * tree.n_nodes(), 0.0);
  }
  reference_refine(expected, t.bins, t.y, t.start, 2);
  VelloxModel got = t.m;
  refine_ensemble_multiclass(got, t.bins, t.y, 600, 3, 2, t.start);
  bool any_slope = false;
  for (size_t i = 0; i < got.trees.size(); ++i) {
    EXPECT_EQ(got.trees[i].ramp_k, 3u);
    EXPECT_EQ(got.trees[i].ramp_features, expected.trees[i].ramp_features);
    ASSERT_EQ(got.trees[i].ramp_slopes.size(), expected.trees[i].ramp_slopes.size());
    for (size_t j = 0; j < got.trees[i].ramp_slopes.size(); ++j) {
      // Slopes and values are compared within 1e-9 rather than bit for bit.
      EXPECT_NEAR(got.trees[i].ramp_slopes[j], expected.trees[i].ramp_slopes[j], 1e-9);
      any_slope = any_slope || got.trees[i].ramp_slopes[j] != 0.0;
    }
    for (size_t v = 0; v < got.trees[i].n_nodes(); ++v) {
      EXPECT_NEAR(got.trees[i].values[v], expected.trees[i].values[v], 1e-9);
    }
  }
  // At least one slope is non-zero, so the linear fit actually ran.
  EXPECT_TRUE(any_slope);
}

TEST(MulticlassRefine, AlphaZeroKeepsEveryLeafAndInSampleRowsStayOut) {
  Trained t = trained(1);
  VelloxModel m = t.m;
  m.refine_alpha = 0.0;
  // With alpha 0, the blend old + 0 * (fresh - old) leaves every value unchanged.
  refine_ensemble_multiclass(m, t.bins, t.y, 600, 3, 1, t.start);
  EXPECT_EQ(values_of(m), values_of(t.m));
  // Every row in sample for every tree: no eligible row, every leaf refits to 0.
  m = t.m;
  m.refine_alpha = 1.0;
  // Ten words of all-one bits cover 640 rows, more than the 600 rows used. With no eligible row, G
  // and H are 0, so alpha 1 sets every leaf to 0.
  m.tree_in_sample.assign(m.trees.size(), std::vector<uint64_t>(10, ~uint64_t{0}));
  refine_ensemble_multiclass(m, t.bins, t.y, 600, 3, 1, t.start);
  for (const auto& tree : m.trees) {
    for (size_t v = 0; v < tree.n_nodes(); ++v) {
      if (tree.is_leaf(v)) {
        EXPECT_EQ(tree.values[v], 0.0);
      }
    }
  }
  // A model with no trees is left with no trees.
  VelloxModel empty = default_model();
  refine_ensemble_multiclass(empty, t.bins, t.y, 600, 3, 1, t.start);
  EXPECT_TRUE(empty.trees.empty());
}

}  // namespace
}  // namespace vellox
