#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test_grow_fixture.h"
#include "tree/bins/binning_columns.h"
#include "tree/grow/grow_common.h"
#include "tree/grow/oblivious_histograms.h"
#include "util/parallel.h"

namespace vellox {
namespace {

using grow_fixture::make_dyadic;
using grow_fixture::random_problem;
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// A level of the test tree: every node's rows split by `left` (stable), the
// children in level order.
Ranges split_level(std::vector<uint32_t>& order, const Ranges& ranges, const std::function<bool(uint32_t)>& left) {
  Ranges next;
  for (const auto& [s, e] : ranges) {
    const auto mid = std::stable_partition(order.begin() + s, order.begin() + e, left);
    const uint64_t m = static_cast<uint64_t>(mid - order.begin());
    next.emplace_back(s, m);
    next.emplace_back(m, e);
  }
  return next;
}

NodeHistogram direct(const BinnedData& d, const std::vector<double>& g, const std::vector<double>& h,
                     const std::vector<uint32_t>& order, std::pair<uint64_t, uint64_t> r,
                     const std::vector<uint64_t>& candidates) {
  NodeHistogram out;
  out.stride = max_bin_count(d);
  out.n_features = candidates.size();
  out.grad_sums.assign(candidates.size() * out.stride, 0.0);
  out.hess_sums.assign(candidates.size() * out.stride, 0.0);
  out.missing_grad.assign(candidates.size(), 0.0);
  out.missing_hess.assign(candidates.size(), 0.0);
  const std::span<const uint32_t> rows(order);
  build_node_histograms(d, NodeRows{g, h, rows.subspan(r.first, r.second - r.first)}, candidates, out);
  return out;
}

// Every bin every scan reads, and the missing sums, bit for bit.
void expect_same_sums(const BinnedData& d, const std::vector<uint64_t>& candidates, const NodeHistogram& a,
                      const NodeHistogram& b) {
  for (size_t c = 0; c < candidates.size(); ++c) {
    const uint64_t nb = feature_bin_count(d, candidates[c]);
    for (uint64_t bin = 0; bin < nb; ++bin) {
      const size_t at = c * a.stride + bin;
      ASSERT_EQ(std::memcmp(&a.grad_sums[at], &b.grad_sums[at], sizeof(double)), 0) << "feature " << c << " bin " << bin;
      ASSERT_EQ(std::memcmp(&a.hess_sums[at], &b.hess_sums[at], sizeof(double)), 0) << "feature " << c << " bin " << bin;
    }
    EXPECT_EQ(std::memcmp(&a.missing_grad[c], &b.missing_grad[c], sizeof(double)), 0) << "feature " << c;
    EXPECT_EQ(std::memcmp(&a.missing_hess[c], &b.missing_hess[c], sizeof(double)), 0) << "feature " << c;
  }
}

// Levels as the grower makes them: a plain split, one that leaves every left
// child empty, one that moves a single row to the right, and two more. Each
// kept histogram must be the direct sum of its node's rows, through every
// route of the shared builder (row-major bins in chunks of rows, columns,
// features with missing values); the nodes below two rows hold none.
TEST(ObliviousHistograms, KeptHistogramsAreTheSumsOfTheirNodesRows) {
  constexpr uint32_t n = 20000;  // the root is summed in chunks of rows
  const std::vector<std::vector<uint64_t>> lists{{0, 1, 3, 4}, {0, 2, 4}};  // feature 2 has missing values
  for (const bool row_major : {true, false})
  for (const std::vector<uint64_t>& candidates : lists) {
    SCOPED_TRACE(std::string(row_major ? "row-major bins, " : "columns, ") + std::to_string(candidates.size()));
    auto p = random_problem(n, 5, 48, 3, 0.1);
    make_dyadic(p.g, p.h);
    for (uint32_t r = 0; r < n; ++r)
      if (p.data.bin_indices[4 * n + r] == 47) p.data.bin_indices[4 * n + r] = 46;
    p.data.bin_indices[4 * n + 17] = 47;  // row 17 alone in bin 47 of feature 4
    if (row_major) ensure_row_major_bins(p.data);
    std::vector<uint32_t> order = p.rows;
    for (uint32_t r = 0; r < n; r += 7) order.push_back(r);  // repeated rows count twice
    const auto bin = [&](uint64_t f, uint32_t r) { return p.data.bin_indices[f * n + r]; };
    ObliviousHistograms hists(p.data, candidates, order.size());
    KeptLevel level;
    Ranges ranges{{0, order.size()}};
    WorkerPool(4).run([&] { ASSERT_TRUE(hists.build_level(level, p.g, p.h, order, ranges)); });
    const std::vector<std::function<bool(uint32_t)>> rules{
        [&](uint32_t r) { return bin(0, r) < 20; },
        [&](uint32_t) { return false; },
        [&](uint32_t r) { return bin(4, r) != 47; },
        [&](uint32_t r) { return bin(1, r) < 2 || bin(1, r) == MISSING_BIN; },
        [&](uint32_t r) { return bin(3, r) < 1; },
    };
    for (size_t L = 0; L < rules.size(); ++L) {
      SCOPED_TRACE("level " + std::to_string(L + 1));
      const Ranges next = split_level(order, ranges, rules[L]);
      std::vector<NodeHistogram> parents;
      for (const NodeHistogram* h : level.by_node) parents.push_back(h != nullptr ? *h : NodeHistogram{});
      WorkerPool(4).run([&] { ASSERT_TRUE(hists.build_children(level, p.g, p.h, order, next)); });
      ASSERT_EQ(level.by_node.size(), next.size());
      size_t single = 0;
      for (size_t k = 0; k < next.size(); ++k) {
        const uint64_t n = next[k].second - next[k].first;
        single += n == 1;
        if (n < 2) {
          EXPECT_EQ(level.by_node[k], nullptr) << k;
          continue;
        }
        ASSERT_NE(level.by_node[k], nullptr) << k;
        expect_same_sums(p.data, candidates, *level.by_node[k], direct(p.data, p.g, p.h, order, next[k], candidates));
        // A child whose sibling is empty holds its parent's sums as they were.
        const uint64_t sibling = next[k ^ 1].second - next[k ^ 1].first;
        if (sibling == 0) expect_same_sums(p.data, candidates, *level.by_node[k], parents[k / 2]);
      }
      if (L == 2) {
        EXPECT_EQ(single, 1u);
      }
      ranges = next;
    }
  }
}

TEST(ObliviousHistograms, LevelsPastTheBudgetKeepNone) {
  auto p = random_problem(400, 3, 64, 5);
  const std::vector<uint64_t> candidates{0, 1, 2};
  std::vector<uint32_t> order = p.rows;
  KeptLevel level;
  {
    // 400 rows add 2 * 400 * 3 entries; one node of three 64-bin features fits.
    ObliviousHistograms hists(p.data, candidates, order.size());
    ASSERT_TRUE(hists.build_level(level, p.g, p.h, order, Ranges{{0, 400}}));
    // Eight nodes of 50 rows need 8 * 2 * 3 * 65 = 3,120 entries: past 2,400.
    Ranges eight;
    for (uint64_t s = 0; s < 400; s += 50) eight.emplace_back(s, s + 50);
    EXPECT_FALSE(hists.build_level(level, p.g, p.h, order, eight));
    EXPECT_FALSE(level.kept());
    ASSERT_TRUE(hists.build_level(level, p.g, p.h, order, Ranges{{0, 200}, {200, 400}}));
    Ranges children;
    for (uint64_t s = 0; s < 400; s += 100) children.emplace_back(s, s + 100);
    ASSERT_TRUE(hists.build_children(level, p.g, p.h, order, children));
    EXPECT_TRUE(level.kept());
    EXPECT_FALSE(hists.build_children(level, p.g, p.h, order, eight));
    EXPECT_FALSE(level.kept());
  }
  {
    // Nodes without two rows never count, and a level of them keeps none.
    ObliviousHistograms hists(p.data, candidates, order.size());
    EXPECT_FALSE(hists.build_level(level, p.g, p.h, order, Ranges{{0, 1}, {1, 1}}));
  }
}

}  // namespace
}  // namespace vellox
