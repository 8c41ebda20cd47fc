/*
 * Checks node histogram building against plain sequential sums. build_node_histograms fills a
 * NodeHistogram from BinnedData, gradients, hessians and a row list: one stride-wide slice of
 * gradient and hessian sums per listed feature, plus one missing sum per feature. Bins may come
 * from the columns or from the two-byte or one-byte row-major copy, on one worker or eight.
 * reference sums in row-list order, chunked_reference adds 8,192-row chunk sums in chunk order,
 * and expect_slice compares one slice bitwise or within a tolerance. Further tests cover the
 * buffer pool, the sparse-walk switch, parent-minus-child subtraction, the lane order of
 * sum_grad_hess and the InternalError limits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "test_histogram_fixture.h"
#include "tree/bins/binning_columns.h"
#include "tree/split/histogram.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {
namespace {

using testing_fixture::all_rows;
using testing_fixture::FeatureSpec;
using testing_fixture::make_binned;
using testing_fixture::make_grad_hess;

// Switch the sparse walks on for this test binary unless the caller chose
// otherwise; every assertion below holds with the switch off as well.
const bool kSparseDefault = [] {
  // Overwrite flag 0 keeps any value the caller already exported; the namespace-scope initialiser
  // runs before any test reads the switch.
  setenv("VELLOX_SPARSE_BLOCKS", "1", 0);
  return true;
}();

// Expected per-bin sums of one feature, plus the missing-bin sums mg and mh.
struct RefHist {
  std::vector<double> g, h;
  double mg = 0.0, mh = 0.0;
};

// Plain sequential sums in row-list order.
RefHist reference(const BinnedData& d, const std::vector<double>& g, const std::vector<double>& h,
                  const std::vector<uint32_t>& rows, uint64_t f) {
  RefHist out;
  // Sized by the feature's own bin count, not by a stride.
  const uint64_t nb = feature_bin_count(d, f);
  out.g.assign(nb, 0.0);
  out.h.assign(nb, 0.0);
  for (uint32_t r : rows) {
    // Bins are column-major: feature f's bin for row r sits at f·n_rows + r.
    const uint16_t b = d.bin_indices[f * d.n_rows + r];
    // MISSING_BIN rows add to the missing sums only; a row listed twice adds twice.
    if (b == MISSING_BIN) {
      out.mg += g[r];
      out.mh += h[r];
    } else {
      out.g[b] += g[r];
      out.h[b] += h[r];
    }
  }
  return out;
}

// Every entry starts at fill, so a value the build never writes shows up as the fill (−5, 99, 3,
// 0.5 in the tests) instead of a plausible zero.
NodeHistogram buffer_for(size_t n_features, uint64_t stride, double fill) {
  NodeHistogram b;
  b.stride = stride;
  b.n_features = n_features;
  b.grad_sums.assign(n_features * stride, fill);
  b.hess_sums.assign(n_features * stride, fill);
  b.missing_grad.assign(n_features, fill);
  b.missing_hess.assign(n_features, fill);
  return b;
}

// A copy of d with the two-byte row-major copy of its bins (MISSING_BIN kept).
BinnedData with_row_major_copy(const BinnedData& d) {
  // ensure_row_major_bins adds the copy to the data in place; the check expects one entry per
  // feature per row.
  BinnedData cached = d;
  ensure_row_major_bins(cached);
  EXPECT_EQ(cached.row_major_cache.size(), d.n_features * d.n_rows);
  return cached;
}

// The tolerance scales with 1 + |a| + |b|: sums near 0 must agree within 1e-9, sums near 1,000
// within about 2e-6.
bool near(double a, double b) { return std::fabs(a - b) <= 1e-9 * (1.0 + std::fabs(a) + std::fabs(b)); }

// Compares slice k of `out` with the reference; exact = bitwise.
void expect_slice(const BinnedData& d, const NodeHistogram& out, size_t k, uint64_t f, const RefHist& ref,
                  bool exact_bins, bool exact_missing, const char* what) {
  // Only the feature's own bins are checked; entries past them up to the stride are left to the
  // tests that need them.
  const uint64_t nb = feature_bin_count(d, f);
  for (uint64_t b = 0; b < nb; ++b) {
    const double gg = out.grad_sums[k * out.stride + b], hh = out.hess_sums[k * out.stride + b];
    // ASSERT_EQ on doubles asks for identical values, which only the same additions in the same
    // order give.
    if (exact_bins) {
      ASSERT_EQ(gg, ref.g[b]) << what << " feature " << f << " bin " << b;
      ASSERT_EQ(hh, ref.h[b]) << what << " feature " << f << " bin " << b;
    } else {
      ASSERT_TRUE(near(gg, ref.g[b])) << what << " feature " << f << " bin " << b;
      ASSERT_TRUE(near(hh, ref.h[b])) << what << " feature " << f << " bin " << b;
    }
  }
  if (exact_missing) {
    ASSERT_EQ(out.missing_grad[k], ref.mg) << what << " feature " << f;
    ASSERT_EQ(out.missing_hess[k], ref.mh) << what << " feature " << f;
  } else {
    ASSERT_TRUE(near(out.missing_grad[k], ref.mg)) << what << " feature " << f;
    ASSERT_TRUE(near(out.missing_hess[k], ref.mh)) << what << " feature " << f;
  }
}

TEST(HistogramSwitch, ValuesReadAsTheSwitchSays) {
  struct Case {
    const char* value;
    bool on;
  };
  // Off means unset, "0", "false" in any letter case, or one of the two byte strings marked off;
  // anything else, even empty, "00", a padded " false" or "no", turns the walks on.
  const Case cases[] = {{nullptr, false}, {"0", false},    {"false", false}, {"FALSE", false},
                        {"FaLsE", false}, {"1", true},     {"true", true},   {"", true},
                        {"00", true},     {" false", true}, {"no", true},    {"\xff\xfe", false},
                        {"\xc0\xaf", false}};
  for (const Case& c : cases)
    EXPECT_EQ(sparse_blocks_value_enables(c.value), c.on) << (c.value ? c.value : "(unset)");
  // The cached switch agrees with the live environment, which the initialiser above set to 1
  // unless the caller chose a value.
  EXPECT_EQ(sparse_blocks_enabled(), sparse_blocks_value_enables(std::getenv("VELLOX_SPARSE_BLOCKS")));
}

TEST(HistogramPool, BuffersKeepTheirShapeAndOldEntries) {
  HistogramPool pool;
  pool.n_features = 3;
  pool.stride = 4;
  // A fresh buffer from the empty pool has n_features · stride = 12 entries, all zero.
  NodeHistogram a = take_histogram_buffer(pool);
  ASSERT_EQ(a.grad_sums.size(), 12u);
  ASSERT_EQ(a.missing_hess.size(), 3u);
  EXPECT_TRUE(std::all_of(a.grad_sums.begin(), a.grad_sums.end(), [](double v) { return v == 0.0; }));
  std::fill(a.grad_sums.begin(), a.grad_sums.end(), 7.0);
  // The same shape as the pool, so it is kept for reuse.
  release_histogram_buffer(pool, std::move(a));
  ASSERT_EQ(pool.buffers.size(), 1u);

  release_histogram_buffer(pool, buffer_for(2, 4, 1.0));  // another shape: freed, not pooled
  EXPECT_EQ(pool.buffers.size(), 1u);

  // Growing n_features from 3 to 5 extends the reused buffer: the 12 old entries keep 7.0 and only
  // the 8 new ones are 0, so a taken buffer is not cleared for the caller.
  pool.n_features = 5;  // a reused buffer that grows keeps what it had
  NodeHistogram b = take_histogram_buffer(pool);
  EXPECT_TRUE(pool.buffers.empty());
  ASSERT_EQ(b.grad_sums.size(), 20u);
  EXPECT_EQ(b.n_features, 5u);
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(b.grad_sums[i], 7.0);
  for (size_t i = 12; i < 20; ++i) EXPECT_EQ(b.grad_sums[i], 0.0);
}

TEST(HistogramBuild, EmptyNodeGivesZeros) {
  for (bool row_major : {false, true}) {
    // The last argument asks for the row-major copy, as the tests that later clear or build that
    // copy show.
    const BinnedData d = make_binned(100, {{8, false, 0.0}, {5, true, row_major ? 0.0 : 0.5}}, 3, row_major);
    std::vector<double> g, h;
    make_grad_hess(d, 4, g, h);
    NodeHistogram out = buffer_for(2, 8, 99.0);
    const std::vector<uint64_t> features{0, 1};
    // The third member is the row list; {} is a node with no rows, whose sums must overwrite the
    // 99 fill with zeros.
    build_node_histograms(d, {g, h, {}}, features, out);
    for (size_t k = 0; k < 2; ++k) {
      for (uint64_t b = 0; b < feature_bin_count(d, features[k]); ++b) {
        EXPECT_EQ(out.grad_sums[k * 8 + b], 0.0);
        EXPECT_EQ(out.hess_sums[k * 8 + b], 0.0);
      }
      EXPECT_EQ(out.missing_grad[k], 0.0);
      EXPECT_EQ(out.missing_hess[k], 0.0);
    }
  }
}

// Every row list a grower can hand over, including bootstrap lists with
// repeats: the histogram is always that of the rows as listed, each
// occurrence counted.
TEST(HistogramBuild, PerFeaturePathIsExactForAnyRowList) {
  const uint64_t n = 3000;
  std::vector<FeatureSpec> specs{{16, false, 0.0}, {9, true, 0.2}, {12, false, 0.1}};
  // Five features with 60% missing values, so few enough rows are present for the sparse walk to
  // be a candidate.
  for (int i = 0; i < 5; ++i) specs.push_back({8, false, 0.6});  // sparse-walk candidates
  const BinnedData d = make_binned(n, specs, 11);
  // Scattered rows read the bins from the row-major copy (missing kept).
  const BinnedData cached = with_row_major_copy(d);
  std::vector<double> g, h;
  make_grad_hess(d, 12, g, h);
  std::mt19937_64 rng(5);

  struct RowCase {
    const char* name;
    std::vector<uint32_t> rows;
    bool ascending_unique;
    bool repeats;
  };
  std::vector<RowCase> cases;
  cases.push_back({"all rows", all_rows(n), true, false});
  {
    std::vector<uint32_t> r;
    // Every second row, ascending and unique.
    for (uint32_t i = 0; i < n; i += 2) r.push_back(i);
    cases.push_back({"ascending half", r, true, false});
  }
  {  // bootstrap: n draws with replacement, sorted, with the first and last row
    // Any row id in [0, n − 1] may be drawn; pinning 0 and n − 1 covers both ends of the range.
    std::uniform_int_distribution<uint32_t> pick(0, n - 1);
    std::vector<uint32_t> r(n);
    for (auto& x : r) x = pick(rng);
    r.front() = 0;
    r.back() = n - 1;
    std::sort(r.begin(), r.end());
    cases.push_back({"sorted bootstrap", r, false, true});
    // The same draws in random order: repeats and no sorting.
    std::shuffle(r.begin(), r.end(), rng);
    cases.push_back({"unsorted bootstrap", r, false, true});
  }
  {  // 2,000 rows: long enough for the membership mask
    std::vector<uint32_t> r = all_rows(n);
    std::shuffle(r.begin(), r.end(), rng);
    // 2,000 of the 3,000 rows in random order, without repeats.
    r.resize(2000);
    cases.push_back({"shuffled subset", r, false, false});
    // Copying 300 entries over positions 1,000 to 1,299 makes those rows appear twice.
    for (size_t i = 0; i < 300; ++i) r[1000 + i] = r[i];
    cases.push_back({"subset with repeats", r, false, true});
    r.resize(900);  // under a third of the rows
    cases.push_back({"scattered with repeats", r, false, true});
    std::vector<uint32_t> scattered = all_rows(n);
    std::shuffle(scattered.begin(), scattered.end(), rng);
    scattered.resize(900);
    cases.push_back({"scattered", scattered, false, false});
  }
  std::vector<uint64_t> features(specs.size());
  // Slice k holds feature 7 − k, so any mix-up between slice position and feature index shows.
  for (size_t f = 0; f < features.size(); ++f) features[f] = features.size() - 1 - f;  // positions != indices

  // Both sources must give the same results; the reference always reads the columns of d.
  for (const BinnedData* data : {&d, static_cast<const BinnedData*>(&cached)}) {
    for (const RowCase& c : cases) {
      // Stride 16 fits the widest feature, and −5 exposes unwritten entries.
      NodeHistogram out = buffer_for(features.size(), 16, -5.0);
      build_node_histograms(*data, {g, h, c.rows}, features, out);
      for (size_t k = 0; k < features.size(); ++k) {
        const uint64_t f = features[k];
        const RefHist ref = reference(d, g, h, c.rows, f);
        // The sparse walk can apply only to a feature with missing values, a list without repeats,
        // the switch on and at most three quarters of the rows present. At a 0.6 missing rate
        // about 1,200 of 3,000 rows are present (4,800 ≤ 9,000); at 0.2 about 2,400 (9,600 >
        // 9,000). Only there may missing sums round differently, and bin sums too unless the list
        // ascends without repeats.
        const bool dense_only = !d.feature_has_missing[f] || c.repeats || !sparse_blocks_enabled() ||
                                d.feature_non_missing_count[f] * 4 > 3 * n;
        expect_slice(d, out, k, f, ref, dense_only || c.ascending_unique, dense_only, c.name);
      }
    }
  }
}

// Features with a few missing values each take the per-feature passes; runs
// of eight consecutive places of the two-byte row-major copy share one pass.
// Every sum keeps row-list order, bit for bit, whatever the kernel.
TEST(HistogramBuild, RowMajorRunsWithMissingBinsKeepRowOrder) {
  const uint64_t n = 3000;
  std::vector<FeatureSpec> specs{{16, false, 0.0}};  // one without missing values
  // Eleven features with 5 to 15 bins and 10% missing values follow the one without.
  for (int i = 0; i < 11; ++i) specs.push_back({static_cast<uint64_t>(5 + i), false, 0.1});
  BinnedData d = make_binned(n, specs, 31);
  // Builds the two-byte copy in place, so scattered rows read their bins from it.
  ensure_row_major_bins(d);
  ASSERT_FALSE(d.row_major_cache.empty());
  std::vector<double> g, h;
  make_grad_hess(d, 32, g, h);
  std::mt19937_64 rng(33);
  std::vector<uint32_t> shuffled = all_rows(n), ascending;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  shuffled.resize(900);  // under a third of the rows: read from the copy
  // Every fifth row, ascending.
  for (uint32_t r = 0; r < n; r += 5) ascending.push_back(r);
  std::vector<uint64_t> features(specs.size());
  // Features in index order, so consecutive places of the copy form runs.
  for (size_t f = 0; f < features.size(); ++f) features[f] = f;
  for (const auto* rows : {&shuffled, &ascending}) {
    NodeHistogram out = buffer_for(features.size(), 16, -5.0);
    build_node_histograms(d, {g, h, *rows}, features, out);
    for (size_t k = 0; k < features.size(); ++k)
      expect_slice(d, out, k, k, reference(d, g, h, *rows, k), true, true, "row-major runs");
  }
}

// Nodes of many thousand rows with missing values in every feature: the
// per-feature passes walk the rows in blocks and may put every feature in one
// task; each sum still runs over the whole list in order, bit for bit, from
// the columns and from the row-major copy, on one worker and on eight.
TEST(HistogramBuild, LongNodesWithMissingValuesKeepRowOrder) {
  const uint64_t n = 60000;
  std::vector<FeatureSpec> specs;
  // Features 0, 4, 8, 12 and 16 have 256 bins and the rest 7 + 13f; all have 10% missing values.
  for (int f = 0; f < 19; ++f) specs.push_back({static_cast<uint64_t>(f % 4 == 0 ? 256 : 7 + 13 * f), f == 5, 0.1});
  specs.push_back({32, false, 0.0});  // one complete feature among them
  const BinnedData d = make_binned(n, specs, 71);
  // The same data with the row-major copy added.
  const BinnedData cached = with_row_major_copy(d);
  std::vector<double> g, h;
  make_grad_hess(d, 72, g, h);
  std::mt19937_64 rng(73);
  std::vector<uint32_t> every = all_rows(n), scattered = all_rows(n), sparse_tail;
  std::shuffle(scattered.begin(), scattered.end(), rng);
  scattered.resize(n / 4);  // under a third: read from the copy
  // Steps of 1 + r mod 5 leave irregular gaps; reversing the second half makes the list rise and
  // then fall.
  for (uint32_t r = 0; r < n; r += 1 + r % 5) sparse_tail.push_back(r);
  std::reverse(sparse_tail.begin() + sparse_tail.size() / 2, sparse_tail.end());
  std::vector<uint64_t> features(specs.size());
  // 7 is coprime with 20, so (7k + 3) mod 20 visits every feature once in scrambled order.
  for (size_t k = 0; k < features.size(); ++k) features[k] = (7 * k + 3) % features.size();
  for (const BinnedData* data : {&d, static_cast<const BinnedData*>(&cached)}) {
    for (const auto* rows : {&every, &scattered, &sparse_tail}) {
      for (const size_t workers : {size_t{1}, size_t{8}}) {
        // Stride 256 fits the widest feature.
        NodeHistogram out = buffer_for(features.size(), 256, -5.0);
        // run executes the build inside a pool of that many workers; the sums must still match the
        // sequential reference bit for bit.
        WorkerPool(workers).run([&] { build_node_histograms(*data, {g, h, *rows}, features, out); });
        for (size_t k = 0; k < features.size(); ++k)
          expect_slice(d, out, k, features[k], reference(d, g, h, *rows, features[k]), true, true, "long node");
      }
    }
  }
}

TEST(HistogramBuild, SparseWalkAndDenseKernelAgreeOnTheRoot) {
  const uint64_t n = 2000;
  const BinnedData d = make_binned(n, {{10, false, 0.6}}, 21);
  std::vector<double> g, h;
  make_grad_hess(d, 22, g, h);
  const std::vector<uint32_t> rows = all_rows(n);
  // Node totals over all rows, passed alongside the row list.
  const GradHessSum node = sum_grad_hess(g, h, rows);
  const RefHist ref = reference(d, g, h, rows, 0);
  // A mask of all ones marks every row as a member of the node.
  std::vector<uint8_t> mask(n, 1);
  struct Mode {
    bool all;
    bool with_mask;
  };
  // Three ways to describe the same root: the all-rows flag, the membership mask, or neither.
  for (Mode m : {Mode{true, false}, Mode{false, true}, Mode{false, false}}) {
    // Prefilled with 3, so a bin the walk skips would show.
    std::vector<double> gs(10, 3.0), hs(10, 3.0);
    const GradHessSum miss = node_feature_histogram(0, d, {g, h, rows}, node,
                                                    m.with_mask ? std::span<const uint8_t>(mask)
                                                                : std::span<const uint8_t>(),
                                                    m.all, gs, hs);
    // Missing sums are compared within tolerance, bins exactly.
    EXPECT_TRUE(near(miss.grad, ref.mg));
    EXPECT_TRUE(near(miss.hess, ref.mh));
    for (int b = 0; b < 10; ++b) {
      EXPECT_EQ(gs[b], ref.g[b]);  // ascending walk = list order
      EXPECT_EQ(hs[b], ref.h[b]);
    }
  }
}

TEST(HistogramBuild, RowMajorPathMatchesPerFeaturePath) {
  const uint64_t n = 6000;
  const std::vector<FeatureSpec> specs{{64, false, 0.0}, {5, true, 0.0}, {33, false, 0.0}, {2, false, 0.0}};
  const BinnedData with_cache = make_binned(n, specs, 31, true);
  // The same data in three forms: with the two-byte copy, with no copy, and with the copy rebuilt
  // by ensure_row_major_bins, which here gives the one-byte form.
  BinnedData no_cache = with_cache;
  no_cache.row_major_cache.clear();
  BinnedData narrow_cache = no_cache;
  ensure_row_major_bins(narrow_cache);
  ASSERT_FALSE(narrow_cache.row_major_cache_u8.empty());
  std::vector<double> g, h;
  make_grad_hess(with_cache, 32, g, h);
  std::mt19937_64 rng(7);
  const std::vector<uint64_t> features{2, 0, 3, 1};
  std::vector<std::vector<uint32_t>> lists;
  for (size_t size : {size_t{50}, size_t{5000}}) {  // bins read from the cache, and from the columns
    std::vector<uint32_t> rows = all_rows(n);
    std::shuffle(rows.begin(), rows.end(), rng);
    rows.resize(size);
    lists.push_back(rows);
  }
  std::vector<uint32_t> bootstrap(n);
  // Draws with repeats, sorted, as a bootstrap hands them over.
  for (auto& r : bootstrap) r = static_cast<uint32_t>(rng() % n);
  std::sort(bootstrap.begin(), bootstrap.end());
  lists.push_back(bootstrap);
  for (const std::vector<uint32_t>& rows : lists) {
    // A different fill per buffer exposes entries that one path leaves unwritten.
    NodeHistogram a = buffer_for(4, 64, 1.0), b = buffer_for(4, 64, 2.0), c = buffer_for(4, 64, 3.0);
    build_node_histograms(with_cache, {g, h, rows}, features, a);
    build_node_histograms(no_cache, {g, h, rows}, features, b);
    build_node_histograms(narrow_cache, {g, h, rows}, features, c);
    for (size_t k = 0; k < features.size(); ++k) {
      const RefHist ref = reference(with_cache, g, h, rows, features[k]);
      expect_slice(with_cache, a, k, features[k], ref, true, true, "row-major");
      expect_slice(no_cache, b, k, features[k], ref, true, true, "per-feature");
      expect_slice(narrow_cache, c, k, features[k], ref, true, true, "row-major, one byte per bin");
      // Entries past the feature's bins, up to stride 64, must be 0 rather than the 1.0 fill.
      for (uint64_t e = feature_bin_count(with_cache, features[k]); e < 64; ++e)
        EXPECT_EQ(a.grad_sums[k * 64 + e], 0.0);  // the row-major path clears whole slices
    }
  }
}

// Chunk sums (8,192 rows each, each from 0) added in chunk order.
RefHist chunked_reference(const BinnedData& d, const std::vector<double>& g, const std::vector<double>& h,
                          const std::vector<uint32_t>& rows, uint64_t f) {
  // mg and mh stay 0, so this reference only fits features without missing values, as in the tests
  // that use it.
  RefHist total;
  total.g.assign(feature_bin_count(d, f), 0.0);
  total.h.assign(feature_bin_count(d, f), 0.0);
  // 17,000 rows, for example, split into chunks of 8,192, 8,192 and 616, each summed from 0.
  for (size_t c0 = 0; c0 < rows.size(); c0 += 8192) {
    const std::vector<uint32_t> chunk(rows.begin() + c0, rows.begin() + std::min(rows.size(), c0 + 8192));
    const RefHist part = reference(d, g, h, chunk, f);
    for (size_t b = 0; b < part.g.size(); ++b) {
      total.g[b] += part.g[b];
      total.h[b] += part.h[b];
    }
  }
  return total;
}

TEST(HistogramBuild, LargeRowMajorBuildsAddChunkSumsInChunkOrder) {
  // All 40,000 rows shuffled (bins read from the columns); 17,000 of 140,000
  // rows (bins read from the row-major cache); and 530,000 rows of ten
  // features on three and eight threads (more chunks than one wave holds,
  // chunks split into feature groups).
  struct Case {
    uint64_t n;
    size_t size, features, threads;
  };
  for (const Case c : {Case{40000, 40000, 2, 8}, Case{140000, 17000, 2, 8}, Case{530000, 530000, 10, 3},
                       Case{530000, 530000, 10, 8}, Case{140000, 30000, 10, 8}}) {
    std::vector<FeatureSpec> specs;
    // Features alternate between 32 and 7 bins, none with missing values.
    for (size_t f = 0; f < c.features; ++f) specs.push_back({f % 2 ? 7u : 32u, false, 0.0});
    const BinnedData d = make_binned(c.n, specs, 41, true);
    std::vector<double> g, h;
    make_grad_hess(d, 42, g, h);
    std::vector<uint32_t> rows = all_rows(c.n);
    std::shuffle(rows.begin(), rows.end(), std::mt19937_64(3));
    rows.resize(c.size);
    std::vector<uint64_t> features(c.features);
    // Scrambles the slice order; with two features it swaps them.
    for (size_t k = 0; k < c.features; ++k) features[k] = (3 * k + 1) % c.features;
    // Stride 32 fits the widest feature, and 0.5 exposes unwritten entries.
    NodeHistogram out = buffer_for(c.features, 32, 0.5);
    WorkerPool(c.threads).run([&] { build_node_histograms(d, {g, h, rows}, features, out); });
    for (size_t k = 0; k < c.features; ++k) {
      // Bitwise equal to the chunked sums whatever the thread count.
      expect_slice(d, out, k, features[k], chunked_reference(d, g, h, rows, features[k]), true, true, "chunked");
      // Against purely sequential sums only a tolerance holds, since chunking regroups the
      // additions.
      if (c.features == 2)
        expect_slice(d, out, k, features[k], reference(d, g, h, rows, features[k]), false, true, "sequential");
    }
  }
}

// With one byte per bin, runs of eight consecutive features share a pass over
// the rows. Scattered rows (fetched ahead), a dense range and lists that
// start mid-run or are out of order must all give the chunked sums.
TEST(HistogramBuild, OneByteCacheRunsMatchTheChunkedReference) {
  const uint64_t n = 140000;
  std::vector<FeatureSpec> specs;
  // Features cycle through 256, 7 and 32 bins, none missing.
  for (size_t f = 0; f < 20; ++f) specs.push_back({f % 3 == 0 ? 256u : (f % 3 == 1 ? 7u : 32u), false, 0.0});
  BinnedData d = make_binned(n, specs, 61, false);
  ensure_row_major_bins(d);
  // One byte per feature per row: 140,000 · 20 entries.
  ASSERT_EQ(d.row_major_cache_u8.size(), n * 20);
  std::vector<double> g, h;
  make_grad_hess(d, 62, g, h);
  std::vector<uint32_t> scattered = all_rows(n);
  std::shuffle(scattered.begin(), scattered.end(), std::mt19937_64(4));
  scattered.resize(30000);
  std::vector<uint32_t> ascending = scattered;
  std::sort(ascending.begin(), ascending.end());
  std::vector<uint32_t> range(40000);
  // A contiguous block of rows 10,000 to 49,999.
  for (size_t i = 0; i < range.size(); ++i) range[i] = static_cast<uint32_t>(10000 + i);
  std::vector<uint64_t> consecutive(20), mid_run(18), shuffled(20);
  for (size_t k = 0; k < 20; ++k) consecutive[k] = k;
  // Eighteen features starting at feature 2, so the list starts inside a run of eight.
  for (size_t k = 0; k < 18; ++k) mid_run[k] = k + 2;
  // 7 is coprime with 20, so all 20 features appear in scrambled order.
  for (size_t k = 0; k < 20; ++k) shuffled[k] = (7 * k + 3) % 20;
  for (const std::vector<uint32_t>* rows : {&scattered, &ascending, &range}) {
    for (const std::vector<uint64_t>* features : {&consecutive, &mid_run, &shuffled}) {
      for (const size_t threads : {size_t{1}, size_t{8}}) {
        NodeHistogram out = buffer_for(features->size(), 256, 0.5);
        WorkerPool(threads).run([&] { build_node_histograms(d, {g, h, *rows}, *features, out); });
        for (size_t k = 0; k < features->size(); ++k) {
          const uint64_t f = (*features)[k];
          expect_slice(d, out, k, f, chunked_reference(d, g, h, *rows, f), true, true, "one-byte cache");
        }
      }
    }
  }
}

TEST(HistogramBuild, SameBitsOnOneAndEightThreads) {
  const uint64_t n = 50000;
  std::vector<FeatureSpec> specs;
  // Bin counts 4 + 9f, and every other feature has 40% missing values; the second set below drops
  // all missing values and has the row-major copy.
  for (int f = 0; f < 12; ++f) specs.push_back({uint64_t(4 + 9 * f), f % 3 == 1, f % 2 ? 0.0 : 0.4});
  const BinnedData mixed = make_binned(n, specs, 51);
  for (auto& s : specs) s.missing_rate = 0.0;
  const BinnedData dense = make_binned(n, specs, 52, true);
  std::vector<double> g, h;
  make_grad_hess(mixed, 53, g, h);
  std::vector<uint32_t> rows;
  // Irregular ascending steps of 1, 2 or 3.
  for (uint32_t r = 0; r < n; r += 1 + r % 3) rows.push_back(r);
  std::vector<uint64_t> features(12);
  // 5 is coprime with 12, so every feature appears once.
  for (size_t k = 0; k < 12; ++k) features[k] = (5 * k) % 12;
  for (const BinnedData* d : {&mixed, &dense}) {
    // Stride 128 fits the widest feature, 4 + 9 · 11 = 103 bins.
    NodeHistogram one = buffer_for(12, 128, 0.0), eight = buffer_for(12, 128, 0.0);
    WorkerPool(1).run([&] { build_node_histograms(*d, {g, h, rows}, features, one); });
    WorkerPool(8).run([&] { build_node_histograms(*d, {g, h, rows}, features, eight); });
    // memcmp compares whole buffers byte for byte, stride padding included, and tells 0.0 from
    // −0.0.
    EXPECT_EQ(0, std::memcmp(one.grad_sums.data(), eight.grad_sums.data(), one.grad_sums.size() * 8));
    EXPECT_EQ(0, std::memcmp(one.hess_sums.data(), eight.hess_sums.data(), one.hess_sums.size() * 8));
    EXPECT_EQ(one.missing_grad, eight.missing_grad);
    EXPECT_EQ(one.missing_hess, eight.missing_hess);
  }
}

TEST(HistogramSubtract, SiblingIsParentMinusChild) {
  const uint64_t n = 3000;
  const BinnedData d = make_binned(n, {{12, false, 0.3}, {6, true, 0.0}, {20, false, 0.0}}, 61);
  std::vector<double> g, h;
  make_grad_hess(d, 62, g, h);
  const std::vector<uint32_t> parent_rows = all_rows(n);
  std::vector<uint32_t> child_rows, sibling_rows;
  // Rows with r mod 5 below 2, two fifths of them, go to the child and the rest to the sibling.
  for (uint32_t r = 0; r < n; ++r) (r % 5 < 2 ? child_rows : sibling_rows).push_back(r);
  const std::vector<uint64_t> features{0, 1, 2};
  // Stride 20 fits the widest feature.
  NodeHistogram parent = buffer_for(3, 20, 0.0), child = buffer_for(3, 20, 0.0), sib = buffer_for(3, 20, 0.0);
  build_node_histograms(d, {g, h, parent_rows}, features, parent);
  build_node_histograms(d, {g, h, child_rows}, features, child);
  // Subtraction is entry by entry, so it matches parent − child exactly.
  subtract_histograms(parent, child, sib);
  for (size_t i = 0; i < parent.grad_sums.size(); ++i) {
    ASSERT_EQ(sib.grad_sums[i], parent.grad_sums[i] - child.grad_sums[i]);
    ASSERT_EQ(sib.hess_sums[i], parent.hess_sums[i] - child.hess_sums[i]);
  }
  for (size_t k = 0; k < 3; ++k)
    expect_slice(d, sib, k, features[k], reference(d, g, h, sibling_rows, features[k]), false, false, "sibling");

  NodeHistogram small = buffer_for(2, 20, 0.0);
  // A destination with two features against three-feature inputs throws.
  EXPECT_THROW(subtract_histograms(parent, child, small), InternalError);
}

TEST(HistogramSums, SumGradHessKeepsItsFourLaneOrder) {
  const std::vector<double> g{1e16, 1.0, 1.0, 1.0, -1e16, 1.0, 3.0, 1.0, 0.5, 1e-3};
  const std::vector<double> h{1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0};
  const std::vector<uint32_t> rows = all_rows(10);
  const GradHessSum s = sum_grad_hess(g, h, rows);
  double lane[4] = {0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) lane[i % 4] += g[i];
  // Lanes take values by i mod 4: lane 0 gets 1e16 − 1e16 = 0 and lanes 1 to 3 get 2, 4 and 2, so
  // the lanes give 8 and the tail makes 8.501. A left-to-right sum would lose each 1 against 1e16
  // and end near 5.501.
  const double expect = (((lane[0] + lane[1]) + (lane[2] + lane[3])) + g[8]) + g[9];
  EXPECT_EQ(s.grad, expect);
  EXPECT_EQ(s.hess, 55.0);
  // An empty row list sums to zero.
  const GradHessSum none = sum_grad_hess(g, h, {});
  EXPECT_EQ(none.grad, 0.0);
}

TEST(HistogramFaults, BrokenLimitsAreInternalErrors) {
  const BinnedData d = make_binned(50, {{8, false, 0.0}, {30, false, 0.5}}, 71);
  std::vector<double> g, h;
  make_grad_hess(d, 72, g, h);
  const std::vector<uint32_t> rows = all_rows(50);
  // Feature 1 has 30 bins against a stride of 8, and feature 2 does not exist among two.
  const std::vector<uint64_t> wide{1}, bad_feature{2};
  NodeHistogram narrow = buffer_for(1, 8, 0.0);
  EXPECT_THROW(build_node_histograms(d, {g, h, rows}, wide, narrow), InternalError);
  EXPECT_THROW(build_node_histograms(d, {g, h, rows}, bad_feature, narrow), InternalError);
  // Row 50 is one past the last of 50 rows.
  const std::vector<uint32_t> bad_rows{0, 50};
  const std::vector<uint64_t> first{0};
  EXPECT_THROW(build_node_histograms(d, {g, h, bad_rows}, first, narrow), InternalError);
  std::vector<double> out(4);
  // A four-entry output for the column of feature 0, which was made with 8 bins.
  EXPECT_THROW(feature_histogram(std::span<const uint16_t>(d.bin_indices.data(), 50), g, h, rows, out, out),
               InternalError);
}

}  // namespace
}  // namespace vellox
