#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "model/predict/predict.h"
#include "tree/bins/bin_rows.h"
#include "tree/walk/heap_walk.h"
#include "tree/walk/walk_binned.h"
#include "tree/walk/walk_binned_thresholds.h"
#include "tree/walk/walk_fixtures.h"
#include "util/parallel.h"

namespace vellox {
namespace {

using namespace testing;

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
  edges.push_back(even_edges(1, 251)[0]);
  edges.push_back(even_edges(1, 401)[0]);
  edges.push_back({-3.0, 0.0, 10.0, 1e300, 2e300});
  edges.push_back(even_edges(1, 256)[0]);
  edges.push_back({0.0, 1e-9, 0.5, 1.0});
  return edges;
}

// A tree whose splits take the bins of column f in turn (from `next`, below
// `bins`, 0: every edge), with missing sides from `missing_left`.
template <class MissingLeft>
DecisionTree many_cut_tree(std::mt19937_64& rng, const std::vector<std::vector<double>>& edges,
                           size_t f, size_t depth, uint64_t& next, MissingLeft&& missing_left,
                           size_t bins = 0) {
  const size_t count = bins == 0 ? edges[f].size() : bins;
  return grow_test_tree(
      rng, depth, [](size_t) { return false; },
      [&](size_t) { return numeric_split(f, next++ % count, missing_left()); });
}

// Rows [r0, r1) coded into a block of their own.
struct HeapBlock {
  uint64_t r0;
  uint64_t n;
  uint64_t stride;
  std::vector<uint8_t> codes;
};

HeapBlock heap_block(const HeapSet& set, const ThresholdColumns& cols, const std::vector<double>& x,
                     size_t w, uint64_t r0, uint64_t r1) {
  HeapBlock b{r0, r1 - r0, heap_block_stride(r1 - r0), {}};
  b.codes.assign(heap_block_bytes(set.cols.column.size(), b.stride), 0);
  fill_heap_block(set.cols, cols, x.data(), w, r0, r1, b.stride, b.codes.data());
  return b;
}

// Every tree the set took, on every row of the blocks, with and without the
// vector walk: its leaf value, the value at the leaf number heap_leaves
// gives and the sums heap_add_rows leaves, against the binned walk on the
// rows' bins. Also from a row inside a block, into a strided accumulator as
// the class-wise kernels pass.
void expect_binned_leaves(const HeapSet& set, const std::vector<DecisionTree>& trees,
                          const std::vector<HeapBlock>& blocks, const std::vector<uint16_t>& bins,
                          size_t w) {
  for (size_t i = 0; i < trees.size(); ++i) {
    if (set.index[i] < 0) continue;
    const HeapTree& h = set.trees[static_cast<size_t>(set.index[i])];
    for (const HeapBlock& b : blocks) {
      std::vector<double> want(b.n);
      for (size_t k = 0; k < b.n; ++k) want[k] = predict_value_rowbins(trees[i], bins, w, b.r0 + k);
      for (const bool off : {false, true}) {
        const HeapWalkOff scope(off);
        std::vector<double> sums(b.n, 0.25);
        heap_add_rows(h, set.tables.data(), b.codes.data(), b.stride, b.n, 0.3, sums.data(), 1);
        std::vector<uint8_t> leaves(b.n);
        heap_leaves(h, set.tables.data(), b.codes.data(), b.stride, b.n, leaves.data());
        const size_t from = std::min<size_t>(5, b.n);
        const size_t count = std::min<size_t>(77, b.n - from);
        std::vector<double> strided(3 * count, 0.5);
        heap_add_rows(h, set.tables.data(), b.codes.data() + from, b.stride, count, 1.5,
                      strided.data(), 3);
        for (size_t k = 0; k < b.n; ++k) {
          ASSERT_EQ(std::bit_cast<uint64_t>(
                        heap_leaf_value(h, set.tables.data(), b.codes.data(), b.stride, k)),
                    std::bit_cast<uint64_t>(want[k]))
              << "tree " << i << " row " << b.r0 + k;
          ASSERT_EQ(std::bit_cast<uint64_t>(h.leaf[leaves[k]]), std::bit_cast<uint64_t>(want[k]))
              << "tree " << i << " row " << b.r0 + k << " off " << off;
          ASSERT_EQ(std::bit_cast<uint64_t>(sums[k]), std::bit_cast<uint64_t>(0.25 + want[k] * 0.3))
              << "tree " << i << " row " << b.r0 + k << " off " << off;
          if (k >= from && k < from + count) {
            ASSERT_EQ(std::bit_cast<uint64_t>(strided[3 * (k - from)]),
                      std::bit_cast<uint64_t>(0.5 + want[k] * 1.5))
                << "tree " << i << " row " << b.r0 + k;
          }
        }
      }
    }
  }
}

// The blocks the rows are walked in (n_rows >= 1264): a vector pass takes
// 512 rows as 8 groups of 64; blocks of 7 groups (not a multiple of 8
// rows), a pass and a bit, 1 group, a few rows, 4 groups and the rest.
std::vector<HeapBlock> heap_blocks(const HeapSet& set, const ThresholdColumns& cols,
                                   const std::vector<double>& x, size_t w, size_t n_rows) {
  std::vector<HeapBlock> blocks;
  const size_t cuts[] = {0, 420, 940, 1004, 1007, 1263, n_rows};
  for (size_t b = 0; b + 1 < std::size(cuts); ++b) {
    blocks.push_back(heap_block(set, cols, x, w, cuts[b], cuts[b + 1]));
  }
  {
    // The scalar coder gives the same bytes as the vector one.
    const HeapWalkOff scope(true);
    for (const HeapBlock& b : blocks) {
      EXPECT_EQ(heap_block(set, cols, x, w, b.r0, b.r0 + b.n).codes, b.codes) << b.r0;
    }
  }
  return blocks;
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
  const size_t n_rows = 1400;
  const std::vector<double> x = adversarial_rows(rng, edges, n_rows);
  const std::vector<uint16_t> bins = bin_rows_parallel(x, n_rows, w, d.bin_edges, d.is_categorical);
  std::vector<DecisionTree> trees;
  std::vector<int> want_kept;
  // Random trees over the awkward columns only, so that the later columns
  // see only the splits given to them.
  for (const size_t depth : {0u, 1u, 2u, 4u, 6u}) {
    for (int rep = 0; rep < 6; ++rep) {
      trees.push_back(rep % 2 == 0 ? random_threshold_tree(rng, awkward_edges(), depth)
                                   : symmetric_tree(rng, awkward_edges(), depth));
      want_kept.push_back(1);
    }
  }
  const auto random_side = [&] { return (rng() & 1u) != 0; };
  uint64_t next = 0;
  for (int rep = 0; rep < 8; ++rep) {  // 8 x 63 splits over every edge of column 7
    trees.push_back(many_cut_tree(rng, edges, 7, 6, next, random_side));
    want_kept.push_back(1);
  }
  // Column 6 with NaN sent left only: a NaN-left position coded on its own.
  for (int rep = 0; rep < 4; ++rep) {
    trees.push_back(many_cut_tree(rng, edges, 6, 4, next, [] { return true; }));
    want_kept.push_back(1);
  }
  next = 0;  // every cut of column 9
  trees.push_back(many_cut_tree(rng, edges, 9, 3, next, random_side));
  want_kept.push_back(1);
  next = 0;
  for (int rep = 0; rep < 5; ++rep) {  // every finite cut of column 10
    trees.push_back(many_cut_tree(rng, edges, 10, 6, next, random_side, 255));
    want_kept.push_back(1);
  }
  next = 0;  // every cut of column 11, NaN sent left: a bucketed position coded plus one
  trees.push_back(many_cut_tree(rng, edges, 11, 3, next, [] { return true; }, 4));
  want_kept.push_back(1);
  // The last bin: threshold +inf, which a full column takes only when it
  // sends NaN left (every row goes left).
  for (const bool left : {true, false}) {
    next = 255;
    trees.push_back(many_cut_tree(rng, edges, 10, 1, next, [&] { return left; }));
    want_kept.push_back(left ? 1 : 0);
  }
  next = 0;
  for (int rep = 0; rep < 7; ++rep) {  // 7 x 63 splits: more cuts than a byte holds
    trees.push_back(many_cut_tree(rng, edges, 8, 6, next, random_side));
    want_kept.push_back(0);
  }
  for (const size_t depth : {7u, 9u}) {
    trees.push_back(many_cut_tree(rng, edges, 6, depth, next, random_side));
    want_kept.push_back(0);
  }
  const ThresholdColumns cols = threshold_columns_of(trees, w);
  std::vector<ThresholdTree> copies;
  for (const DecisionTree& t : trees) copies.push_back(compile_threshold_tree(t, d, usable, cols));
  const HeapSet set = heap_set_of(copies, cols.columns.size(), std::vector<uint8_t>(trees.size(), 1));
  // Every coder: binary search, buckets probed once, twice and three times;
  // NaN-left positions taken from their NaN-right ones and coded on their own.
  std::set<uint32_t> probes;
  size_t derived = 0;
  size_t shifted = 0;
  for (size_t c = 0; c < set.cols.column.size(); ++c) {
    if (set.cols.plus_one_of[c] >= 0) {
      ++derived;
      continue;
    }
    probes.insert(set.cols.coders[c].probes);
    shifted += set.cols.coders[c].offset;
  }
  EXPECT_EQ(probes, (std::set<uint32_t>{0, 1, 2, 3}));
  EXPECT_GT(derived, 0u);
  EXPECT_GT(shifted, 0u);
  for (size_t i = 0; i < trees.size(); ++i) EXPECT_EQ(set.index[i] >= 0, want_kept[i] == 1) << i;
  expect_binned_leaves(set, trees, heap_blocks(set, cols, x, w, n_rows), bins, w);
}

// Categorical columns: kept codes that are negative, fractional or far
// apart, the most a code byte takes (127), more than that, and none; rows
// with every code, values beside them, codes never kept, NaN and the
// infinities. Trees mix category and numeric splits of both missing sides.
struct CategorySet {
  std::vector<std::vector<double>> edges;
  BinnedData d;
  size_t w;
  size_t n_rows = 1400;
  std::vector<double> x;
  std::vector<uint16_t> bins;

