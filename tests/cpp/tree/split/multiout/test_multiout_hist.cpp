#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "tree/split/multiout/test_multiout_fixture.h"
#include "tree/bins/binning_columns.h"
#include "tree/split/multiout/multiout_hist.h"
#include "util/cpu_features.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {
namespace {

using testing::MultiOutSet;
using testing::random_set;

std::vector<double> pairs_of(const MultiOutSet& s, const std::vector<uint32_t>& rows) {
  std::vector<double> out(rows.size() * 2 * s.K);
  multiout_gather_pairs(s.g, s.h, s.K, s.n, rows, out.data());
  return out;
}

// Literal per-class sums of one feature over `rows` in list order: slot b at
// [b * 2K + 2k] (g) and [b * 2K + 2k + 1] (h), the missing slot after the bins.
std::vector<double> reference_block(const MultiOutSet& s, uint64_t f, size_t nb, const std::vector<uint32_t>& rows,
                                    std::vector<uint32_t>& counts) {
  const size_t K = s.K;
  std::vector<double> out((nb + 1) * 2 * K, 0.0);
  counts.assign(nb + 1, 0);
  for (uint32_t r : rows) {
    const uint16_t b = s.bins.bin_indices[f * s.n + r];
    const size_t slot = b == MISSING_BIN ? nb : b;
    for (size_t k = 0; k < K; ++k) {
      out[slot * 2 * K + 2 * k] += s.g[k * s.n + r];
      out[slot * 2 * K + 2 * k + 1] += s.h[k * s.n + r];
    }
    ++counts[slot];
  }
  return out;
}

void expect_blocks_match(const MultiOutSet& s, const MultiOutHistLayout& layout, const MultiOutHist& hist,
                         const std::vector<uint32_t>& rows) {
  for (size_t i = 0; i < layout.n_features(); ++i) {
    std::vector<uint32_t> counts;
    const std::vector<double> want = reference_block(s, layout.feature(i), layout.bins(i), rows, counts);
    const MultiOutBlock block = multiout_block(layout, hist, i);
    for (size_t e = 0; e < want.size(); ++e) ASSERT_EQ(block.sums[e], want[e]) << "feature " << i << " entry " << e;
    for (size_t slot = 0; slot < counts.size(); ++slot) ASSERT_EQ(block.counts[slot], counts[slot]);
  }
}

// Every entry is the row-order sum, bit for bit, whatever the pool size, the
// grouping of features (six features: a group of four and one of two) and
// the place the bins are read from (columns; for a node of few rows the
// row-major copy, one or two bytes wide).
TEST(MultiOutHist, BuildSumsEveryEntryInRowOrder) {
  for (const double missing : {0.0, 0.15}) {
    MultiOutSet s = random_set(900, 3, {5, 9, 4, 7, 3, 6}, {false, true, false, false, true, false}, missing, 21);
    if (missing == 0.0) s.bins.feature_has_missing.assign(6, false);
    ensure_row_major_bins(s.bins);
    // One byte per bin without missing values, two with them.
    const size_t copy = missing == 0.0 ? s.bins.row_major_cache_u8.size() : s.bins.row_major_cache.size();
    ASSERT_EQ(copy, 6u * 900);
    const std::vector<uint64_t> features = {4, 0, 5, 1, 2, 3};
    const MultiOutHistLayout layout(s.bins, features, s.K);
    EXPECT_EQ(layout.position(4), 0);
    EXPECT_EQ(layout.position(3), 5);
    EXPECT_EQ(layout.bins(0), 3u);  // categorical: its two kept codes plus one
    std::vector<uint32_t> few;  // scattered and below a third of the rows
    for (uint32_t r = 0; r < 900; r += 7) few.push_back((r * 37) % 900);
    for (const std::vector<uint32_t>* rows : {&s.rows, &few}) {
      const std::vector<double> pairs = pairs_of(s, *rows);
      for (const size_t threads : {size_t{1}, size_t{4}}) {
        WorkerPool pool(threads);
        MultiOutHist hist;
        pool.run([&] { multiout_hist_build(s.bins, layout, *rows, pairs.data(), hist); });
        expect_blocks_match(s, layout, hist, *rows);
      }
    }
  }
}

// The sibling by subtraction holds parent - child in every slot with rows;
// a slot whose rows all went to the child is exactly zero, although the two
// sums of those rows, taken in different orders, differ in the last bit.
TEST(MultiOutHist, SubtractionLeavesEmptySlotsExactlyZero) {
  MultiOutSet s;
  s.K = 1;
  s.n = 4;
  s.bins = testing::bins_from_columns({{0, 0, 0, 1}}, {2}, {false});
  s.g = {0.1, 0.2, 0.3, 1.0};
  s.h = {0.3, 0.2, 0.1, 1.0};
  const std::vector<uint32_t> parent_rows = {0, 1, 2, 3}, child_rows = {1, 2, 0};
  ASSERT_NE((0.1 + 0.2) + 0.3, (0.2 + 0.3) + 0.1);  // the residue the rule removes
  const std::vector<uint64_t> features = {0};
  const MultiOutHistLayout layout(s.bins, features, 1);
  const std::vector<double> pp = pairs_of(s, parent_rows), cp = pairs_of(s, child_rows);
  MultiOutHist parent, child;
  multiout_hist_build(s.bins, layout, parent_rows, pp.data(), parent);
  multiout_hist_build(s.bins, layout, child_rows, cp.data(), child);
  multiout_hist_subtract(layout, parent, child);
  const MultiOutBlock sibling = multiout_block(layout, parent, 0);
  EXPECT_EQ(sibling.counts[0], 0u);
  EXPECT_EQ(sibling.sums[0], 0.0);
  EXPECT_FALSE(std::signbit(sibling.sums[0]));
  EXPECT_EQ(sibling.sums[1], 0.0);
  EXPECT_EQ(sibling.counts[1], 1u);
  EXPECT_EQ(sibling.sums[2], 1.0);
  EXPECT_EQ(sibling.sums[3], 1.0);
}

TEST(MultiOutHist, SiblingEqualsItsOwnSumsWhereRowsRemain) {
  MultiOutSet s = random_set(600, 4, {8, 5}, {false, true}, 0.1, 8);
  const std::vector<uint64_t> features = {0, 1};
  const MultiOutHistLayout layout(s.bins, features, s.K);
  std::vector<uint32_t> left, right;
  for (uint32_t r : s.rows) (r % 3 == 0 ? left : right).push_back(r);
  const std::vector<double> pp = pairs_of(s, s.rows), lp = pairs_of(s, left);
  MultiOutHist parent, child;
  multiout_hist_build(s.bins, layout, s.rows, pp.data(), parent);
  multiout_hist_build(s.bins, layout, left, lp.data(), child);
  multiout_hist_subtract(layout, parent, child);
  for (size_t i = 0; i < 2; ++i) {
    std::vector<uint32_t> counts;
    const std::vector<double> want = reference_block(s, features[i], layout.bins(i), right, counts);
    const MultiOutBlock got = multiout_block(layout, parent, i);
    for (size_t e = 0; e < want.size(); ++e) EXPECT_NEAR(got.sums[e], want[e], 1e-12);
    for (size_t slot = 0; slot < counts.size(); ++slot) EXPECT_EQ(got.counts[slot], counts[slot]);
  }
}

TEST(MultiOutHist, ABinBeyondTheFeatureIsAnInternalFault) {
  MultiOutSet s = random_set(50, 2, {4}, {false}, 0.0, 3);
  s.bins.bin_indices[7] = 4;  // a numeric feature of 4 bins has bins 0..3
  const std::vector<uint64_t> features = {0};
  const MultiOutHistLayout layout(s.bins, features, s.K);
  const std::vector<double> pairs = pairs_of(s, s.rows);
  MultiOutHist hist;
  EXPECT_THROW(multiout_hist_build(s.bins, layout, s.rows, pairs.data(), hist), InternalError);
}

TEST(MultiOutHist, WidePathAddsTheSameBits) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this CPU";
  std::mt19937_64 rng(4);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (const size_t K : {1, 2, 3, 10}) {
    std::vector<double> src(2 * K), a(2 * K), b;
    for (double& x : src) x = u(rng);
    for (double& x : a) x = u(rng) * 1e8;
    b = a;
    multiout_add_pairs_baseline(a.data(), src.data(), 2 * K);
    multiout_add_pairs_avx2(b.data(), src.data(), 2 * K);
    EXPECT_EQ(a, b) << K;
  }
}

}  // namespace
}  // namespace vellox
