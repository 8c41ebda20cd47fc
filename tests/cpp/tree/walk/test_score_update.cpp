/*
 * Checks the score updaters that add factor times a tree's output into a score vector: the walk
 * over binned data, over a bin matrix, through a leaf-index cache, on the running score itself,
 * and the leave-one-out update. Each result is compared with single-row walkers or a row-by-row
 * reference, on several row counts and thread counts and with bitwise equality. The trees include
 * plain ones, ones with ramp terms and ones with a leaf lookup table, so both the flat and the
 * general walk are exercised. Short caches, short matrices, out-of-range indices and
 * mark_score_splits are also covered.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "tree/walk/score_update.h"
#include "tree/walk/walk_binned.h"
#include "tree_fixtures.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {
namespace {

using testing::make_bins;
using testing::numeric_split;
using testing::stump;

// Binned rows together with trees grown over them.
struct Fixture {
  BinnedData d;
  std::vector<DecisionTree> trees;
};

// Six columns of 32 even edges and four random trees of depth 5. Tree 1 gets ramp terms on column
// 2 and tree 2 a lookup table, so trees 1 and 2 leave the plain-tree path.
Fixture random_fixture(size_t n_rows, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const size_t n_cols = 6;
  Fixture f;
  f.d = make_bins(testing::even_edges(n_cols, 32), {}, testing::random_rows(rng, n_rows, n_cols),
                  n_rows);
  for (int k = 0; k < 4; ++k) f.trees.push_back(testing::random_tree(rng, n_cols, 32, 5));
  f.trees[1].ramp_features.assign(f.trees[1].n_nodes(), 2);
  f.trees[1].ramp_slopes.assign(f.trees[1].n_nodes(), 0.01);
  // A numeric lookup table on the leaf of row 0.
  DecisionTree& tabled = f.trees[2];
  tabled.cat_lookups.resize(tabled.n_nodes());
  // The table goes on the leaf that row 0 reaches, so at least row 0 reads it.
  tabled.cat_lookups[leaf_index_binned(tabled, f.d, 0)] =
      CatLookup{3, NO_FEATURE, NO_FEATURE, {-1.0, 0.5, 2.0, 0.25}, 0.75, true, 4, 0, 0};
  return f;
}

TEST(ScoreUpdate, BinnedUpdatesMatchTheWalkers) {
  // Row counts on both sides of 4096 and well past it.
  for (const size_t n : {100u, 4095u, 4096u, 20000u}) {
    const Fixture f = random_fixture(n, n);
    for (const DecisionTree& t : f.trees) {
      std::vector<double> scores(n, 0.5), by_bins(n, 0.5), by_cache(n, 0.5);
      predict_binned_parallel(t, f.d, scores, 0.3);
      predict_bins_parallel(t, f.d.bin_indices, n, by_bins, f.d.cll_hash_bins, 0.3);
      std::vector<uint32_t> cache(n);
      // Every seventh cache entry is NO_FEATURE, an unknown leaf that the updater must walk for
      // itself.
      for (size_t i = 0; i < n; ++i) cache[i] = i % 7 == 0 ? NO_FEATURE : leaf_index_binned(t, f.d, i);
      predict_by_leaf_index_parallel(t, f.d, cache, by_cache, 0.3);
      for (size_t i = 0; i < n; ++i) {
        // Every updater must give start + factor * value, here 0.5 + 0.3 * the walker's value.
        const double want = 0.5 + 0.3 * predict_value_binned(t, f.d, i);
        ASSERT_EQ(scores[i], want) << n << " " << i;
        ASSERT_EQ(by_bins[i], want);
        ASSERT_EQ(by_cache[i], want);
      }
    }
  }
}

TEST(ScoreUpdate, LeafCacheOfWrongLengthFallsBackToTheWalk) {
  const Fixture f = random_fixture(500, 3);
  const DecisionTree& t = f.trees[0];
  std::vector<double> scores(500, 0.0), want(500, 0.0);
  // 499 entries for 500 rows: the updater ignores the cache and walks every row.
  const std::vector<uint32_t> bogus(499, 1);
  predict_by_leaf_index_parallel(t, f.d, bogus, scores, 1.0);
  predict_binned_parallel(t, f.d, want, 1.0);
  EXPECT_EQ(scores, want);
  // The length is right, but leaf 100000 is not a node, so this is a fault, not a fallback.
  const std::vector<uint32_t> out_of_range(500, 100000);
  EXPECT_THROW(predict_by_leaf_index_parallel(t, f.d, out_of_range, scores, 1.0), InternalError);
}

TEST(ScoreUpdate, ScoredUpdateSeesTheScoreBeforeTheTree) {
  DecisionTree t = stump(numeric_split(0, 0), -1.0, 1.0);
  // The root now compares the row's current score with threshold 0.
  t.split_features[0] = SCORE_FEATURE;
  t.oblique_thresholds[0] = 0.0f;
  const std::vector<uint16_t> bins(3, 0);
  std::vector<double> scores{-0.5, 0.0, 0.5};
  // A score of -0.5 or 0 goes left (-1 * 2), so it becomes -2.5 and -2; 0.5 goes right (+1 * 2)
  // and becomes 2.5. Scores at the threshold therefore go left.
  predict_bins_scored_parallel(t, bins, 3, scores, {}, 2.0);
  EXPECT_EQ(scores, (std::vector<double>{-2.5, -2.0, 2.5}));
}

TEST(ScoreUpdate, LeaveOneOutRemovesTheRowsOwnGradient) {
  // Rows 0..2 reach the left leaf, row 3 the right one.
  const BinnedData d = make_bins({{1, 2, 3, 4}}, {false}, {1, 2, 2, 4}, 4);
  const DecisionTree t = stump(numeric_split(0, 1), 10.0, 20.0);
  const std::vector<double> g{1, 2, 4, 8}, h{1, 1, 1, 1};
  const std::vector<uint32_t> subset{0, 1, 3};
  std::vector<double> scores(4, 0.0);
  // The arguments are factor 1, lambda 1 and shrink 0. Row 0 gets -(3 - 1) / (1 + (2 - 1)) = -1,
  // with its own gradient and hessian removed from the leaf sums.
  leave_one_out_outputs(t, d, scores, g, h, 1.0, 1.0, 0.0, subset);
  // Left: G = 3, H = 2, N = 2. Row 2 is outside the subset, row 3 alone in its leaf.
  EXPECT_EQ(scores, (std::vector<double>{-(3.0 - 1.0) / 2.0, -(3.0 - 2.0) / 2.0, 10.0, 20.0}));
  std::vector<double> shrunk(4, 0.0);
  // With shrink 2, row 0's value -1 is scaled by (N - 1) / (shrink + N - 1) = 1/3, then by factor
  // 2. Row 2 stays off the subset and keeps 2 * 10.
  leave_one_out_outputs(t, d, shrunk, g, h, 2.0, 1.0, 2.0, subset);
  EXPECT_EQ(shrunk[0], 2.0 * ((1.0 / 3.0) * -1.0));
  EXPECT_EQ(shrunk[2], 20.0);
  const std::vector<uint32_t> bad{9};
  // Row 9 is not among the four rows.
  EXPECT_THROW(leave_one_out_outputs(t, d, scores, g, h, 1.0, 1.0, 0.0, bad), InternalError);
}

TEST(ScoreUpdate, LeaveOneOutValuesFollowTheirLeafsPostGrowthRatio) {
  // As above; the tree's leaves were halved after growth (values 10 -> 5, 20 -> 10).
  const BinnedData d = make_bins({{1, 2, 3, 4}}, {false}, {1, 2, 2, 4}, 4);
  const DecisionTree t = stump(numeric_split(0, 1), 5.0, 10.0);
  const std::vector<double> g{1, 2, 4, 8}, h{1, 1, 1, 1};
  const std::vector<uint32_t> subset{0, 1, 3};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> scores(4, 0.0);
  // The last vector gives one ratio per node. The left leaf's 0.5 scales the leave-one-out values,
  // and rows that keep the plain value already carry it.
  leave_one_out_outputs(t, d, scores, g, h, 1.0, 1.0, 0.0, subset, {}, std::vector<double>{1.0, 0.5, 0.5});
  EXPECT_EQ(scores, (std::vector<double>{0.5 * -(3.0 - 1.0) / 2.0, 0.5 * -(3.0 - 2.0) / 2.0, 5.0, 10.0}));
  // A NaN ratio (the grown value was 0) gives the leaf's rows the plain value.
  std::vector<double> plain(4, 0.0);
  leave_one_out_outputs(t, d, plain, g, h, 1.0, 1.0, 0.0, subset, {}, std::vector<double>{1.0, nan, 0.5});
  EXPECT_EQ(plain, (std::vector<double>{5.0, 5.0, 5.0, 10.0}));
  // A ratio vector shorter than the tree's three nodes is refused.
  EXPECT_THROW(leave_one_out_outputs(t, d, plain, g, h, 1.0, 1.0, 0.0, subset, {}, std::vector<double>{1.0}),
               InternalError);
}

// Compares raw bytes, so differing zero signs or NaN payloads count as a mismatch.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Plain trees take the flat walk, the others the general one; either way
// every row gets the general walker's value, on one thread or four.
TEST(ScoreUpdate, FlatAndGeneralWalksGiveTheWalkersBitsOnAnyThreadCount) {
  std::mt19937_64 rng(23);
  for (const size_t n : {30u, 5000u, 70001u}) {
    const size_t n_cols = 4;
    std::vector<std::vector<double>> edges = testing::even_edges(n_cols, 20);
    edges[3] = {0, 1, 2, 3, 4, 5, 6, 7};  // a categorical column
    std::vector<double> x = testing::random_rows(rng, n, n_cols);
    for (size_t r = 0; r < n; ++r) x[r * n_cols + 3] = static_cast<double>(rng() % 10);
    const BinnedData d = make_bins(edges, {false, false, false, true}, x, n);
    // A plain random tree (flat walk), a categorical stump, and a copy of the first tree with ramp
    // terms added (general walk).
    std::vector<DecisionTree> trees = {testing::random_tree(rng, 3, 20, 6),
                                       stump(testing::cat_split(3, {0b10110}, false), -0.5, 2.0)};
    trees.push_back(trees[0]);
    trees.back().ramp_features.assign(trees.back().n_nodes(), 0);
    trees.back().ramp_slopes.assign(trees.back().n_nodes(), 0.01);
    for (const DecisionTree& t : trees) {
      std::vector<double> want(n), want_bins(n);
      for (size_t i = 0; i < n; ++i) {
        want[i] = 0.5 + 0.3 * predict_value_binned(t, d, i);
        // A different start (-1) and a negative factor (-0.7) for the bin-matrix updater.
        want_bins[i] = -1.0 + -0.7 * predict_value_bins(t, d.bin_indices, n, i, d.cll_hash_bins);
      }
      for (const size_t threads : {1u, 4u}) {
        std::vector<double> got(n, 0.5), got_bins(n, -1.0);
        // Both updaters run inside a pool of the given size, so their work is split across those
        // threads.
        WorkerPool(threads).run([&] {
          predict_binned_parallel(t, d, got, 0.3);
          predict_bins_parallel(t, d.bin_indices, n, got_bins, d.cll_hash_bins, -0.7);
        });
        ASSERT_TRUE(same_bits(got, want)) << n << " " << threads;
        ASSERT_TRUE(same_bits(got_bins, want_bins)) << n << " " << threads;
      }
    }
  }
}

TEST(ScoreUpdate, FlatWalkRefusesAMatrixShorterThanItsRows) {
  const BinnedData d = make_bins({{1, 2, 3, 4}}, {false}, {1, 2, 2, 4}, 4);
  const DecisionTree t = stump(numeric_split(0, 1));
  std::vector<double> scores(4, 0.0);
  // Four rows asked of a matrix of stride 3, then of two columns of stride 4.
  EXPECT_THROW(predict_bins_parallel(t, d.bin_indices, 3, scores, {}, 1.0), InternalError);
  BinnedData wide = d;
  // Declaring two columns over a single column of four bins makes the matrix too short for a split
  // on column 1.
  wide.n_features = 2;
  const DecisionTree on_second = stump(numeric_split(1, 1));
  EXPECT_THROW(predict_binned_parallel(on_second, wide, scores, 1.0), InternalError);
}

// The leave-one-out update computed row by row on the calling thread, as its
// header states it.
std::vector<double> leave_one_out_reference(const DecisionTree& t, const BinnedData& d,
                                            double start, std::span<const double> g,
                                            std::span<const double> h, double factor,
                                            double lambda, double shrink,
                                            std::span<const uint32_t> rows) {
  const size_t n = d.n_rows;
  // Per-node gradient sums, hessian sums and counts over the listed rows; only leaf slots get
  // filled.
  std::vector<double> g_sum(t.n_nodes(), 0.0), h_sum(t.n_nodes(), 0.0);
  std::vector<uint32_t> count(t.n_nodes(), 0);
  std::vector<bool> listed(n, false);
  // A row listed twice adds its gradient, hessian and count twice.
  for (const uint32_t r : rows) {
    const uint32_t l = leaf_index_binned(t, d, r);
    g_sum[l] += g[r];
    h_sum[l] += h[r];
    count[l] += 1;
    listed[r] = true;
  }
  std::vector<double> out(n);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t l = leaf_index_binned(t, d, i);
    double v = t.values[l];
    // The plain leaf value is kept unless the row is listed, its leaf has at least two listed
    // rows, and the reduced denominator is above 1e-10.
    if (listed[i] && count[l] >= 2 && lambda + (h_sum[l] - h[i]) > 1e-10) {
      v = -(g_sum[l] - g[i]) / (lambda + (h_sum[l] - h[i]));
      // For example, count 4 and shrink 3 scale v by 3 / (3 + 3) = 0.5.
      if (shrink > 0.0) v = (static_cast<double>(count[l] - 1) / (shrink + (count[l] - 1))) * v;
    }
    // A lookup table replaces the leaf value; terms add to it (0 without).
    const double extra =
        l < t.cat_lookups.size() && t.cat_lookups[l]
            ? lookup_answer_bins(*t.cat_lookups[l], d.bin_indices, d.cll_hash_bins, n, i) -
                  t.values[l]
            : leaf_additive_terms(t, l, d.bin_indices, n, i);
    // Unlisted rows still get the leaf value plus the extra term, scaled by factor and added to
    // start.
    out[i] = start + factor * (v + extra);
  }
  return out;
}

TEST(ScoreUpdate, LeaveOneOutMatchesTheRowByRowReferenceOnAnyThreadCount) {
  std::mt19937_64 rng(17);
  for (const size_t n : {50u, 4097u, 30000u, 120000u}) {  // the last splits the leaf sums
    const size_t n_cols = 5;
    const BinnedData d = make_bins(testing::even_edges(n_cols, 16), {},
                                   testing::random_rows(rng, n, n_cols), n);
    // A plain tree (flat walk), one with ramp terms and one with a lookup
    // table on a leaf (general walk).
    std::vector<DecisionTree> trees(3, testing::random_tree(rng, n_cols, 16, 4));
    // Copies 1 and 2 start from the same random tree as copy 0 before their extras are added.
    trees[1].ramp_features.assign(trees[1].n_nodes(), 1);
    trees[1].ramp_slopes.assign(trees[1].n_nodes(), 0.02);
    trees[2].cat_lookups.resize(trees[2].n_nodes());
    const uint32_t leaf = leaf_index_binned(trees[2], d, 0);
    std::vector<double> cells(16);
    for (size_t k = 0; k < cells.size(); ++k) cells[k] = 0.125 * static_cast<double>(k) - 1.0;
    // Sixteen cells from -1 to 0.875 in steps of 0.125, placed on the leaf that row 0 reaches.
    trees[2].cat_lookups[leaf] = CatLookup{2, NO_FEATURE, NO_FEATURE, cells, -3.0, true, 256, 0, 0};
    std::vector<double> g(n), h(n);
    for (size_t i = 0; i < n; ++i) {
      g[i] = std::uniform_real_distribution<double>(-1, 1)(rng);
      h[i] = std::uniform_real_distribution<double>(0, 0.25)(rng);
    }
    std::vector<uint32_t> rows;  // a subset with repeats, in no particular order
    for (size_t i = 0; i < n; ++i) {
      // About two rows in three are drawn, uniformly over all rows, so repeats and absent rows
      // both occur.
      if (rng() % 3 != 0) rows.push_back(static_cast<uint32_t>(rng() % n));
    }
    for (const DecisionTree& t : trees) {
      for (const double shrink : {0.0, 3.0}) {
        const std::vector<double> want =
            leave_one_out_reference(t, d, 0.25, g, h, 0.3, 1.0, shrink, rows);
        // A leaf cache as a grower leaves it: some rows unknown.
        std::vector<uint32_t> cache(n);
        // Every fifth row is unknown in the cache and must be walked.
        for (size_t i = 0; i < n; ++i) cache[i] = i % 5 == 0 ? NO_FEATURE : leaf_index_binned(t, d, i);
        for (const size_t threads : {1u, 4u}) {
          std::vector<double> got(n, 0.25), cached(n, 0.25);
          WorkerPool(threads).run([&] {
            leave_one_out_outputs(t, d, got, g, h, 0.3, 1.0, shrink, rows);
            leave_one_out_outputs(t, d, cached, g, h, 0.3, 1.0, shrink, rows, cache);
          });
          ASSERT_TRUE(same_bits(got, want)) << n << " " << shrink << " " << threads;
          ASSERT_TRUE(same_bits(cached, want)) << n << " " << shrink << " " << threads;
        }
      }
    }
  }
}

TEST(ScoreUpdate, MarkScoreSplits) {
  // Node 0 splits feature 4 at bin 1, node 1 at bin 9, and node 2 splits feature 4 categorically.
  TreeBuilder b = tree_builder_with_capacity(8);
  add_node(b);
  apply_split_to_node(b, 0, numeric_split(4, 1), 0.0);
  apply_split_to_node(b, 1, numeric_split(4, 9), 0.0);   // bin beyond the table
  apply_split_to_node(b, 2, testing::cat_split(4, {1}), 0.0);  // categorical: kept
  DecisionTree t = tree_from_builder(std::move(b));
  const std::vector<double> table{0.1, 0.7, 1.3};
  // No split reads feature 3, so nothing is marked and the call returns false.
  EXPECT_FALSE(mark_score_splits(t, 3, table));
  EXPECT_TRUE(mark_score_splits(t, 4, table));
  EXPECT_EQ(t.split_features[0], SCORE_FEATURE);
  // Bin 1 is read from the table as 0.7, and that value becomes the score threshold.
  EXPECT_EQ(t.oblique_thresholds[0], 0.7f);
  // Bin 9 lies past the three-entry table, so node 1 keeps its feature; so does categorical node
  // 2.
  EXPECT_EQ(t.split_features[1], 4u);
  EXPECT_EQ(t.split_features[2], 4u);
}

TEST(ScoreUpdate, SameResultOnOneAndEightThreads) {
  const size_t n = 100000;
  const Fixture f = random_fixture(n, 5);
  // Sums all four fixture trees into one score vector inside a pool of the given size.
  const auto run = [&](size_t threads) {
    WorkerPool pool(threads);
    return pool.run([&] {
      std::vector<double> s(n, 0.0);
      for (const DecisionTree& t : f.trees) predict_binned_parallel(t, f.d, s, 0.1);
      return s;
    });
  };
  // The 100000-row result must be identical on one thread and on eight.
  EXPECT_EQ(run(1), run(8));
}

}  // namespace
}  // namespace vellox