  CategorySet() {
    std::vector<double> wide, too_wide;
    for (int c = 0; c < 128; ++c) (c < 127 ? wide : too_wide).push_back(c);
    too_wide.insert(too_wide.begin(), wide.begin(), wide.end());
    edges = {{-5.0, -1.0, 0.0, 2.0, 3.5, 7.0, 1e6}, wide, too_wide, {}, awkward_edges()[0],
             even_edges(1, 40)[0]};
    w = edges.size();
    d = bins_with(edges);
    for (size_t c = 0; c < 4; ++c) d.is_categorical[c] = d.cll_is_categorical[c] = true;
    // The rows: adversarial values around each list (the empty list's
    // column draws around a stand-in), plus codes never kept.
    auto around = edges;
    around[3] = {1.0, 4.0};
    std::mt19937_64 rng(9);
    x = adversarial_rows(rng, around, n_rows);
    for (size_t r = 0; r < n_rows; r += 7) x[r * w + r % 4] = r % 3 == 0 ? 127.0 : -7.0;
    bins = bin_rows_parallel(x, n_rows, w, d.bin_edges, d.is_categorical);
  }

  enum class Kind { Mixed, TooWide, Numeric };

  // A split on a categorical column (0, 1 and 3; always 2 for TooWide) with
  // a random mask of 0 to 2 words, or a numeric split on column 4 or 5.
  SplitCandidate split(std::mt19937_64& rng, Kind kind) const {
    const bool missing_left = (rng() & 1u) != 0;
    if (kind == Kind::TooWide || (kind == Kind::Mixed && rng() % 5 < 3)) {
      const uint64_t f = kind == Kind::TooWide ? 2 : std::vector<uint64_t>{0, 1, 1, 3}[rng() % 4];
      std::vector<uint64_t> mask(rng() % 3);
      for (uint64_t& word : mask) word = rng();
      return cat_split(f, mask, missing_left);
    }
    const uint64_t f = 4 + rng() % 2;
    return numeric_split(f, rng() % (edges[f].size() + 1), missing_left);
  }

