// Multi-output node histograms: the gather of row-ordered gradient pairs, the
// grouped row pass that fills the blocks and the subtraction that gives a
// sibling.
#include "tree/split/multiout/multiout_hist.h"

#include <immintrin.h>

#include <algorithm>
#include <string>

#include <oneapi/tbb/task_arena.h>

#include "tree/split/histogram_kernels.h"
#include "util/cpu_features.h"
#include "util/errors.h"
#include "util/parallel.h"
#include "util/scattered_rows.h"

namespace vellox {

namespace {

// Rows per chunk of the pair gather.
constexpr size_t kGatherChunk = 4096;
// Slots per chunk of a parallel subtraction.
constexpr size_t kSubtractChunkSlots = 512;

// Bins below nb map to themselves and anything else to the missing slot nb; bad turns and stays
// true when such a bin is not MISSING_BIN, so one flag covers the whole pass.
inline size_t slot_of(uint32_t b, size_t nb, bool& bad) {
  if (b < nb) return b;
  bad |= b != MISSING_BIN;
  return nb;
}

// Four doubles per step, then a two-double tail; K2 is even, so K = 3 (K2 = 6) takes one four-wide
// and one two-wide add.
__attribute__((target("avx2"))) inline void add_pairs_avx2_inline(double* dst, const double* src, size_t K2) {
  size_t e = 0;
  for (; e + 4 <= K2; e += 4) _mm256_storeu_pd(dst + e, _mm256_add_pd(_mm256_loadu_pd(dst + e), _mm256_loadu_pd(src + e)));
  if (e < K2) _mm_storeu_pd(dst + e, _mm_add_pd(_mm_loadu_pd(dst + e), _mm_loadu_pd(src + e)));
}

// The bins of up to kMultiOutGroupFeatures features of one width and stride.
template <typename Bin, int G>
struct GroupBins {
  // Start of each feature's bins with the source offset applied; row r's bin is base[j][r *
  // stride].
  const Bin* base[G];
  // One stride serves all G features, since build_group only groups sources that same_reads
  // accepts.
  uint64_t stride;
  size_t nb[G];
  double* sums[G];
  uint32_t* counts[G];
};

template <typename Bin, int G>
GroupBins<Bin, G> group_bins(const MultiOutBlockTarget* t) {
  GroupBins<Bin, G> gb{};
  // The first target's stride is taken for all; Bin's width decides whether bins_u8 or bins is
  // read.
  gb.stride = t[0].source.stride;
  for (int j = 0; j < G; ++j) {
    const MultiOutBinSource& s = t[j].source;
    if constexpr (sizeof(Bin) == 1) {
      gb.base[j] = s.bins_u8 + s.offset;
    } else {
      gb.base[j] = s.bins + s.offset;
    }
    gb.nb[j] = t[j].nb;
    gb.sums[j] = t[j].sums;
    gb.counts[j] = t[j].counts;
  }
  return gb;
}

// One pass over the rows for G features: row i's pairs into each feature's
// slot of its bin, rows in order. Fetches the bins of scattered rows ahead.
template <typename Bin, int G>
bool group_pass_baseline(const GroupBins<Bin, G>& gb, size_t K2, const uint32_t* rows, size_t m, const double* pairs,
                         bool prefetch) {
  bool bad = false;
  for (size_t i = 0; i < m; ++i) {
    // Fetches the bins of the row kFetchAhead places ahead for every feature of the group, only
    // when the caller found the rows scattered.
    if (prefetch && i + kFetchAhead < m) {
      const size_t ahead = size_t{rows[i + kFetchAhead]} * gb.stride;
      for (int j = 0; j < G; ++j) _mm_prefetch(reinterpret_cast<const char*>(gb.base[j] + ahead), _MM_HINT_T0);
    }
    const size_t at = size_t{rows[i]} * gb.stride;
    // pairs is aligned with the row list, so row i's 2K values start at i * K2 whatever its row
    // number.
    const double* src = pairs + i * K2;
    for (int j = 0; j < G; ++j) {
      const size_t slot = slot_of(gb.base[j][at], gb.nb[j], bad);
      // Each feature adds its rows in list order, which keeps its sums the same however features
      // are grouped or threaded.
      multiout_add_pairs_baseline(gb.sums[j] + slot * K2, src, K2);
      ++gb.counts[j][slot];
    }
  }
  return !bad;
}

template <typename Bin, int G>
__attribute__((target("avx2"))) bool group_pass_avx2(const GroupBins<Bin, G>& gb, size_t K2, const uint32_t* rows,
                                                     size_t m, const double* pairs, bool prefetch) {
  bool bad = false;
  for (size_t i = 0; i < m; ++i) {
    if (prefetch && i + kFetchAhead < m) {
      const size_t ahead = size_t{rows[i + kFetchAhead]} * gb.stride;
      for (int j = 0; j < G; ++j) _mm_prefetch(reinterpret_cast<const char*>(gb.base[j] + ahead), _MM_HINT_T0);
    }
    const size_t at = size_t{rows[i]} * gb.stride;
    const double* src = pairs + i * K2;
    for (int j = 0; j < G; ++j) {
      const size_t slot = slot_of(gb.base[j][at], gb.nb[j], bad);
      add_pairs_avx2_inline(gb.sums[j] + slot * K2, src, K2);
      ++gb.counts[j][slot];
    }
  }
  // Clears the upper YMM halves before returning to code that may use SSE instructions, avoiding
  // the transition cost.
  _mm256_zeroupper();
  return !bad;
}

template <typename Bin, int G>
bool group_pass(const MultiOutBlockTarget* t, size_t K2, std::span<const uint32_t> rows, const double* pairs,
                bool prefetch) {
  const GroupBins<Bin, G> gb = group_bins<Bin, G>(t);
  return widest(group_pass_baseline<Bin, G>, group_pass_avx2<Bin, G>)(gb, K2, rows.data(), rows.size(), pairs,
                                                                        prefetch);
}

template <typename Bin>
bool group_pass_of(const MultiOutBlockTarget* t, size_t count, size_t K2, std::span<const uint32_t> rows,
                   const double* pairs, bool prefetch) {
  switch (count) {
    case 1: return group_pass<Bin, 1>(t, K2, rows, pairs, prefetch);
    case 2: return group_pass<Bin, 2>(t, K2, rows, pairs, prefetch);
    case 3: return group_pass<Bin, 3>(t, K2, rows, pairs, prefetch);
    default: return group_pass<Bin, 4>(t, K2, rows, pairs, prefetch);
  }
}

bool same_reads(const MultiOutBinSource& a, const MultiOutBinSource& b) {
  // Sources may share a pass when byte width and stride agree; offsets may differ, as in the
  // row-major copy where the offset is the feature.
  return (a.bins_u8 != nullptr) == (b.bins_u8 != nullptr) && a.stride == b.stride;
}

// Clears (unless `cleared`) and fills the blocks of up to
// kMultiOutGroupFeatures features; one pass over the rows when they read their
// bins alike.
void build_group(const MultiOutBlockTarget* t, size_t count, size_t K2, std::span<const uint32_t> rows,
                 const double* pairs, bool cleared = false) {
  // Each block has nb + 1 slots, the last for missing bins; skipped when the caller passes
  // cleared.
  for (size_t j = 0; j < count && !cleared; ++j) {
    std::fill_n(t[j].sums, (t[j].nb + 1) * K2, 0.0);
    std::fill_n(t[j].counts, t[j].nb + 1, 0u);
  }
  for (size_t j = 1; j < count; ++j) {
    // If any feature reads differently, each gets its own pass with cleared set, as the blocks
    // were zeroed above; a one-feature call never recurses again.
    if (!same_reads(t[0].source, t[j].source)) {
      for (size_t i = 0; i < count; ++i) build_group(t + i, 1, K2, rows, pairs, true);
      return;
    }
  }
  const bool prefetch = rows_scattered(rows.data(), 0, rows.size());
  const bool ok = t[0].source.bins_u8 != nullptr ? group_pass_of<uint8_t>(t, count, K2, rows, pairs, prefetch)
                                                 : group_pass_of<uint16_t>(t, count, K2, rows, pairs, prefetch);
  // The pass completes before this check, with stray bins counted in the missing slot.
  if (!ok) throw InternalError("multi-output histogram: a bin beyond its feature's bins");
}

size_t bins_of(const BinnedData& d, uint64_t f) {
  if (f >= d.bin_edges.size() || f >= d.n_features) {
    throw InternalError("multi-output histogram: feature " + std::to_string(f) + " outside the bins");
  }
  const bool cat = f < d.is_categorical.size() && d.is_categorical[f];
  // A categorical feature gets one bin beyond its edge count.
  return d.bin_edges[f].size() + (cat ? 1 : 0);
}

}  // namespace

// The exported form clears the upper YMM halves on every call, since SSE code may follow any
// single add.
__attribute__((target("avx2"))) void multiout_add_pairs_avx2(double* dst, const double* src, size_t K2) {
  add_pairs_avx2_inline(dst, src, K2);
  _mm256_zeroupper();
}

void multiout_gather_pairs(std::span<const double> g, std::span<const double> h, size_t K, size_t n,
                           std::span<const uint32_t> rows, double* pairs) {
  // Every row is checked before the parallel pass, so no chunk reads outside g or h.
  if (g.size() < K * n || h.size() < K * n) throw InternalError("multi-output pairs: gradients shorter than K * n");
  for (uint32_t r : rows) {
    if (r >= n) throw InternalError("multi-output pairs: row " + std::to_string(r) + " outside the data");
  }
  const size_t K2 = 2 * K;
  // Chunks write disjoint rows of pairs; within a chunk each class column is walked in turn,
  // reading g[k*n + rows[i]] and h alike.
  parallel_chunks(rows.size(), kGatherChunk, [&](size_t b, size_t e) {
    for (size_t k = 0; k < K; ++k) {
      const double* gk = g.data() + k * n;
      const double* hk = h.data() + k * n;
      for (size_t i = b; i < e; ++i) {
        pairs[i * K2 + 2 * k] = gk[rows[i]];
        pairs[i * K2 + 2 * k + 1] = hk[rows[i]];
      }
    }
  });
}

MultiOutHistLayout::MultiOutHistLayout(const BinnedData& binned, std::span<const uint64_t> features, size_t K)
    : K_(K), features_(features.begin(), features.end()) {
  bins_.reserve(features.size());
  first_slot_.reserve(features.size());
  for (size_t i = 0; i < features.size(); ++i) {
    const uint64_t f = features[i];
    // position_ grows to the largest feature seen, -1 elsewhere; a repeated feature keeps its
    // later place.
    if (f >= position_.size()) position_.resize(f + 1, -1);
    position_[f] = static_cast<int64_t>(i);
    bins_.push_back(bins_of(binned, f));
    first_slot_.push_back(total_slots_);
    // Each block takes bins + 1 slots: features of 10 and 5 bins start at slots 0 and 11, 17 slots
    // in all.
    total_slots_ += bins_.back() + 1;
  }
}

void multiout_blocks_build(std::span<const MultiOutBlockTarget> targets, size_t K, std::span<const uint32_t> rows,
                           const double* pairs, bool cleared) {
  // Consecutive targets go in groups of kMultiOutGroupFeatures; the last group may be smaller.
  for (size_t first = 0; first < targets.size(); first += kMultiOutGroupFeatures) {
    build_group(targets.data() + first, std::min(kMultiOutGroupFeatures, targets.size() - first), 2 * K, rows, pairs,
                cleared);
  }
}

void multiout_block_build(const uint16_t* column, size_t nb, size_t K, std::span<const uint32_t> rows,
                          const double* pairs, double* sums, uint32_t* counts) {
  // A bare column: two-byte bins, stride 1, offset 0.
  const MultiOutBlockTarget t{MultiOutBinSource{column, nullptr, 1, 0}, nb, sums, counts};
  build_group(&t, 1, 2 * K, rows, pairs);
}

MultiOutBinSource multiout_bin_source(const BinnedData& binned, uint64_t f, size_t node_rows) {
  const uint64_t cells = binned.n_features * binned.n_rows;
  // Rows of a node with less than a third of the data lie far apart: the
  // row-major copy then reads one line per row for every feature of a pass.
  const bool few = node_rows * 3 < binned.n_rows;
  // The one-byte row-major copy comes first, then the two-byte one, each only when it holds
  // exactly n_features * n_rows bins; feature f of row r sits at r * n_features + f. With 9000
  // rows a node of 2999 rows reads the copy, one of 3000 its column.
  if (few && binned.row_major_cache_u8.size() == cells) {
    return {nullptr, binned.row_major_cache_u8.data(), binned.n_features, f};
  }
  if (few && binned.row_major_cache.size() == cells) return {binned.row_major_cache.data(), nullptr, binned.n_features, f};
  // Feature f's column starts at f * n_rows.
  return {binned.bin_indices.data() + f * binned.n_rows, nullptr, 1, 0};
}

void multiout_hist_build(const BinnedData& binned, const MultiOutHistLayout& layout, std::span<const uint32_t> rows,
                         const double* pairs, MultiOutHist& out) {
  const size_t K2 = 2 * layout.K(), F = layout.n_features();
  // Resizing keeps stale values; build_group clears every block before filling it.
  out.sums.resize(layout.total_slots() * K2);
  out.counts.resize(layout.total_slots());
  // Rows are checked here because the passes index the bins with them unchecked.
  for (uint32_t r : rows) {
    if (r >= binned.n_rows) throw InternalError("multi-output histogram: row " + std::to_string(r) + " outside the data");
  }
  // Each feature's sums are its rows' in order however the features are
  // grouped, so the grouping may follow the pool: on the pool, a multiple of
  // its threads of nearly equal groups of at most kMultiOutGroupFeatures
  // features.
  size_t groups = chunk_count(F, kMultiOutGroupFeatures);
  const size_t threads = static_cast<size_t>(std::max(1, oneapi::tbb::this_task_arena::max_concurrency()));
  const bool parallel =
      groups > 1 && threads > 1 && static_cast<uint64_t>(rows.size()) * F >= kMultiOutParallelRowFeatures;
  // A parallel build raises the group count toward a multiple of the threads, capped at F so no
  // group is empty.
  if (parallel) groups = std::min(F, threads * chunk_count(groups, threads));
  auto build = [&](size_t group) {
    MultiOutBlockTarget t[kMultiOutGroupFeatures];
    // Integer split into near-equal groups: F = 10 and groups = 4 give 2, 3, 2, 3 features.
    const size_t first = group * F / groups, last = (group + 1) * F / groups;
    for (size_t i = first; i < last; ++i) {
      const size_t slot = layout.first_slot(i);
      // The source depends only on binned and the row count, so every feature of a group reads
      // alike and shares one pass.
      t[i - first] = {multiout_bin_source(binned, layout.feature(i), rows.size()), layout.bins(i),
                      out.sums.data() + slot * K2, out.counts.data() + slot};
    }
    build_group(t, last - first, K2, rows, pairs);
  };
  if (parallel) {
    // Groups write disjoint slot ranges of out, so they may run in any order.
    parallel_for_each(groups, build);
  } else {
    for (size_t group = 0; group < groups; ++group) build(group);
  }
}

void multiout_hist_subtract(const MultiOutHistLayout& layout, MultiOutHist& parent, const MultiOutHist& child) {
  const size_t K2 = 2 * layout.K(), slots = layout.total_slots();
  if (parent.sums.size() != slots * K2 || child.sums.size() != slots * K2 || parent.counts.size() != slots ||
      child.counts.size() != slots) {
    throw InternalError("multi-output histogram: subtraction of histograms of another layout");
  }
  parallel_chunks(slots, kSubtractChunkSlots, [&](size_t b, size_t e) {
    double* ps = parent.sums.data();
    // Each chunk subtracts its slots' sums in place in parent.
    hist::subtract_span(ps + b * K2, child.sums.data() + b * K2, ps + b * K2, (e - b) * K2);
    for (size_t s = b; s < e; ++s) {
      // Counts are unsigned, so the child's rows must be among the parent's.
      parent.counts[s] -= child.counts[s];
      // Parent minus child sums need not cancel exactly after rounding, so slots left without rows
      // are overwritten with zeros.
      if (parent.counts[s] == 0) std::fill_n(ps + s * K2, K2, 0.0);
    }
  });
}

}  // namespace vellox
