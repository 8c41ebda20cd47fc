#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "model/predict/predict.h"
#include "tree/bins/bin_rows.h"
#include "tree/walk/walk_binned.h"
#include "tree/walk/byte_walk.h"
#include "tree/walk/heap_walk.h"
#include "tree/walk/walk_binned_thresholds.h"
#include "tree_fixtures.h"
#include "util/parallel.h"

namespace vellox {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Edge lists with the awkward cases: signed zeros, repeated edges, infinite
// edges, a single edge, and a long even list.
std::vector<std::vector<double>> awkward_edges() {
  return {
      {-1.0, -0.0, 0.5, 2.0},
      {0.0, 1.0, 1.0, 3.0, 3.0, 7.0},
      {-kInf, -2.0, 5.0, kInf},
      {4.0},
      testing::even_edges(1, 40)[0],
      {-3.0, 0.0, 10.0, 1e300},
  };
}

// Values on, beside, between, below and above every edge, plus NaN, +-inf
// and both zeros, in a random order.
std::vector<double> adversarial_rows(std::mt19937_64& rng,
                                     const std::vector<std::vector<double>>& edges,
                                     size_t n_rows) {
  std::vector<std::vector<double>> pools(edges.size());
  for (size_t c = 0; c < edges.size(); ++c) {
    auto& p = pools[c];
    p = {std::nan(""), -std::nan(""), kInf, -kInf, 0.0, -0.0, 1e308, -1e308};
    for (const double e : edges[c]) {
      p.push_back(e);
      p.push_back(std::nextafter(e, kInf));
      p.push_back(std::nextafter(e, -kInf));
    }
    p.push_back(edges[c].back() + 1.0);
    p.push_back(edges[c].front() - 1.0);
  }
  std::vector<double> x(n_rows * edges.size());
  for (size_t r = 0; r < n_rows; ++r) {
    for (size_t c = 0; c < edges.size(); ++c) {
      x[r * edges.size() + c] = pools[c][rng() % pools[c].size()];
    }
  }
  return x;
}

// A split on a random column whose threshold bin ranges over every edge, the
// last edge and beyond it (including the 0xFFFF threshold).
SplitCandidate random_numeric_split(std::mt19937_64& rng,
                                    const std::vector<std::vector<double>>& edges) {
  const size_t f = rng() % edges.size();
  const uint64_t pick = rng() % (edges[f].size() + 3);
  const uint64_t bin = pick == edges[f].size() + 2 ? MISSING_BIN : pick;
  return testing::numeric_split(f, bin, rng() & 1u);
}

// A tree of at most `depth` levels with random leaf values; leaf_at(d) says
// whether a node at depth d below `depth` is a leaf, split_at(d) gives the
// split of one that is not.
template <class LeafAt, class SplitAt>
DecisionTree grow_test_tree(std::mt19937_64& rng, size_t depth, LeafAt&& leaf_at,
                            SplitAt&& split_at) {
  TreeBuilder b = tree_builder_with_capacity(size_t{2} << depth);
  add_node(b);
  std::uniform_real_distribution<double> val(-1.0, 1.0);
  std::vector<std::pair<uint32_t, size_t>> frontier{{0u, 0u}};
  while (!frontier.empty()) {
    const auto [node, d] = frontier.back();
    frontier.pop_back();
    if (d == depth || leaf_at(d)) {
      b.values[node] = val(rng);
      continue;
    }
    const auto [l, r] = apply_split_to_node(b, node, split_at(d), val(rng));
    frontier.push_back({r, d + 1});
    frontier.push_back({l, d + 1});
  }
  return tree_from_builder(std::move(b));
}

// Random splits, leaves at mixed depths.
DecisionTree random_threshold_tree(std::mt19937_64& rng,
                                   const std::vector<std::vector<double>>& edges, size_t depth) {
  return grow_test_tree(
      rng, depth, [&](size_t d) { return d > 1 && rng() % 5 == 0; },
      [&](size_t) { return random_numeric_split(rng, edges); });
}

BinnedData bins_with(const std::vector<std::vector<double>>& edges) {
  BinnedData d;
  d.bin_edges = edges;
  d.n_features = d.n_raw_features = edges.size();
  d.is_categorical.assign(edges.size(), false);
  d.cll_is_categorical.assign(edges.size(), false);
  d.cll_n_bins.assign(edges.size(), 0);
  return d;
}

// The awkward edges, adversarial rows over them and the rows' bins.
struct AdversarialSet {
  std::vector<std::vector<double>> edges = awkward_edges();
  size_t w = edges.size();
  BinnedData d = bins_with(edges);
  size_t n_rows;
  std::vector<double> x;
  std::vector<uint16_t> bins;
  std::vector<uint8_t> usable = threshold_usable_columns(d, w);