  // Random splits of the kind; a TooWide tree takes its category split on
  // column 2 at level 1.
  DecisionTree tree(std::mt19937_64& rng, size_t depth, Kind kind = Kind::Mixed) const {
    return grow_test_tree(
        rng, depth, [&](size_t level) { return level > 1 && rng() % 5 == 0; },
        [&](size_t level) {
          return split(rng, kind == Kind::TooWide && level != 1 ? Kind::Mixed : kind);
        });
  }

  std::vector<uint8_t> category_usable() const {
    return category_usable_columns(d, d.is_categorical, w);
  }

  std::vector<std::vector<double>> codes_of(const ThresholdColumns& cols) const {
    const std::vector<uint8_t> usable = category_usable();
    std::vector<std::vector<double>> out(cols.columns.size());
    for (size_t j = 0; j < out.size(); ++j) {
      if (usable[cols.columns[j]]) out[j] = edges[cols.columns[j]];
    }
    return out;
  }
};

TEST(HeapWalk, CategoryNodesTakeTheBinnedWalksLeaf) {
  const CategorySet cs;
  std::mt19937_64 rng(12);
  std::vector<DecisionTree> trees;
  for (const size_t depth : {0u, 1u, 3u, 6u, 6u, 6u, 6u, 6u}) trees.push_back(cs.tree(rng, depth));
  trees.push_back(cs.tree(rng, 7));
  trees.push_back(cs.tree(rng, 4, CategorySet::Kind::TooWide));
  const auto usable = threshold_usable_columns(cs.d, cs.w);
  const ThresholdColumns cols = threshold_columns_of(trees, cs.w);
  std::vector<ThresholdTree> copies;
  for (const DecisionTree& t : trees) {
    copies.push_back(compile_threshold_tree(t, cs.d, usable, cols, cs.category_usable()));
    // Without category nodes asked for, a tree with a categorical split is refused.
    if (!copies.back().empty() && copies.back().has_categories()) {
      EXPECT_TRUE(compile_threshold_tree(t, cs.d, usable, cols).empty());
    }
  }
  // More kept codes than a code byte holds: no copy.
  EXPECT_TRUE(copies.back().empty());
  const HeapSet set = heap_set_of(copies, cols.columns.size(),
                                  std::vector<uint8_t>(copies.size(), 1), cs.codes_of(cols));
  for (size_t i = 0; i + 2 < trees.size(); ++i) EXPECT_GE(set.index[i], 0) << i;
  EXPECT_LT(set.index[trees.size() - 2], 0);  // depth 7
  EXPECT_GT(set.tables.size(), 20u);
  expect_binned_leaves(set, trees, heap_blocks(set, cols, cs.x, cs.w, cs.n_rows), cs.bins, cs.w);
  // A code list the coder cannot search (not ascending) rules out the trees
  // that read it.
  auto codes = cs.codes_of(cols);
  std::swap(codes[0][0], codes[0][1]);
  const HeapSet refused = heap_set_of(copies, cols.columns.size(),
                                      std::vector<uint8_t>(copies.size(), 1), codes);
  for (size_t i = 0; i < trees.size(); ++i) {
    bool reads_0 = false;
    for (size_t n = 0; n < trees[i].split_features.size(); ++n) {
      reads_0 = reads_0 || (trees[i].split_features[n] == 0);
    }
    if (reads_0) {
      EXPECT_LT(refused.index[i], 0) << i;
    }
  }
}

// Whole predict calls of many rows against calls of one row (the binned
// walk), on 1 and 8 threads, with the heap walk and without it: models of
// category and numeric trees, with a tree the heap walk cannot take (the
// call then bins its rows), and with a demoted categorical column (new rows
// bin it as numeric, so its category splits cannot read codes).
TEST(HeapWalk, CategoryModelsPredictAsOneRowCalls) {
  const CategorySet cs;
  std::mt19937_64 rng(5);
  VelloxModel m;
  m.task = "regression";
  m.learning_rate = 0.3;
  m.base_score = 0.25;
  m.binned = cs.d;
  m.n_features = cs.w;
  for (size_t i = 0; i < 30; ++i) m.trees.push_back(cs.tree(rng, 1 + i % 6));
  for (size_t i = 0; i < 10; ++i) m.trees.push_back(cs.tree(rng, 5, CategorySet::Kind::Numeric));
  for (const int variant : {0, 1, 2}) {
    if (variant == 1) m.trees.push_back(cs.tree(rng, 3, CategorySet::Kind::TooWide));
    if (variant == 2) {
      m.trees.pop_back();
      m.binned->cll_is_categorical[0] = false;
      m.binned->bin_edges[0] = {0.0};
    }
    const RowMatrix x{cs.x, cs.n_rows, cs.w};
    std::vector<double> want;
    for (size_t r = 0; r < cs.n_rows; ++r) {
      const RowMatrix one{std::vector<double>(cs.x.begin() + r * cs.w, cs.x.begin() + (r + 1) * cs.w),
                          1, cs.w};
      want.push_back(run_predict(begin_predict(m, one, std::nullopt))[0]);
    }
    for (const size_t threads : {1u, 8u}) {
      for (const bool off : {false, true}) {
        const HeapWalkOff scope(off);
        WorkerPool pool(threads);
        pool.run([&] {
          EXPECT_EQ(as_bits(run_predict(begin_predict(m, x, std::nullopt))), as_bits(want))
              << threads << " " << off << " " << variant;
        });
      }
    }
  }
}

// Positions past 256 cannot be coded: later trees keep their other walk.
// Whole predict calls against one-row calls.
TEST(HeapWalk, WideModelsMatchTheBinnedRowsWithAndWithoutTheWalk) {
  for (const size_t width : {100u, 300u}) {
    std::mt19937_64 rng(width);
    const auto edges = even_edges(width, 12);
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
    EXPECT_LE(set.cols.column.size(), kHeapMaxPositions);
    EXPECT_EQ(std::count(set.index.begin(), set.index.end(), -1) > 0, width > 128) << width;
    for (const bool off : {false, true}) {
      const HeapWalkOff scope(off);
      EXPECT_EQ(as_bits(run_predict(begin_predict(m, x, std::nullopt))), as_bits(want)) << width;
    }
  }
}

}  // namespace
}  // namespace vellox
