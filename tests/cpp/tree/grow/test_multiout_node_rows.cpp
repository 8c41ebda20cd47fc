#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "tree/split/multiout/test_multiout_fixture.h"
#include "tree_fixtures.h"
#include "tree/grow/multiout_node_rows.h"
#include "tree/walk/routing.h"
#include "util/parallel.h"

namespace vellox {
namespace {

using testing::MultiOutSet;
using testing::numeric_split;
using testing::random_set;

// The partition of a node as one in-place walk: each left row is swapped
// with the row at the next left position.
std::vector<uint32_t> walk_partition(std::vector<uint32_t> rows, const SplitCandidate& c, const BinnedData& bins,
                                     size_t& mid) {
  mid = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (split_goes_left(c, bins, rows[i])) std::swap(rows[i], rows[mid++]);
  }
  return rows;
}

void expect_pairs_follow_rows(const MultiOutSet& s, const MultiOutNodeRows& nr, int side, size_t start,
                              size_t end) {
  const std::span<const uint32_t> rows = nr.rows(side, start, end);
  for (size_t i = 0; i < rows.size(); ++i) {
    const double* pair = nr.pairs(side, start + i);
    for (size_t k = 0; k < s.K; ++k) {
      ASSERT_EQ(pair[2 * k], s.g[k * s.n + rows[i]]);
      ASSERT_EQ(pair[2 * k + 1], s.h[k * s.n + rows[i]]);
    }
  }
}

// A node's rows reach the other side in the order of the walk, each with its
// own pairs; a second split of the left child (asking for no sums) goes back
// to the first side; the left sums are the class sums of the left child, bit
// for bit.
TEST(MultiOutNodeRows, PartitionFollowsTheWalkAndCarriesThePairs) {
  const MultiOutSet s = random_set(20000, 3, {16, 9}, {false, false}, 0.1, 6);
  for (const size_t threads : {size_t{1}, size_t{4}}) {
    WorkerPool pool(threads);
    pool.run([&] {
      MultiOutGrowBuffers buffers;
      MultiOutNodeRows nr(s.g, s.h, s.K, s.n, s.rows, &buffers);
      expect_pairs_follow_rows(s, nr, 0, 0, s.n);
      const SplitCandidate first = numeric_split(0, 6, true);
      size_t want_mid = 0;
      const std::vector<uint32_t> want = walk_partition(s.rows, first, s.bins, want_mid);
      std::vector<double> GL(s.K), HL(s.K), GC(s.K), HC(s.K);
      const size_t mid = nr.partition(0, 0, s.n, first, s.bins, true, GL.data(), HL.data());
      ASSERT_EQ(mid, want_mid);
      const std::span<const uint32_t> got = nr.rows(1, 0, s.n);
      ASSERT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
      expect_pairs_follow_rows(s, nr, 1, 0, s.n);

      nr.class_sums(1, 0, mid, GC.data(), HC.data());
      EXPECT_EQ(GL, GC);
      EXPECT_EQ(HL, HC);
      for (size_t k = 0; k < s.K; ++k) {
        double g = 0.0;
        for (size_t i = 0; i < mid; ++i) g += s.g[k * s.n + want[i]];
        EXPECT_EQ(GL[k], g);
      }

      const SplitCandidate second = numeric_split(1, 3, false);
      size_t want_mid2 = 0;
      const std::vector<uint32_t> want2 =
          walk_partition(std::vector<uint32_t>(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(mid)),
                         second, s.bins, want_mid2);
      EXPECT_EQ(nr.partition(1, 0, mid, second, s.bins, true, nullptr, nullptr), want_mid2);
      const std::span<const uint32_t> got2 = nr.rows(0, 0, mid);
      EXPECT_TRUE(std::equal(got2.begin(), got2.end(), want2.begin()));
      expect_pairs_follow_rows(s, nr, 0, 0, mid);
    });
  }
}

// Without the move only the count and sums come back; the other side keeps
// what it held.
TEST(MultiOutNodeRows, CountingWithoutMovingLeavesTheOtherSide) {
  const MultiOutSet s = random_set(300, 2, {8}, {false}, 0.2, 2);
  MultiOutNodeRows nr(s.g, s.h, s.K, s.n, s.rows);
  const SplitCandidate c = numeric_split(0, 3, false);
  std::vector<double> G(s.K), H(s.K);
  const size_t moved_mid = nr.partition(0, 0, s.n, c, s.bins, true, G.data(), H.data());
  const std::vector<uint32_t> moved(nr.rows(1, 0, s.n).begin(), nr.rows(1, 0, s.n).end());
  const SplitCandidate d = numeric_split(0, 5, true);
  size_t want_mid = 0;
  walk_partition(moved, d, s.bins, want_mid);
  EXPECT_EQ(nr.partition(1, 0, s.n, d, s.bins, false, G.data(), H.data()), want_mid);
  EXPECT_NE(want_mid, moved_mid);
  const std::span<const uint32_t> first_side = nr.rows(0, 0, s.n);
  EXPECT_TRUE(std::equal(first_side.begin(), first_side.end(), s.rows.begin()));
}

}  // namespace
}  // namespace vellox