  AdversarialSet(uint64_t seed, size_t rows) : n_rows(rows) {
    std::mt19937_64 rng(seed);
    x = adversarial_rows(rng, edges, n_rows);
    bins = bin_rows_parallel(x, n_rows, w, d.bin_edges, d.is_categorical);
  }
};

TEST(ThresholdWalk, SameLeafAsTheBinnedWalkOnAdversarialValues) {
  std::mt19937_64 rng(101);
  const AdversarialSet set(100, 3001);  // not a multiple of the group
  const auto& [edges, w, d, n_rows, x, bins, usable] = set;
  for (const size_t depth : {1u, 3u, 6u, 14u}) {  // 14: beyond the lockstep depth
    for (int rep = 0; rep < 10; ++rep) {
      const DecisionTree t = random_threshold_tree(rng, edges, depth);
      const ThresholdColumns cols = threshold_columns_of(std::span(&t, 1), w);
      const ThresholdTree tt = compile_threshold_tree(t, d, usable, cols);
      ASSERT_FALSE(tt.empty());
      std::vector<double> block(n_rows * cols.slots());
      fill_threshold_block(cols, x.data(), w, 0, n_rows, block.data());
      for (size_t r = 0; r < n_rows; r += kThresholdGroup) {
        const size_t n = std::min(kThresholdGroup, n_rows - r);
        double out[kThresholdGroup];
        threshold_walk_group(tt, block.data() + r * cols.slots(), cols.slots(), n, out);
        for (size_t k = 0; k < n; ++k) {
          const double want = predict_value_rowbins(t, bins, w, r + k);
          ASSERT_EQ(std::bit_cast<uint64_t>(out[k]), std::bit_cast<uint64_t>(want))
              << "depth " << depth << " row " << r + k;
        }
      }
    }
  }
}

TEST(ThresholdWalk, RefusesWhatThresholdsCannotExpress) {
  auto edges = awkward_edges();
  edges.push_back({1.0, 2.0});            // 6: categorical codes
  edges.push_back({1.0, std::nan("")});   // 7: NaN edge
  edges.push_back({3.0, 2.0});            // 8: descending
  edges.push_back({});                    // 9: no edges (every value missing)
  BinnedData d = bins_with(edges);
  d.is_categorical[6] = true;
  const auto usable = threshold_usable_columns(d, edges.size());
  EXPECT_EQ(usable, (std::vector<uint8_t>{1, 1, 1, 1, 1, 1, 0, 0, 0, 0}));
  for (uint64_t f = 6; f < 10; ++f) {
    const DecisionTree t = testing::stump(testing::numeric_split(f, 0));
    EXPECT_TRUE(compile_threshold_tree(t, d, usable, threshold_columns_of(std::span(&t, 1), 10))
                    .empty())
        << f;
  }
  const DecisionTree cat = testing::stump(testing::cat_split(0, {1}));
  EXPECT_TRUE(
      compile_threshold_tree(cat, d, usable, threshold_columns_of(std::span(&cat, 1), 10)).empty());
  const DecisionTree ok = testing::stump(testing::numeric_split(2, 1));
  EXPECT_FALSE(
      compile_threshold_tree(ok, d, usable, threshold_columns_of(std::span(&ok, 1), 10)).empty());
}

// A call of at least 32 rows walks threshold copies; a call of one row walks
// the row's bins. Every variant must agree bit for bit, on 1 and 8 threads.
VelloxModel threshold_model(uint64_t seed, const std::string& task, size_t n_trees) {
  std::mt19937_64 rng(seed);
  VelloxModel m;
  m.task = task;
  m.learning_rate = 0.3;
  m.base_score = 0.125;
  const auto edges = awkward_edges();
  m.binned = bins_with(edges);
  m.n_features = edges.size();
  for (size_t i = 0; i < n_trees; ++i) m.trees.push_back(random_threshold_tree(rng, edges, 5));
  m.dart_tree_weights = {0.5, 2.0, 1.5};
  if (task == "multiclass") {
    m.n_classes = 3;
    m.class_base_scores = {0.1, -0.2, 0.3};
    m.dart_tree_weights.clear();
  }
  return m;
}

std::vector<uint64_t> as_bits(const std::vector<double>& v) {
  std::vector<uint64_t> out;
  for (const double x : v) out.push_back(std::bit_cast<uint64_t>(x));
  return out;
}

TEST(ThresholdWalk, PredictVariantsMatchTheBinnedRowsOnAnyThreadCount) {
  for (const std::string task : {"regression", "poisson", "multiclass"}) {
    const VelloxModel m = threshold_model(7, task, 24);
    std::mt19937_64 rng(8);
    const size_t n_rows = 700;
    const size_t w = m.binned->bin_edges.size();
    const RowMatrix x{adversarial_rows(rng, m.binned->bin_edges, n_rows), n_rows, w};
    const size_t k = task == "multiclass" ? 3 : 1;
    // One row per call: the bins path.
    std::vector<double> want, want_trunc, want_cp;
    for (size_t r = 0; r < n_rows; ++r) {
      const RowMatrix one{std::vector<double>(x.values.begin() + r * w,
                                              x.values.begin() + (r + 1) * w), 1, w};
      for (const double v : run_predict(begin_predict(m, one, std::nullopt))) want.push_back(v);
      for (const double v : run_predict(begin_predict_truncated(m, one, 11, std::nullopt))) {
        want_trunc.push_back(v);
      }
      if (task != "multiclass") {
        want_cp.push_back(run_predict(begin_predict_checkpoints(m, one, {5, 24}, std::nullopt))[0]);
      }
    }
    ASSERT_EQ(want.size(), n_rows * k);
    for (const size_t threads : {1u, 8u}) {
      WorkerPool pool(threads);
      pool.run([&] {
        EXPECT_EQ(as_bits(run_predict(begin_predict(m, x, std::nullopt))), as_bits(want))
            << task << " " << threads;
        EXPECT_EQ(as_bits(run_predict(begin_predict_truncated(m, x, 11, std::nullopt))),
                  as_bits(want_trunc))
            << task << " " << threads;
        if (task != "multiclass") {
          const auto cp = run_predict(begin_predict_checkpoints(m, x, {5, 24}, std::nullopt));
          ASSERT_EQ(cp.size(), 2 * n_rows);
          for (size_t r = 0; r < n_rows; ++r) {
            EXPECT_EQ(std::bit_cast<uint64_t>(cp[r]), std::bit_cast<uint64_t>(want_cp[r])) << r;
          }
        }
      });
    }
  }
}

// A complete tree of the given depth whose every node of a level takes that
// level's random split.
DecisionTree symmetric_tree(std::mt19937_64& rng, const std::vector<std::vector<double>>& edges,
                            size_t depth) {
  std::vector<SplitCandidate> level;
  for (size_t l = 0; l < depth; ++l) level.push_back(random_numeric_split(rng, edges));
  return grow_test_tree(
      rng, depth, [](size_t) { return false; },
      [&](size_t d) { return SplitCandidate(level[d]); });
}

// Byte copies of threshold copies: the same leaf as the binned walk, by the
// general byte walk and by the level-bit walk of symmetric trees, on every
// vector path the processor has.
TEST(ByteWalk, SameLeafAsTheBinnedWalkOnAdversarialValues) {
  std::mt19937_64 rng(202);
  const AdversarialSet set(201, 1001);  // not a multiple of a vector
  const auto& [edges, w, d, n_rows, x, bins, usable] = set;
  for (const bool symmetric : {false, true}) {
    for (const size_t depth : {0u, 1u, 3u, 6u, 8u, 14u}) {
      if (!symmetric && depth == 0) continue;
      std::vector<DecisionTree> trees;
      std::vector<ThresholdTree> copies;
      for (int rep = 0; rep < 8; ++rep) {
        trees.push_back(symmetric ? symmetric_tree(rng, edges, depth)
                                  : random_threshold_tree(rng, edges, depth));
      }
      const ThresholdColumns cols = threshold_columns_of(trees, w);
      for (const DecisionTree& t : trees) copies.push_back(compile_threshold_tree(t, d, usable, cols));
      const ByteColumns bc = byte_columns_of(copies, cols.columns.size());
      const uint64_t stride = byte_block_stride(n_rows);
      std::vector<uint8_t> codes(cols.slots() * stride);
      fill_byte_block(bc, cols, x.data(), w, 0, n_rows, stride, codes.data());
      for (size_t i = 0; i < trees.size(); ++i) {
        const ByteTree bt = compile_byte_tree(copies[i], bc);
        ASSERT_FALSE(bt.empty());
        if (symmetric) {
          EXPECT_EQ(bt.symmetric, depth <= kMaxSymmetricDepth) << depth;
        }
        for (const VectorPath path : available_vector_paths()) {
          std::vector<uint8_t> leaf(stride);
          std::vector<double> sums(n_rows, 0.5);
          if (bt.symmetric) {
            symmetric_leaves(bt, codes.data(), stride, n_rows, leaf.data(), path);
            add_leaf_values(bt.leaf_values.data(), leaf.data(), n_rows, 0.3, sums.data(), path);
          }
          for (size_t r = 0; r < n_rows; r += kByteGroup) {
            const size_t n = std::min(kByteGroup, n_rows - r);
            double out[kByteGroup];
            byte_walk_group(bt, codes.data() + r, stride, n, out);
            for (size_t k = 0; k < n; ++k) {
              const uint64_t want =
                  std::bit_cast<uint64_t>(predict_value_rowbins(trees[i], bins, w, r + k));
              ASSERT_EQ(std::bit_cast<uint64_t>(out[k]), want) << "depth " << depth << " row " << r + k;
              if (bt.symmetric) {
                ASSERT_EQ(std::bit_cast<uint64_t>(bt.leaf_values[leaf[r + k]]), want)
                    << "symmetric depth " << depth << " row " << r + k;
                ASSERT_EQ(std::bit_cast<uint64_t>(sums[r + k]),
                          std::bit_cast<uint64_t>(0.5 + std::bit_cast<double>(want) * 0.3));
              }
            }
          }
        }
      }
    }
  }
}

TEST(ByteWalk, SymmetryComesFromTheStructureAndCutsMustFitAByte) {
  std::mt19937_64 rng(5);
  auto edges = awkward_edges();
  edges.push_back(testing::even_edges(1, 400)[0]);  // column 6: up to 399 cuts
  const BinnedData d = bins_with(edges);
  const auto usable = threshold_usable_columns(d, edges.size());
  std::vector<DecisionTree> trees = {symmetric_tree(rng, awkward_edges(), 4)};
  // The same tree with one node's split on another column: no longer symmetric.
  DecisionTree moved = trees[0];
  uint32_t& f = moved.split_features[moved.left_children[0]];
  f = (f + 1) % 6;
  trees.push_back(moved);
  // An incomplete tree: a stump over a deeper side.
  trees.push_back(testing::stump(testing::numeric_split(2, 1)));
  // 300 stumps with distinct cuts on column 6: more than a byte holds.
  for (uint64_t b = 0; b < 300; ++b) trees.push_back(testing::stump(testing::numeric_split(6, b)));
  const ThresholdColumns cols = threshold_columns_of(trees, edges.size());
  std::vector<ThresholdTree> copies;
  for (const DecisionTree& t : trees) copies.push_back(compile_threshold_tree(t, d, usable, cols));
  const ByteColumns bc = byte_columns_of(copies, cols.columns.size());
  EXPECT_TRUE(compile_byte_tree(copies[0], bc).symmetric);
  EXPECT_FALSE(compile_byte_tree(copies[1], bc).symmetric);
  EXPECT_FALSE(compile_byte_tree(copies[1], bc).empty());
  // A stump is a complete tree of depth 1: symmetric.
  EXPECT_TRUE(compile_byte_tree(copies[2], bc).symmetric);
  EXPECT_TRUE(compile_byte_tree(copies[3], bc).empty());
}

// Turns the heap walk off for a scope (as on a processor without it).
struct HeapWalkOff {
  explicit HeapWalkOff(bool off) { set_heap_walk_enabled(!off); }
  ~HeapWalkOff() { set_heap_walk_enabled(true); }
};

// The awkward edges plus columns whose cuts crowd into one bucket (a
// geometric list: binary search), with 250 edges (codes up to 250), with
// 400 edges (more cuts than a byte holds), with three cuts sharing a bucket
// (1e300 stretches the span), with 256 edges (255 cuts: no spare code), and
// with two cuts closer than the finest bucket.
std::vector<std::vector<double>> heap_edges() {
  auto edges = awkward_edges();
  std::vector<double> geometric;
  for (int e = -12; e <= 12; ++e) geometric.push_back(std::ldexp(1.0, 3 * e));
  edges.push_back(geometric);
  edges.push_back(testing::even_edges(1, 251)[0]);
  edges.push_back(testing::even_edges(1, 401)[0]);
  edges.push_back({-3.0, 0.0, 10.0, 1e300, 2e300});
  edges.push_back(testing::even_edges(1, 256)[0]);
  edges.push_back({0.0, 1e-9, 0.5, 1.0});
  return edges;
}

// A tree whose splits take the bins of column f in turn (from `next`, below
// `bins`, 0: every edge), random missing sides.
DecisionTree many_cut_tree(std::mt19937_64& rng, const std::vector<std::vector<double>>& edges,
                           size_t f, size_t depth, uint64_t& next, size_t bins = 0) {
  const size_t count = bins == 0 ? edges[f].size() : bins;
  return grow_test_tree(
      rng, depth, [](size_t) { return false; },
      [&](size_t) { return testing::numeric_split(f, next++ % count, rng() & 1u); });
}

// Heap copies give the binned walk's leaf on adversarial rows, with and
// without the vector walk, for trees of depth 0 to 6 with shallow leaves,
// both missing sides, columns of 250 and 255 cuts and crowded cuts; deeper
// trees and trees on a column of more than 255 cuts are refused.
TEST(HeapWalk, SameLeafAsTheBinnedWalkOnAdversarialValues) {
  std::mt19937_64 rng(31);
  const auto edges = heap_edges();
  const size_t w = edges.size();
  const BinnedData d = bins_with(edges);
  const auto usable = threshold_usable_columns(d, w);
  const size_t n_rows = 1003;  // not a multiple of 8
  const std::vector<double> x = adversarial_rows(rng, edges, n_rows);
  const std::vector<uint16_t> bins = bin_rows_parallel(x, n_rows, w, d.bin_edges, d.is_categorical);
  std::vector<DecisionTree> trees;
  std::vector<int> want_kept;
  for (const size_t depth : {0u, 1u, 2u, 4u, 6u}) {
    for (int rep = 0; rep < 6; ++rep) {
      trees.push_back(rep % 2 == 0 ? random_threshold_tree(rng, edges, depth)
                                   : symmetric_tree(rng, edges, depth));
      want_kept.push_back(-1);  // depends on the column of 400 edges
    }
  }
  uint64_t next = 0;
  for (int rep = 0; rep < 8; ++rep) {  // 8 x 63 splits over every edge of column 7
    trees.push_back(many_cut_tree(rng, edges, 7, 6, next));
    want_kept.push_back(1);
  }
  for (int rep = 0; rep < 4; ++rep) {
    trees.push_back(many_cut_tree(rng, edges, 6, 4, next));
    want_kept.push_back(1);
  }
  next = 0;  // every cut of column 9
  trees.push_back(many_cut_tree(rng, edges, 9, 3, next));
  want_kept.push_back(1);
  next = 0;
  for (int rep = 0; rep < 5; ++rep) {  // every finite cut of column 10
    trees.push_back(many_cut_tree(rng, edges, 10, 6, next, 255));
    want_kept.push_back(1);
  }
  next = 0;  // every cut of column 11
  trees.push_back(many_cut_tree(rng, edges, 11, 3, next, 4));
  want_kept.push_back(1);
  next = 255;  // the last bin: threshold +inf, which a full column cannot take
  trees.push_back(many_cut_tree(rng, edges, 10, 1, next));
  want_kept.push_back(0);
  next = 0;
  for (int rep = 0; rep < 7; ++rep) {  // 7 x 63 splits: more cuts than a byte holds
    trees.push_back(many_cut_tree(rng, edges, 8, 6, next));
    want_kept.push_back(0);
  }
  for (const size_t depth : {7u, 9u}) {
    trees.push_back(many_cut_tree(rng, edges, 6, depth, next));
    want_kept.push_back(0);
  }
  const ThresholdColumns cols = threshold_columns_of(trees, w);
  std::vector<ThresholdTree> copies;
  for (const DecisionTree& t : trees) copies.push_back(compile_threshold_tree(t, d, usable, cols));
  const HeapSet set = heap_set_of(copies, cols.columns.size(), std::vector<uint8_t>(trees.size(), 1));
  ASSERT_EQ(set.cols.row_bytes, 64u);
  // Every coder: binary search, and buckets probed once, twice and three times.
  std::set<uint32_t> probes;
  for (const HeapCoder& h : set.cols.coders) probes.insert(h.probes);
  EXPECT_EQ(probes, (std::set<uint32_t>{0, 1, 2, 3}));
  std::vector<uint8_t> codes(n_rows * set.cols.row_bytes);
  // In two blocks, the second not from a row multiple of 8.
  fill_heap_block(set.cols, cols, x.data(), w, 0, 301, codes.data());
  fill_heap_block(set.cols, cols, x.data(), w, 301, n_rows, codes.data() + 301 * set.cols.row_bytes);
  {
    // The scalar coder gives the same bytes as the vector one.
    const HeapWalkOff scope(true);
    std::vector<uint8_t> scalar(codes.size());
    fill_heap_block(set.cols, cols, x.data(), w, 0, n_rows, scalar.data());
    EXPECT_EQ(scalar, codes);
  }
  size_t kept = 0;
  for (size_t i = 0; i < trees.size(); ++i) {
    if (want_kept[i] >= 0) {
      EXPECT_EQ(set.index[i] >= 0, want_kept[i] == 1) << i;
    }
    if (set.index[i] < 0) continue;
    ++kept;
    const HeapTree& h = set.trees[static_cast<size_t>(set.index[i])];
    for (const bool off : {false, true}) {
      const HeapWalkOff scope(off);
      std::vector<double> sums(n_rows, 0.25);
      heap_add_rows(h, codes.data(), set.cols.row_bytes, n_rows, 0.3, sums.data(), 1);
      // A strided accumulator, as the class-wise kernels pass.
      std::vector<double> strided(3 * 77, 0.5);
      heap_add_rows(h, codes.data() + 5 * set.cols.row_bytes, set.cols.row_bytes, 77, 1.5,
                    strided.data(), 3);
      for (size_t r = 0; r < n_rows; ++r) {
        const double want = predict_value_rowbins(trees[i], bins, w, r);
        ASSERT_EQ(std::bit_cast<uint64_t>(heap_leaf_value(h, codes.data() + r * set.cols.row_bytes)),
                  std::bit_cast<uint64_t>(want)) << "tree " << i << " row " << r;
        ASSERT_EQ(std::bit_cast<uint64_t>(sums[r]), std::bit_cast<uint64_t>(0.25 + want * 0.3))
            << "tree " << i << " row " << r << " off " << off;
        if (r >= 5 && r < 5 + 77) {
          ASSERT_EQ(std::bit_cast<uint64_t>(strided[3 * (r - 5)]),
                    std::bit_cast<uint64_t>(0.5 + want * 1.5)) << "tree " << i << " row " << r;
        }
      }
    }
  }
  EXPECT_GT(kept, 20u);
}

// Rows of more than 64 columns take two vectors; past 128 columns the later
// trees keep their other walk. Whole predict calls against one-row calls.
TEST(HeapWalk, WideModelsMatchTheBinnedRowsWithAndWithoutTheWalk) {
  for (const size_t width : {100u, 150u}) {
    std::mt19937_64 rng(width);
    const auto edges = testing::even_edges(width, 12);
    VelloxModel m;
    m.task = "regression";
    m.learning_rate = 0.3;
    m.base_score = 0.25;
    m.binned = bins_with(edges);
    m.n_features = width;
    for (size_t i = 0; i < 60; ++i) m.trees.push_back(random_threshold_tree(rng, edges, 6));
    const size_t n_rows = 300;
    const RowMatrix x{adversarial_rows(rng, edges, n_rows), n_rows, width};
    std::vector<double> want;
    for (size_t r = 0; r < n_rows; ++r) {
      const RowMatrix one{std::vector<double>(x.values.begin() + r * width,
                                              x.values.begin() + (r + 1) * width), 1, width};
      want.push_back(run_predict(begin_predict(m, one, std::nullopt))[0]);
    }
    const BinnedData& d = *m.binned;
    const ThresholdColumns cols = threshold_columns_of(m.trees, width);
    std::vector<ThresholdTree> copies;
    for (const DecisionTree& t : m.trees) {
      copies.push_back(compile_threshold_tree(t, d, threshold_usable_columns(d, width), cols));
    }
    const HeapSet set = heap_set_of(copies, cols.columns.size(), std::vector<uint8_t>(copies.size(), 1));
    EXPECT_EQ(set.cols.row_bytes, 128u);
    EXPECT_EQ(std::count(set.index.begin(), set.index.end(), -1) > 0, width > 128) << width;
    for (const bool off : {false, true}) {
      const HeapWalkOff scope(off);
      EXPECT_EQ(as_bits(run_predict(begin_predict(m, x, std::nullopt))), as_bits(want)) << width;
    }
  }
}

// A model mixing symmetric trees, general trees and trees on a column with
// too many cuts for a byte: calls of many rows (byte, level-bit, heap and
// threshold walks in one block) against calls of one row (the binned walk),
// with the heap walk and without it.
TEST(ByteWalk, MixedEnsembleMatchesTheBinnedRowsOnAnyThreadCount) {
  std::mt19937_64 rng(77);
  auto edges = awkward_edges();
  edges.push_back(testing::even_edges(1, 400)[0]);
  VelloxModel m;
  m.task = "regression";
  m.learning_rate = 0.3;
  m.base_score = 0.25;
  m.binned = bins_with(edges);
  m.n_features = edges.size();
  for (size_t i = 0; i < 12; ++i) m.trees.push_back(symmetric_tree(rng, edges, 1 + i % 7));
  for (size_t i = 0; i < 12; ++i) m.trees.push_back(random_threshold_tree(rng, edges, 5));
  for (uint64_t b = 0; b < 300; b += 1) m.trees.push_back(testing::stump(testing::numeric_split(6, b, b & 1u)));
  for (size_t i = 0; i < 6; ++i) m.trees.push_back(random_threshold_tree(rng, edges, 2 + 2 * i));
  const size_t n_rows = 555;
  const size_t w = edges.size();
  const RowMatrix x{adversarial_rows(rng, edges, n_rows), n_rows, w};
  std::vector<double> want, want_cp;
  for (size_t r = 0; r < n_rows; ++r) {
    const RowMatrix one{std::vector<double>(x.values.begin() + r * w, x.values.begin() + (r + 1) * w), 1, w};
    want.push_back(run_predict(begin_predict(m, one, std::nullopt))[0]);
    want_cp.push_back(run_predict(begin_predict_checkpoints(m, one, {7, 30}, std::nullopt))[0]);
  }
  for (const size_t threads : {1u, 8u}) {
    for (const bool off : {false, true}) {
      const HeapWalkOff scope(off);
      WorkerPool pool(threads);
      pool.run([&] {
        EXPECT_EQ(as_bits(run_predict(begin_predict(m, x, std::nullopt))), as_bits(want)) << threads;
        const auto cp = run_predict(begin_predict_checkpoints(m, x, {7, 30}, std::nullopt));
        for (size_t r = 0; r < n_rows; ++r) {
          ASSERT_EQ(std::bit_cast<uint64_t>(cp[r]), std::bit_cast<uint64_t>(want_cp[r])) << r;
        }
      });
    }
  }
}

}  // namespace
}  // namespace vellox
