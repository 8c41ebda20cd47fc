#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "test_grow_fixture.h"
#include "tree/leaf/leaf_refit.h"
#include "tree/tree_builder.h"
#include "util/stable_sort.h"

namespace vellox {
namespace {

using grow_fixture::bins_from_columns;
using grow_fixture::expect_same_tree;

// A root split on feature 0 at bin 0 (leaf 1: bin 0, leaf 2: bin 1) and a
// third leaf value that no row reaches (bin 2 -> leaf 4 under node 2).
struct Stump {
  BinnedData data;
  DecisionTree tree;
  Stump(const std::vector<uint16_t>& bins) {
    data = bins_from_columns({bins}, {3});
    TreeBuilder b = tree_builder_with_capacity(5);
    add_node(b);
    SplitCandidate c;
    c.gain = 1;
    c.feature = 0;
    c.threshold_bin = 0;
    apply_split_to_node(b, 0, std::move(c), 0.5);
    SplitCandidate d;
    d.gain = 1;
    d.feature = 0;
    d.threshold_bin = 1;
    apply_split_to_node(b, 2, std::move(d), 0.25);
    for (uint32_t v = 0; v < 5; ++v) {
      b.node_h_sum[v] = 100 + v;
      b.node_count[v] = 50 + v;
    }
    b.values[1] = 7.0;
    b.values[3] = 8.0;
    b.values[4] = 9.0;
    tree = tree_from_builder(std::move(b));
  }
};

std::vector<uint32_t> iota_rows(uint32_t n) {
  std::vector<uint32_t> r(n);
  for (uint32_t i = 0; i < n; ++i) r[i] = i;
  return r;
}

TEST(LeafRefit, DampedNewtonValues) {
  // Rows 0-11 reach leaf 1, row 12 reaches leaf 3, nothing reaches leaf 4.
  std::vector<uint16_t> bins(12, 0);
  bins.push_back(1);
  Stump s(bins);
  std::vector<double> g(13), h(13, 0.5);
  for (int i = 0; i < 12; ++i) g[i] = i - 3.0;  // G = 30
  g[12] = 2.0;
  const double lam = 2.0;
  refit_leaf_values(s.tree, s.data, g, h, iota_rows(13), lam, 0.0, 0.0);
  EXPECT_DOUBLE_EQ(s.tree.values[1], -30.0 / (6.0 + lam));
  EXPECT_EQ(s.tree.node_count[1], 12u);
  EXPECT_DOUBLE_EQ(s.tree.node_h_sum[1], 6.0);
  // One row: lambda counts ten times.
  EXPECT_DOUBLE_EQ(s.tree.values[3], -2.0 / (0.5 + 10 * lam));
  // Untouched: the unreached leaf and the internal nodes.
  EXPECT_EQ(s.tree.values[4], 9.0);
  EXPECT_EQ(s.tree.node_count[4], 54u);
  EXPECT_EQ(s.tree.node_h_sum[4], 104.0);
  EXPECT_EQ(s.tree.values[0], 0.5);
  EXPECT_EQ(s.tree.node_count[0], 50u);
  // L1 and the blend with the previous value: w = n / (prior + n).
  Stump t(bins);
  refit_leaf_values(t.tree, t.data, g, h, iota_rows(13), lam, 4.0, 5.0);
  const double fresh = -(30.0 - 5.0) / (6.0 + lam);
  EXPECT_DOUBLE_EQ(t.tree.values[1], 0.75 * fresh + 0.25 * 7.0);
  // A repeated row counts once per occurrence; a leaf without positive hessian keeps its value.
  Stump u(bins);
  const std::vector<double> zero_h(13, 0.0);
  refit_leaf_values(u.tree, u.data, g, zero_h, iota_rows(13), lam, 0.0, 0.0);
  EXPECT_EQ(u.tree.values[1], 7.0);
  refit_leaf_values(u.tree, u.data, g, h, std::vector<uint32_t>{12, 12}, lam, 0.0, 0.0);
  EXPECT_DOUBLE_EQ(u.tree.values[3], -4.0 / (1.0 + 5 * lam));
  EXPECT_EQ(u.tree.node_count[3], 2u);
}

TEST(LeafRefit, RobustDefaultsEqualThePlainRefit) {
  std::mt19937_64 rng(3);
  std::vector<uint16_t> bins(200);
  std::vector<double> g(200), h(200);
  for (int i = 0; i < 200; ++i) {
    bins[i] = static_cast<uint16_t>(rng() % 3);
    g[i] = std::normal_distribution<double>(0, 1)(rng);
    h[i] = 0.1 + std::uniform_real_distribution<double>(0, 1)(rng);
  }
  Stump a(bins), b(bins), c(bins);
  refit_leaf_values(a.tree, a.data, g, h, iota_rows(200), 1.0, 2.0, 0.0);
  refit_leaves_robust(b.tree, b.data, g, h, iota_rows(200), 1.0, 2.0, 0.0, 0.0, 0.0, 0.0, false);
  expect_same_tree(a.tree, b.tree);
  // A negative kappa does the same.
  refit_leaves_robust(c.tree, c.data, g, h, iota_rows(200), 1.0, 2.0, 0.0, 0.0, 0.0, -1.0, false);
  expect_same_tree(a.tree, c.tree);
}

TEST(LeafRefit, Trimming) {
  // Ten rows in leaf 1 with |g| = 1..10: trim 0.2 keeps the eight smallest.
  std::vector<uint16_t> bins(10, 0);
  Stump s(bins);
  std::vector<double> g{-10, 9, -8, 7, -6, 5, -4, 3, -2, 1};
  std::vector<double> h(10, 1.0);
  refit_leaves_robust(s.tree, s.data, g, h, iota_rows(10), 1.0, 0.0, 0.2, 0.0, 0.0, 0.0, false);
  const double G = 7 - 6 + 5 - 4 + 3 - 2 + 1 - 8;  // rows with |g| <= 8
  EXPECT_DOUBLE_EQ(s.tree.values[1], -G / (8.0 + 10.0 / 8.0));
  EXPECT_EQ(s.tree.node_count[1], 10u);
  EXPECT_DOUBLE_EQ(s.tree.node_h_sum[1], 8.0);
  // Nine rows are never trimmed.
  Stump t(std::vector<uint16_t>(9, 0));
  g.pop_back();
  h.pop_back();
  refit_leaves_robust(t.tree, t.data, g, h, iota_rows(9), 1.0, 0.0, 0.45, 0.0, 0.0, 0.0, false);
  EXPECT_DOUBLE_EQ(t.tree.values[1], -(-6.0) / (9.0 + 10.0 / 9.0));
}

// Eight rows with Newton values 1 (seven times) and 9, plus one row without
// hessian: median 1 and a MAD of 0 (scale 1e-6).
struct Skewed {
  Stump s{std::vector<uint16_t>(9, 0)};
  std::vector<double> g{-1, -1, -1, -1, -1, -1, -1, -9, 4};
  std::vector<double> h{1, 1, 1, 1, 1, 1, 1, 1, 0};
};

TEST(LeafRefit, MadClipAndAdaptiveBlend) {
  const double lam = 2.0;
  const double denom = 8.0 + lam * 10.0 / 8.0;
  {
    Skewed k;
    refit_leaves_robust(k.s.tree, k.s.data, k.g, k.h, iota_rows(9), lam, 0.0, 0.0, 0.0, 2.0, 0.0, false);
    EXPECT_DOUBLE_EQ(k.s.tree.values[1], (7.0 + (1.0 + 2e-6)) / denom);
    EXPECT_EQ(k.s.tree.node_count[1], 9u);  // the row without hessian counts
    EXPECT_DOUBLE_EQ(k.s.tree.node_h_sum[1], 8.0);
  }
  {
    Skewed k;
    refit_leaves_robust(k.s.tree, k.s.data, k.g, k.h, iota_rows(9), lam, 0.0, 0.0, 0.0, 0.0, 1.0, false);
    const double mu = 16.0 / 8.0, z = (mu - 1.0) / 1e-6;
    const double alpha = z * z / (1.0 + z * z);
    EXPECT_DOUBLE_EQ(k.s.tree.values[1], 8.0 * (alpha * 1.0 + (1 - alpha) * mu) / denom);
    EXPECT_EQ(k.s.tree.node_count[1], 9u);
  }
  {  // Fewer than eight positive rows: the damped Newton value.
    Skewed k;
    const std::vector<uint32_t> rows{0, 1, 7, 8};
    refit_leaves_robust(k.s.tree, k.s.data, k.g, k.h, rows, lam, 0.0, 0.0, 0.0, 2.0, 0.0, false);
    EXPECT_DOUBLE_EQ(k.s.tree.values[1], 11.0 / (3.0 + lam * 10.0 / 3.0));
    Skewed m;
    refit_leaves_robust(m.s.tree, m.s.data, m.g, m.h, rows, lam, 0.0, 0.0, 0.0, 0.0, 1.0, false);
    EXPECT_DOUBLE_EQ(m.s.tree.values[1], 3.0 * (11.0 / 3.0) / (3.0 + lam * 10.0 / 3.0));
  }
  {  // Only rows without hessian: unchanged.
    Skewed k;
    refit_leaves_robust(k.s.tree, k.s.data, k.g, k.h, std::vector<uint32_t>{8}, lam, 0.0, 0.0, 0.0, 2.0, 0.0, false);
    EXPECT_EQ(k.s.tree.values[1], 7.0);
  }
}

TEST(LeafRefit, WeightedMedian) {
  // Newton values 1, 2, 3, 10 with unit hessians: the median walk stops at 2.
  Stump s(std::vector<uint16_t>(4, 0));
  const std::vector<double> g{-3, -1, -10, -2}, h(4, 1.0);
  const double D = 4.0 + 1.0 * 10.0 / 4.0;
  refit_leaves_robust(s.tree, s.data, g, h, iota_rows(4), 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, true);
  EXPECT_DOUBLE_EQ(s.tree.values[1], 4.0 * 2.0 / D);
  Stump t(std::vector<uint16_t>(4, 0));
  refit_leaves_robust(t.tree, t.data, g, h, iota_rows(4), 1.0, 0.0, 0.0, 0.5, 0.0, 0.0, false);
  EXPECT_DOUBLE_EQ(t.tree.values[1], 0.5 * (4.0 * 2.0 / D) - 0.5 * (-16.0 / D));
}

TEST(LeafRefit, StableSortKeepsInputOrderOnTies) {
  std::mt19937_64 rng(9);
  struct Item {
    double key;
    int id;
  };
  const auto less = [](const Item& a, const Item& b) { return a.key < b.key; };
  for (const size_t n : {0, 1, 2, 19, 20, 21, 40, 41, 100, 1000}) {
    std::vector<Item> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = {static_cast<double>(rng() % 7), static_cast<int>(i)};
    std::vector<Item> want = v;
    std::stable_sort(want.begin(), want.end(), less);
    stable_sort_fixed(std::span<Item>(v), less);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(v[i].id, want[i].id) << n << " " << i;
    }
  }
  // A NaN key compares as a tie and stays where the algorithm leaves it.
  std::vector<Item> nan{{2, 0}, {std::nan(""), 1}, {1, 2}};
  stable_sort_fixed(std::span<Item>(nan), less);
  EXPECT_EQ(nan[0].id, 0);
  EXPECT_EQ(nan[1].id, 1);
  EXPECT_EQ(nan[2].id, 2);
}

}  // namespace
}  // namespace vellox
