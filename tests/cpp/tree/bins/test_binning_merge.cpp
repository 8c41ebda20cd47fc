/*
 * Checks how supervised_merge_bins merges one numeric feature's fine bins into at most K
 * contiguous segments. A direct layer-by-layer dynamic programme serves as the reference, and the
 * merger must match it on hand-worked cases and on 300 random problems. The tests also pin down
 * the limits that turn merging off. The per-feature parallel loop is compared across worker
 * counts. Then apply_bin_merges must rewrite the edges, the bin indices and the non-missing row
 * arrays of a BinnedData consistently. Each BinMerge holds the kept edges and a map from old bin
 * to merged bin.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "tree/bins/bin_merge.h"
#include "tree/bins/binning.h"
#include "util/parallel.h"

namespace vellox {
namespace {

constexpr uint16_t M = MISSING_BIN;
// Marks a prefix that no cover with the current number of segments can end at.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// One numeric feature with the given edges and row bins.
BinnedData one_feature(std::vector<double> edges, std::vector<uint16_t> bins) {
  BinnedData d;
  d.n_features = 1;
  d.n_rows = bins.size();
  d.bin_edges = {std::move(edges)};
  d.bin_indices = std::move(bins);
  d.is_categorical = {false};
  return d;
}

// Edges are 10, 20, ..., 10n, so edges_upto(3) gives {10, 20, 30} and bin i has upper edge 10(i +
// 1).
std::vector<double> edges_upto(size_t n) {
  std::vector<double> e(n);
  for (size_t i = 0; i < n; ++i) e[i] = 10.0 * static_cast<double>(i + 1);
  return e;
}

// The programme exactly as stated: layer by layer, every start a, candidates
// only from finite previous values, strict improvement.
std::optional<BinMerge> reference_merge(const BinnedData& d, uint64_t K, uint64_t V,
                                        const std::vector<double>& t, double lambda, double mu) {
  const std::vector<double>& edges = d.bin_edges[0];
  const uint64_t nb = edges.size();
  // Uses the refusal rules the tests expect from supervised_merge_bins: fewer than 8 bins, a K
  // that leaves nothing to merge, or more than 80 million units of nb * nb * K work.
  if (nb < 8 || K >= nb || nb * nb * K > 80'000'000) return std::nullopt;
  // c counts rows per bin, and s sums the V target columns per bin, laid out bin-major so bin b's
  // sums sit at b * V .. b * V + V - 1.
  std::vector<double> c(nb, 0.0), s(nb * V, 0.0);
  for (uint64_t r = 0; r < d.n_rows; ++r) {
    const uint16_t b = d.bin_indices[r];
    // Missing rows and bins beyond the edge list add nothing, so such rows influence no segment.
    if (b == M || b >= nb) continue;
    c[b] += 1.0;
    for (uint64_t j = 0; j < V; ++j) s[b * V + j] += t[r * V + j];
  }
  // Prefix sums let any segment [a, l) be scored in O(V); for example, its row count is C[l] -
  // C[a].
  std::vector<double> C(nb + 1, 0.0), S((nb + 1) * V, 0.0);
  for (uint64_t l = 1; l <= nb; ++l) {
    C[l] = C[l - 1] + c[l - 1];
    for (uint64_t j = 0; j < V; ++j) S[l * V + j] = S[(l - 1) * V + j] + s[(l - 1) * V + j];
  }
  // This scores the segment of bins a .. l-1 as the squared norm of its target sum over (n +
  // lambda), minus n * mu / (n + lambda). With lambda 1, four rows of -1 give 16 / 5 = 3.2. With
  // lambda 0, an empty segment is 0 / 0, which is NaN, and since every comparison with NaN is
  // false it never wins below.
  auto score = [&](uint64_t a, uint64_t l) {
    const double n = C[l] - C[a];
    double T = 0.0;
    for (uint64_t j = 0; j < V; ++j) T += (S[l * V + j] - S[a * V + j]) * (S[l * V + j] - S[a * V + j]);
    return T / (n + lambda) - n * mu / (n + lambda);
  };
  // P[a] is the best total for bins 0 .. a-1 with the previous layer's segment count; before the
  // first layer only the empty prefix is reachable, with total 0.
  std::vector<double> P(nb + 1, kNegInf);
  P[0] = 0.0;
  // B[k][l] is the start of the last segment in the best (k + 1)-segment cover of bins 0 .. l-1.
  std::vector<std::vector<uint32_t>> B(K, std::vector<uint32_t>(nb + 1, 0));
  double best = kNegInf;
  uint64_t best_k = 0;
  bool found = false;
  // Layer k uses exactly k + 1 segments, so K layers allow 1 .. K segments.
  for (uint64_t k = 0; k < K; ++k) {
    std::vector<double> W(nb + 1, kNegInf);
    for (uint64_t l = 1; l <= nb; ++l) {
      // Starts are tried in ascending order and only a strictly larger value replaces W[l], so the
      // smallest start wins ties.
      for (uint64_t a = 0; a < l; ++a) {
        if (!std::isfinite(P[a])) continue;
        const double v = P[a] + score(a, l);
        if (v > W[l]) {
          W[l] = v;
          B[k][l] = static_cast<uint32_t>(a);
        }
      }
    }
    // The strict > applies here too: among segment counts with equal totals, the fewest segments
    // win, which is why a zero target keeps one bin.
    if (std::isfinite(W[nb]) && W[nb] > best) {
      best = W[nb];
      best_k = k;
      found = true;
    }
    P = W;
  }
  if (!found) return std::nullopt;
  std::vector<uint64_t> ends;
  uint64_t l = nb;
  // Walks back from the last bin through the chosen layer and collects segment ends right to left;
  // a start of 0 means the first segment has been reached.
  for (uint64_t k = best_k;; --k) {
    ends.insert(ends.begin(), l);
    const uint64_t a = B[k][l];
    if (a == 0 || k == 0) break;
    l = a;
  }
  BinMerge m;
  m.bin_map.resize(nb);
  uint64_t prev = 0;
  for (size_t i = 0; i < ends.size(); ++i) {
    // A merged bin keeps the upper edge of its last fine bin, so a segment ending at l = 4 on
    // edges_upto(8) keeps 40.
    m.edges.push_back(edges[ends[i] - 1]);
    for (uint64_t b = prev; b < ends[i]; ++b) m.bin_map[b] = static_cast<uint16_t>(i);
    prev = ends[i];
  }
  return m;
}

// Both results must agree on whether a merge exists before their edges and maps are compared.
void expect_merge(const std::optional<BinMerge>& got, const std::optional<BinMerge>& want) {
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!got) return;
  EXPECT_EQ(got->edges, want->edges);
  EXPECT_EQ(got->bin_map, want->bin_map);
}

// Seven edges are too few. K of 8 or 9 on eight bins leaves nothing to merge, K of 7 is accepted,
// and a categorical feature is never merged.
TEST(BinMerge, WhenMergingDoesNotApply) {
  const std::vector<double> t(8, 1.0);
  const BinnedData seven = one_feature(edges_upto(7), {0, 1, 2, 3, 4, 5, 6, 6});
  EXPECT_FALSE(supervised_merge_bins(seven, 0, 2, 8, 1, t, 1.0, 0.0));
  const BinnedData eight = one_feature(edges_upto(8), {0, 1, 2, 3, 4, 5, 6, 7});
  EXPECT_FALSE(supervised_merge_bins(eight, 0, 8, 8, 1, t, 1.0, 0.0));
  EXPECT_FALSE(supervised_merge_bins(eight, 0, 9, 8, 1, t, 1.0, 0.0));
  EXPECT_TRUE(supervised_merge_bins(eight, 0, 7, 8, 1, t, 1.0, 0.0));
  BinnedData cat = eight;
  cat.is_categorical = {true};
  EXPECT_FALSE(supervised_merge_bins(cat, 0, 2, 8, 1, t, 1.0, 0.0));
}

TEST(BinMerge, WorkLimitIsInclusive) {
  // 1,000 edges: 1,000^2 * 80 = 80,000,000 is allowed, K = 81 is not.
  std::vector<uint16_t> bins(3000);
  std::vector<double> t(3000);
  // Three rows fall in each of the 1,000 bins. Bins 0 .. 499 carry -1 and the rest +1, so the best
  // cover ends its first segment at bin 499, whose edge is 10 * 500 = 5000.
  for (size_t r = 0; r < bins.size(); ++r) {
    bins[r] = static_cast<uint16_t>(r % 1000);
    t[r] = bins[r] < 500 ? -1.0 : 1.0;
  }
  const BinnedData d = one_feature(edges_upto(1000), bins);
  const std::optional<BinMerge> m = supervised_merge_bins(d, 0, 80, 3000, 1, t, 1.0, 0.0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->edges, (std::vector<double>{5000, 10000}));  // one cut at the sign change
  EXPECT_FALSE(supervised_merge_bins(d, 0, 81, 3000, 1, t, 1.0, 0.0));
}

TEST(BinMerge, WorkedCases) {
  const std::vector<double> e = edges_upto(8);
  struct Case {
    const char* name;
    std::vector<uint16_t> bins;
    std::vector<double> t;
    uint64_t K;
    double lambda, mu;
    std::vector<double> edges;
    std::vector<uint16_t> map;
  };
  // In the penalty case with mu 10, two four-row segments give 2 * (3.2 - 40 / 5) = -9.6, while
  // one eight-row segment gives 0 - 80 / 9, about -8.9. In the tied case each cut gives 4/3 + 4/3,
  // since each side sums 2 over two rows, against 0 for a single segment.
  const std::vector<Case> cases = {
      // A zero target scores 0 everywhere: the first layer (one bin) wins ties.
      {"zero target", {0, 1, 2, 3, 4, 5, 6, 7}, std::vector<double>(8, 0.0), 5, 1.0, 0.0, {80},
       std::vector<uint16_t>(8, 0)},
      // All rows missing: counts 0, scores 0, one merged bin.
      {"all missing", std::vector<uint16_t>(8, M), std::vector<double>(8, 3.0), 4, 1.0, 0.0, {80},
       std::vector<uint16_t>(8, 0)},
      // -1 on bins 0-3, +1 on 4-7: two segments score 16/5 + 16/5 = 6.4; a
      // third segment only loses (e.g. 3.2 + 4/3 + 4/3).
      {"sign change", {0, 1, 2, 3, 4, 5, 6, 7}, {-1, -1, -1, -1, 1, 1, 1, 1}, 3, 1.0, 0.0, {40, 80},
       {0, 0, 0, 0, 1, 1, 1, 1}},
      // The row penalty mu makes every segment with rows lose: one bin only.
      {"penalty", {0, 1, 2, 3, 4, 5, 6, 7}, {-1, -1, -1, -1, 1, 1, 1, 1}, 3, 1.0, 10.0, {80},
       std::vector<uint16_t>(8, 0)},
      // Rows only in bins 0 and 7: every cut a = 1 ... 7 scores the same and
      // the smallest start wins.
      {"tied starts", {0, 7, 0, 7}, {1, -1, 1, -1}, 2, 1.0, 0.0, {10, 80}, {0, 1, 1, 1, 1, 1, 1, 1}},
  };
  // Each case must equal both its hand-worked answer and the reference programme run with one
  // target column.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BinnedData d = one_feature(e, c.bins);
    const std::optional<BinMerge> m =
        supervised_merge_bins(d, 0, c.K, c.bins.size(), 1, c.t, c.lambda, c.mu);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->edges, c.edges);
    EXPECT_EQ(m->bin_map, c.map);
    expect_merge(m, reference_merge(d, c.K, 1, c.t, c.lambda, c.mu));
  }
}

TEST(BinMerge, MatchesLayerByLayerProgramme) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // Sizes stay small so the reference's cubic loops run quickly: 8 to 40 bins, K from 1 to nb - 1,
  // up to three target columns, and 0 to 119 rows.
  for (int trial = 0; trial < 300; ++trial) {
    const uint64_t nb = 8 + rng() % 33;
    const uint64_t K = 1 + rng() % (nb - 1);
    const uint64_t V = 1 + rng() % 3;
    const uint64_t rows = rng() % 120;
    const double lambda = std::vector<double>{0.0, 0.5, 1.0, 3.0}[rng() % 4];
    const double mu = std::vector<double>{0.0, 0.05, 0.4}[rng() % 3];
    std::vector<uint16_t> bins(rows);
    std::vector<double> t(rows * V);
    for (uint64_t r = 0; r < rows; ++r) {
      // The draw a picks the kind of row: below 0.1 it is missing, below 0.12 it lands out of
      // range at nb + 3, and otherwise it gets an even bin, because & ~1 clears the low bit and
      // leaves odd bins empty.
      const double a = u(rng);
      // Some missing rows, some bins left empty, a few rows out of range.
      bins[r] = a < 0.1 ? M : (a < 0.12 ? static_cast<uint16_t>(nb + 3) : static_cast<uint16_t>((rng() % nb) & ~uint64_t{1}));
      // Targets are quarters from -1 to 1, so per-bin and prefix sums carry no rounding.
      for (uint64_t j = 0; j < V; ++j) t[r * V + j] = std::round((u(rng) - 0.5) * 8.0) / 4.0;
    }
    const BinnedData d = one_feature(edges_upto(nb), bins);
    SCOPED_TRACE(testing::Message() << "trial " << trial << " nb " << nb << " K " << K << " V " << V);
    expect_merge(supervised_merge_bins(d, 0, K, rows, V, t, lambda, mu), reference_merge(d, K, V, t, lambda, mu));
  }
}

TEST(BinMerge, ParallelLoopAndApply) {
  // Feature 0: fine numeric bins with a signal; 1: categorical; 2: too few edges.
  const uint64_t rows = 4000;
  std::vector<double> x(rows * 3);
  std::vector<double> t(rows);
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (uint64_t r = 0; r < rows; ++r) {
    const double v = u(rng);
    // Every 97th row of feature 0 is NaN, giving it missing rows that must stay missing after the
    // merge.
    x[r * 3 + 0] = r % 97 == 0 ? std::numeric_limits<double>::quiet_NaN() : v;
    // Feature 1 holds codes 0 .. 19, while feature 2 takes only the values 0 .. 3.
    x[r * 3 + 1] = std::floor(v * 20);
    x[r * 3 + 2] = std::floor(v * 4);
    // The target steps at v = 0.3 and v = 0.8, giving the levels -1, 1 and 3.
    t[r] = (v > 0.3 ? 1.0 : -1.0) + (v > 0.8 ? 2.0 : 0.0);
  }
  BinnedData d = binned_data_from_columns(x, rows, 3, 64, {false, true, false}, 0);
  std::vector<std::optional<BinMerge>> one, eight;
  // The loop returns one optional per feature and must give identical results on one worker and on
  // eight.
  WorkerPool(1).run([&] { one = supervised_merge_bins_par_loop(d, 8, rows, 1, t, 1.0, 0.0); });
  WorkerPool(8).run([&] { eight = supervised_merge_bins_par_loop(d, 8, rows, 1, t, 1.0, 0.0); });
  ASSERT_EQ(one.size(), 3u);
  ASSERT_TRUE(one[0]);
  EXPECT_FALSE(one[1]);
  EXPECT_FALSE(one[2]);
  expect_merge(eight[0], one[0]);
  expect_merge(one[0], supervised_merge_bins(d, 0, 8, rows, 1, t, 1.0, 0.0));

  // The copy is taken first because apply_bin_merges rewrites d in place.
  const BinnedData before = d;
  apply_bin_merges(d, one);
  const BinMerge& m = *one[0];
  EXPECT_EQ(d.bin_edges[0], m.edges);
  EXPECT_EQ(d.bin_edges[1], before.bin_edges[1]);
  for (uint64_t r = 0; r < rows; ++r) {
    const uint16_t b = before.bin_indices[r];
    EXPECT_EQ(d.bin_indices[r], b == M ? M : m.bin_map[b]);
  }
  // bin_indices is feature-major with feature 0 in the first rows entries, so every entry after
  // them belongs to features 1 and 2 and must be unchanged.
  EXPECT_TRUE(std::equal(d.bin_indices.begin() + rows, d.bin_indices.end(), before.bin_indices.begin() + rows));
  // The non-missing rows are the same set as before, so the offsets stay; only feature 0's stored
  // bin values follow the new bins.
  ASSERT_EQ(d.non_missing_offsets, before.non_missing_offsets);
  for (uint64_t i = d.non_missing_offsets[0]; i < d.non_missing_offsets[1]; ++i) {
    EXPECT_EQ(d.non_missing_bin_values[i], d.bin_indices[d.non_missing_row_indices[i]]);
  }
  // The merged edges bin the training values to the merged bins.
  for (uint64_t r = 0; r < rows; ++r) {
    const double v = x[r * 3];
    if (std::isnan(v)) continue;
    // The merged bin of v is the first edge not below v, capped at the last bin: with edges {40,
    // 80}, v = 40 goes to 0 and v = 95 goes to 1.
    size_t i = 0;
    while (i + 1 < m.edges.size() && m.edges[i] < v) ++i;
    ASSERT_EQ(d.bin_indices[r], i);
  }
}

}  // namespace
}  // namespace vellox
