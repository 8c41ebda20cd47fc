#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "test_grow_fixture.h"
#include "tree/grow/grow_common.h"
#include "tree/grow/row_partition.h"
#include "util/parallel.h"

namespace vellox {
namespace {

using grow_fixture::bins_from_columns;

// The walk the partition must reproduce, written plainly.
size_t reference_walk(std::vector<uint32_t>& rows, const std::vector<uint8_t>& left_of) {
  size_t left = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (left_of[rows[i]]) {
      std::swap(rows[left], rows[i]);
      ++left;
    }
  }
  return left;
}

// Which list positions go right, for a list of n rows.
struct Pattern {
  const char* name;
  double right_share;  // random flags with this chance of going right; < 0: `at` decides
  bool (*at)(size_t i, size_t n);
};

const Pattern kPatterns[] = {
    {"all left", 0.0, nullptr},
    {"few right", 1e-4, nullptr},
    {"tenth right", 0.1, nullptr},
    {"half", 0.5, nullptr},
    {"few left", 0.9999, nullptr},
    {"all right", 1.0, nullptr},
    {"one right first", -1, [](size_t i, size_t) { return i == 0; }},
    {"one right last", -1, [](size_t i, size_t n) { return i + 1 == n; }},
    {"one left first", -1, [](size_t i, size_t) { return i != 0; }},
    {"one left last", -1, [](size_t i, size_t n) { return i + 1 != n; }},
    {"rights then lefts", -1, [](size_t i, size_t n) { return i < n / 3; }},
    {"period 3", -1, [](size_t i, size_t) { return i % 3 == 0; }},
};

// Sizes straddle the switch to the parallel path (which has its own chunk
// boundaries); the largest runs it with many chunks.
TEST(RowPartition, EqualsTheSwapWalkForAnyThreadCount) {
  std::mt19937_64 rng(11);
  PartitionScratch scratch;  // reused across sizes, as growers do
  for (const size_t n : {0, 1, 2, 3, 1000, 32767, 32768, 40000, 300007}) {
    for (const Pattern& pat : kPatterns) {
      std::vector<uint32_t> rows(n);
      for (size_t r = 0; r < n; ++r) rows[r] = static_cast<uint32_t>(r);
      std::shuffle(rows.begin(), rows.end(), rng);
      // Feature 0 numeric (bin 0 goes left), feature 1 categorical (code 2
      // goes left) with the same flags, so both router kinds are covered.
      std::vector<uint16_t> num(n), cat(n);
      std::vector<uint8_t> left_of(n);
      for (size_t i = 0; i < n; ++i) {
        const bool right = pat.at ? pat.at(i, n)
                                  : std::uniform_real_distribution<double>(0, 1)(rng) < pat.right_share;
        left_of[rows[i]] = !right;
        num[rows[i]] = right ? 1 : 0;
        cat[rows[i]] = right ? 1 : 2;
      }
      const BinnedData d = bins_from_columns({num, cat}, {2, 4}, {false, true});
      SplitCandidate by_num;
      by_num.feature = 0;
      by_num.threshold_bin = 0;
      SplitCandidate by_cat;
      by_cat.feature = 1;
      by_cat.is_cat = true;
      by_cat.cat_mask = {uint64_t{1} << 2};
      std::vector<uint32_t> expect = rows;
      const size_t nl = reference_walk(expect, left_of);
      for (const SplitCandidate* c : {&by_num, &by_cat}) {
        for (const size_t threads : {1, 2, 3, 8}) {
          const std::string where = std::string(pat.name) + " n=" + std::to_string(n) +
                                    " threads=" + std::to_string(threads) + (c->is_cat ? " cat" : " num");
          const SplitRouter router(*c, d);
          std::vector<uint32_t> got = rows;
          size_t got_nl = 0, counted = 0;
          WorkerPool(threads).run([&] {
            got_nl = partition_rows(got, router, scratch);
            counted = count_rows_left(rows, router);
          });
          EXPECT_EQ(got_nl, nl) << where;
          EXPECT_EQ(counted, nl) << where;
          ASSERT_EQ(got, expect) << where;
        }
      }
    }
  }
}

// Nodes of one depth partition side by side in one shared space, each in its
// own row range: every node must get the walk's rows and nothing outside the
// ranges may be written.
TEST(RowPartition, NodesShareOneSpaceInTheirOwnRanges) {
  const std::vector<size_t> sizes{40000, 7, 1, 50000, 33000};
  size_t n = 0;
  for (const size_t s : sizes) n += s;
  std::mt19937_64 rng(5);
  std::vector<uint16_t> num(n);
  std::vector<uint8_t> left_of(n);
  for (size_t r = 0; r < n; ++r) {
    left_of[r] = rng() % 3 != 0;
    num[r] = left_of[r] ? 0 : 1;
  }
  const BinnedData d = bins_from_columns({num}, {2});
  SplitCandidate c;
  c.feature = 0;
  c.threshold_bin = 0;
  const SplitRouter router(c, d);
  std::vector<uint32_t> rows(n);
  for (size_t r = 0; r < n; ++r) rows[r] = static_cast<uint32_t>(r);
  std::shuffle(rows.begin(), rows.end(), rng);
  std::vector<uint32_t> expect = rows;
  std::vector<size_t> starts, expect_left;
  for (size_t k = 0, at = 0; k < sizes.size(); at += sizes[k], ++k) {
    starts.push_back(at);
    std::vector<uint32_t> part(expect.begin() + at, expect.begin() + at + sizes[k]);
    expect_left.push_back(reference_walk(part, left_of));
    std::copy(part.begin(), part.end(), expect.begin() + at);
  }
  constexpr size_t kGuard = 16;
  constexpr uint32_t kMark = 0xDEADBEEF;
  std::vector<uint32_t> tape(n + kGuard, kMark), origin(n + kGuard, kMark);
  std::vector<uint8_t> flags(n + kGuard, 0xAB);
  std::vector<std::vector<size_t>> chunks(sizes.size());
  std::vector<size_t> got_left(sizes.size());
  WorkerPool(8).run([&] {
    parallel_for_each(sizes.size(), [&](size_t k) {
      const size_t at = starts[k];
      const PartitionSpace space{tape.data() + at, flags.data() + at, origin.data() + at, &chunks[k]};
      got_left[k] = partition_rows(std::span<uint32_t>(rows).subspan(at, sizes[k]), router, space);
    });
  });
  EXPECT_EQ(got_left, expect_left);
  EXPECT_EQ(rows, expect);
  for (size_t i = n; i < n + kGuard; ++i) {
    EXPECT_EQ(tape[i], kMark);
    EXPECT_EQ(origin[i], kMark);
    EXPECT_EQ(flags[i], 0xAB);
  }
}

}  // namespace
}  // namespace vellox
