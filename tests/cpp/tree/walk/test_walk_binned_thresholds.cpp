/*
 * Checks that the walks over raw values agree bit for bit with predict_value_rowbins on the same
 * rows' bins. compile_threshold_tree turns a binned tree into a ThresholdTree walked over a
 * per-row block of doubles filled by fill_threshold_block. compile_byte_tree maps those copies
 * further onto byte codes, which are walked generally or, for symmetric trees, by level bits.
 * Columns and splits that thresholds cannot express are refused. Whole-model prediction on many
 * rows, on 1 and 8 threads, must match calls of one row each.
 */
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
#include "tree/walk/walk_binned_thresholds.h"
#include "tree/walk/walk_fixtures.h"
#include "util/parallel.h"

namespace vellox {
namespace {

using namespace testing;

// The awkward edges, adversarial rows over them and the rows' bins.
struct AdversarialSet {
  // Default initializers run in declaration order, so edges, w and d must stay above usable, which
  // reads them. The structured bindings in the tests also depend on this member order.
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
    // The bins come from the same edges, giving the binned walk its reference input.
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
      // Columns are gathered from this one tree; cols.slots() is the block's width per row.
      const ThresholdColumns cols = threshold_columns_of(std::span(&t, 1), w);
      const ThresholdTree tt = compile_threshold_tree(t, d, usable, cols);
      ASSERT_FALSE(tt.empty());
      std::vector<double> block(n_rows * cols.slots());
      // Fills slots() doubles per row for rows 0 to n_rows, taken from x.
      fill_threshold_block(cols, x.data(), w, 0, n_rows, block.data());
      for (size_t r = 0; r < n_rows; r += kThresholdGroup) {
        const size_t n = std::min(kThresholdGroup, n_rows - r);
        double out[kThresholdGroup];
        // Each group reads its own rows' slice of the block, starting at row r.
        threshold_walk_group(tt, block.data() + r * cols.slots(), cols.slots(), n, out);
        for (size_t k = 0; k < n; ++k) {
          const double want = predict_value_rowbins(t, bins, w, r + k);
          // Bit patterns are compared, so signed zeros and NaN payloads must match too.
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
  // The six awkward columns are usable. Columns 6 to 9 are refused for being categorical, holding
  // a NaN edge, descending, or having no edges.
  EXPECT_EQ(usable, (std::vector<uint8_t>{1, 1, 1, 1, 1, 1, 0, 0, 0, 0}));
  for (uint64_t f = 6; f < 10; ++f) {
    const DecisionTree t = testing::stump(testing::numeric_split(f, 0));
    EXPECT_TRUE(compile_threshold_tree(t, d, usable, threshold_columns_of(std::span(&t, 1), 10))
                    .empty())
        << f;
  }
  // A categorical split is refused even on a usable column.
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
  // Regression and poisson keep three dart weights; multiclass clears them and uses three classes
  // with their own base scores.
  m.dart_tree_weights = {0.5, 2.0, 1.5};
  if (task == "multiclass") {
    m.n_classes = 3;
    m.class_base_scores = {0.1, -0.2, 0.3};
    m.dart_tree_weights.clear();
  }
  return m;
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
      // One-row calls give the reference outputs.
      for (const double v : run_predict(begin_predict(m, one, std::nullopt))) want.push_back(v);
      // Truncated prediction stops after 11 trees.
      for (const double v : run_predict(begin_predict_truncated(m, one, 11, std::nullopt))) {
        want_trunc.push_back(v);
      }
      if (task != "multiclass") {
        // Only element 0 of each one-row checkpoint call is kept, and only the first n_rows
        // entries of the batched result are compared with it.
        want_cp.push_back(run_predict(begin_predict_checkpoints(m, one, {5, 24}, std::nullopt))[0]);
      }
    }
    // Multiclass yields three outputs per row.
    ASSERT_EQ(want.size(), n_rows * k);
    for (const size_t threads : {1u, 8u}) {
      WorkerPool pool(threads);
      pool.run([&] {
        // as_bits makes the whole output vectors compare bit for bit.
        EXPECT_EQ(as_bits(run_predict(begin_predict(m, x, std::nullopt))), as_bits(want))
            << task << " " << threads;
        EXPECT_EQ(as_bits(run_predict(begin_predict_truncated(m, x, 11, std::nullopt))),
                  as_bits(want_trunc))
            << task << " " << threads;
        if (task != "multiclass") {
          const auto cp = run_predict(begin_predict_checkpoints(m, x, {5, 24}, std::nullopt));
          // Two checkpoints give two values per row.
          ASSERT_EQ(cp.size(), 2 * n_rows);
          for (size_t r = 0; r < n_rows; ++r) {
            EXPECT_EQ(std::bit_cast<uint64_t>(cp[r]), std::bit_cast<uint64_t>(want_cp[r])) << r;
          }
        }
      });
    }
  }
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
      // Depth 0 is only built as a symmetric tree.
      if (!symmetric && depth == 0) continue;
      std::vector<DecisionTree> trees;
      std::vector<ThresholdTree> copies;
      for (int rep = 0; rep < 8; ++rep) {
        trees.push_back(symmetric ? symmetric_tree(rng, edges, depth)
                                  : random_threshold_tree(rng, edges, depth));
      }
      // Columns, and below them the byte columns, are gathered over all eight trees, so every copy
      // shares one code layout.
      const ThresholdColumns cols = threshold_columns_of(trees, w);
      for (const DecisionTree& t : trees) copies.push_back(compile_threshold_tree(t, d, usable, cols));
      const ByteColumns bc = byte_columns_of(copies, cols.columns.size());
      // Codes are stored per slot, each slot a run of stride bytes with one byte per row. This is
      // why codes.data() + r below starts at row r within every slot.
      const uint64_t stride = byte_block_stride(n_rows);
      std::vector<uint8_t> codes(cols.slots() * stride);
      fill_byte_block(bc, cols, x.data(), w, 0, n_rows, stride, codes.data());
      for (size_t i = 0; i < trees.size(); ++i) {
        const ByteTree bt = compile_byte_tree(copies[i], bc);
        ASSERT_FALSE(bt.empty());
        if (symmetric) {
          // Symmetric trees get the level-bit form only up to kMaxSymmetricDepth; deeper ones
          // compile without it and use the general byte walk.
          EXPECT_EQ(bt.symmetric, depth <= kMaxSymmetricDepth) << depth;
        }
        for (const VectorPath path : available_vector_paths()) {
          std::vector<uint8_t> leaf(stride);
          // Sums start at 0.5, so the check below sees add_leaf_values add 0.3 times the leaf
          // value on top.
          std::vector<double> sums(n_rows, 0.5);
          if (bt.symmetric) {
            // Symmetric trees also record a leaf index per row, which is checked against the
            // general walk below.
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
  // trees[0] is a symmetric tree of depth 4 over the six awkward columns.
  std::vector<DecisionTree> trees = {symmetric_tree(rng, awkward_edges(), 4)};
  // The same tree with one node's split on another column: no longer symmetric.
  DecisionTree moved = trees[0];
  // Moves the split of the root's left child to the next of the six columns, leaving the rest of
  // the tree unchanged.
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
  // The stump on column 6 is refused because the byte columns see 300 distinct cuts there, more
  // than a byte holds.
  EXPECT_TRUE(compile_byte_tree(copies[3], bc).empty());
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
  // Symmetric trees of depth 1 to 7.
  for (size_t i = 0; i < 12; ++i) m.trees.push_back(symmetric_tree(rng, edges, 1 + i % 7));
  for (size_t i = 0; i < 12; ++i) m.trees.push_back(random_threshold_tree(rng, edges, 5));
  // 300 stumps on column 6 push it past a byte; the third argument alternates with b.
  for (uint64_t b = 0; b < 300; b += 1) m.trees.push_back(testing::stump(testing::numeric_split(6, b, b & 1u)));
  // General trees of depth 2 to 12.
  for (size_t i = 0; i < 6; ++i) m.trees.push_back(random_threshold_tree(rng, edges, 2 + 2 * i));
  const size_t n_rows = 555;
  const size_t w = edges.size();
  const RowMatrix x{adversarial_rows(rng, edges, n_rows), n_rows, w};
  std::vector<double> want, want_cp;
  for (size_t r = 0; r < n_rows; ++r) {
    const RowMatrix one{std::vector<double>(x.values.begin() + r * w, x.values.begin() + (r + 1) * w), 1, w};
    want.push_back(run_predict(begin_predict(m, one, std::nullopt))[0]);
    // Checkpoints fall at 7 and 30 trees; only element 0 of each one-row call is kept.
    want_cp.push_back(run_predict(begin_predict_checkpoints(m, one, {7, 30}, std::nullopt))[0]);
  }
  for (const size_t threads : {1u, 8u}) {
    for (const bool off : {false, true}) {
      // The scope object sets the heap walk off or on for the pool run below, so both settings are
      // checked.
      const HeapWalkOff scope(off);
      WorkerPool pool(threads);
      pool.run([&] {
        EXPECT_EQ(as_bits(run_predict(begin_predict(m, x, std::nullopt))), as_bits(want)) << threads;
        const auto cp = run_predict(begin_predict_checkpoints(m, x, {7, 30}, std::nullopt));
        for (size_t r = 0; r < n_rows; ++r) {
          // Only the first n_rows checkpoint values are compared.
          ASSERT_EQ(std::bit_cast<uint64_t>(cp[r]), std::bit_cast<uint64_t>(want_cp[r])) << r;
        }
      });
    }
  }
}

}  // namespace
}  // namespace vellox
