/*
 * Builds gradient and hessian histograms from binned features. gather_grad_hess first copies each
 * listed row's gradient and hessian into one interleaved buffer, so position i of gh matches
 * rows[i]. accumulate_columns then walks the row list and adds pair i into every given feature's
 * interleaved accumulator. It picks a specialised loop by bin width, missing-bin mapping, column
 * versus row-major cache, group size, and whether the rows look scattered enough to prefetch.
 * unpack_accumulator, fold_accumulator and subtract_span split or combine those sums, each
 * dispatched through widest to a baseline or AVX2 loop.
 */
#include "tree/split/histogram_kernels.h"

#include <immintrin.h>

#include <algorithm>

#include "util/cpu_features.h"
#include "util/errors.h"
#include "util/parallel.h"
#include "util/scattered_rows.h"

namespace vellox::hist {
namespace {

// Adds a (gradient, hessian) pair into the two doubles at p with one unaligned 16-byte load, add
// and store, so p needs no alignment and the two sums stay in their own lanes.
inline void add_pair(double* p, __m128d v) { _mm_storeu_pd(p, _mm_add_pd(_mm_loadu_pd(p), v)); }

// MISSING_BIN goes to the missing slot. A bin at or above the bin count cannot
// occur in well-formed bins; mapping it there too keeps every write inside the
// accumulator.
inline uint32_t slot_of(uint16_t bin, uint32_t missing_slot) {
  // With missing_slot 10, bin 3 stays in slot 3, while bins 10 and 12 both land in slot 10, the
  // extra pair after the bins.
  return bin < missing_slot ? bin : missing_slot;
}

// Up to four features per pass: their loads and adds are independent, which
// hides the latency of each bin's load-add-store chain. kCache: the bins come
// from the row-major cache (row r at r * row_stride), otherwise from columns.
template <typename Bin>
const Bin* bins_of(const ColumnAccumulator& c) {
  // Picks the one-byte or two-byte bin source at compile time; the other pointer of the
  // ColumnAccumulator is not read.
  if constexpr (sizeof(Bin) == 1)
    return c.bins_u8;
  else
    return c.bins;
}

// Adds pair i of gh into the bin of rows[i] for K features in one row loop. kMap routes bins
// through slot_of, kCache switches addressing to row * row_stride, and kPrefetch issues loads
// kFetchAhead rows early. All three are template flags, so each combination compiles to its own
// loop with no runtime test per row. Each feature's adds follow row-list order, so its sums do not
// depend on K.
template <typename Bin, int K, bool kMap, bool kCache, bool kPrefetch>
void accumulate_k(const ColumnAccumulator* cols, uint64_t row_stride, const uint32_t* rows, const double* gh,
                  size_t begin, size_t end) {
  const Bin* bins[K];
  double* acc[K];
  uint32_t ms[K];
  for (int k = 0; k < K; ++k) {
    // offset is 0 for a column, so only cache-backed features shift within the row.
    bins[k] = bins_of<Bin>(cols[k]) + cols[k].offset;
    acc[k] = cols[k].acc;
    ms[k] = cols[k].missing_slot;
  }
  // stop keeps i + kFetchAhead below end, so prefetching never reads past the row list; with end
  // <= kFetchAhead it is 0 and no prefetch runs.
  const size_t stop = end > kFetchAhead ? end - kFetchAhead : 0;
  for (size_t i = begin; i < end; ++i) {
    if constexpr (kPrefetch) {
      if (i < stop) {
        const size_t ahead = kCache ? size_t{rows[i + kFetchAhead]} * row_stride : size_t{rows[i + kFetchAhead]};
        if constexpr (kCache) {
          // The pass's bins of one row span at most two lines.
          _mm_prefetch(reinterpret_cast<const char*>(bins[0] + ahead), _MM_HINT_T0);
          _mm_prefetch(reinterpret_cast<const char*>(bins[K - 1] + ahead), _MM_HINT_T0);
        } else {
#pragma GCC unroll 4
          // Columns live in separate arrays, so each feature needs its own prefetch.
          for (int k = 0; k < K; ++k) _mm_prefetch(reinterpret_cast<const char*>(bins[k] + ahead), _MM_HINT_T0);
        }
      }
    }
    const size_t at = kCache ? size_t{rows[i]} * row_stride : size_t{rows[i]};
    // gh is indexed by list position i, not by row number, matching what gather_grad_hess wrote.
    const __m128d v = _mm_loadu_pd(gh + 2 * i);
#pragma GCC unroll 4
    for (int k = 0; k < K; ++k) {
      const uint32_t b = bins[k][at];
      // Without kMap the bin is used as its slot directly, so it has to be at most missing_slot to
      // stay inside the accumulator.
      add_pair(acc[k] + 2 * size_t{kMap ? slot_of(static_cast<uint16_t>(b), ms[k]) : b}, v);
    }
  }
}

template <typename Bin, int K, bool kMap>
void accumulate_source(const ColumnAccumulator* cols, uint64_t row_stride, const uint32_t* rows, const double* gh,
                       size_t begin, size_t end) {
  // rows_scattered only decides whether to prefetch; the sums are the same either way.
  const bool scattered = rows_scattered(rows, begin, end);
  // A stride of 1 takes the column path; for a one-wide cache at offset 0 this gives the same
  // address.
  if (row_stride != 1) {
    if (scattered)
      accumulate_k<Bin, K, kMap, true, true>(cols, row_stride, rows, gh, begin, end);
    else
      accumulate_k<Bin, K, kMap, true, false>(cols, row_stride, rows, gh, begin, end);
  } else {
    if (scattered)
      accumulate_k<Bin, K, kMap, false, true>(cols, row_stride, rows, gh, begin, end);
    else
      accumulate_k<Bin, K, kMap, false, false>(cols, row_stride, rows, gh, begin, end);
  }
}

template <int K>
void accumulate_run(const ColumnAccumulator* cols, uint64_t row_stride, const uint32_t* rows, const double* gh,
                    size_t begin, size_t end) {
  // An empty or reversed range does nothing.
  if (end <= begin) return;
  bool map = false;
  // Mapping is turned on for the whole run if any feature asks for it; slot_of leaves bins below
  // missing_slot unchanged, so features that did not ask get the same sums.
  for (int k = 0; k < K; ++k) map = map || cols[k].map_missing;
  // Width is read from cols[0] alone, relying on every column of the call having the same width.
  if (cols[0].bins_u8 != nullptr) {
    if (map)
      accumulate_source<uint8_t, K, true>(cols, row_stride, rows, gh, begin, end);
    else
      accumulate_source<uint8_t, K, false>(cols, row_stride, rows, gh, begin, end);
  } else if (map) {
    accumulate_source<uint16_t, K, true>(cols, row_stride, rows, gh, begin, end);
  } else {
    accumulate_source<uint16_t, K, false>(cols, row_stride, rows, gh, begin, end);
  }
}

// Eight features at consecutive places of a row-major cache: one pass reads
// each row's line once for eight sums, and the bins are loads at fixed
// offsets from one pointer. The two-byte cache keeps MISSING_BIN (kMap).
template <typename Bin, bool kMap>
inline uint32_t cache_slot(Bin b, const uint32_t* ms, int k) {
  if constexpr (kMap)
    return slot_of(b, ms[k]);
  else
    return b;
}

// Accumulates eight features that sit at consecutive places of one cache row: the row's bins are
// b[0] to b[7], each going into its own accumulator a0 to a7. Only cols[0]'s source and offset
// locate the bins; consecutive_cache8 has checked that the other seven follow on.
template <typename Bin, bool kMap, bool kPrefetch>
void accumulate_cache8(const ColumnAccumulator* cols, uint64_t row_stride, const uint32_t* rows, const double* gh,
                       size_t begin, size_t end) {
  const Bin* base = bins_of<Bin>(cols[0]) + cols[0].offset;
  double* const a0 = cols[0].acc;
  double* const a1 = cols[1].acc;
  double* const a2 = cols[2].acc;
  double* const a3 = cols[3].acc;
  double* const a4 = cols[4].acc;
  double* const a5 = cols[5].acc;
  double* const a6 = cols[6].acc;
  double* const a7 = cols[7].acc;
  uint32_t ms[8];
  for (int k = 0; k < 8; ++k) ms[k] = cols[k].missing_slot;
  const size_t stop = end > kFetchAhead ? end - kFetchAhead : 0;
  for (size_t i = begin; i < end; ++i) {
    if constexpr (kPrefetch) {
      if (i < stop) {
        const Bin* ahead = base + size_t{rows[i + kFetchAhead]} * row_stride;
        _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
        // Prefetches the first and last of the eight bins, since the block can straddle a
        // cache-line boundary.
        _mm_prefetch(reinterpret_cast<const char*>(ahead + 7), _MM_HINT_T0);
      }
    }
    const Bin* b = base + size_t{rows[i]} * row_stride;
    const __m128d v = _mm_loadu_pd(gh + 2 * i);
    add_pair(a0 + 2 * size_t{cache_slot<Bin, kMap>(b[0], ms, 0)}, v);
    add_pair(a1 + 2 * size_t{cache_slot<Bin, kMap>(b[1], ms, 1)}, v);
    add_pair(a2 + 2 * size_t{cache_slot<Bin, kMap>(b[2], ms, 2)}, v);
    add_pair(a3 + 2 * size_t{cache_slot<Bin, kMap>(b[3], ms, 3)}, v);
    add_pair(a4 + 2 * size_t{cache_slot<Bin, kMap>(b[4], ms, 4)}, v);
    add_pair(a5 + 2 * size_t{cache_slot<Bin, kMap>(b[5], ms, 5)}, v);
    add_pair(a6 + 2 * size_t{cache_slot<Bin, kMap>(b[6], ms, 6)}, v);
    add_pair(a7 + 2 * size_t{cache_slot<Bin, kMap>(b[7], ms, 7)}, v);
  }
}

// How cols[0, 8) read one row-major cache at consecutive places.
enum class Cache8 { None, Narrow, Wide, WideMapped };

// Returns None for a stride of 1 (columns), when any of the eight features reads another source,
// or when offsets are not consecutive: offsets 5 to 12 qualify, 5, 6, 8 do not.
Cache8 consecutive_cache8(const ColumnAccumulator* cols, uint64_t row_stride) {
  if (row_stride == 1) return Cache8::None;
  bool map = false;
  for (int k = 0; k < 8; ++k) {
    if (cols[k].bins_u8 != cols[0].bins_u8 || cols[k].bins != cols[0].bins || cols[k].offset != cols[0].offset + k)
      return Cache8::None;
    map = map || cols[k].map_missing;
  }
  // The one-byte cache holds no MISSING_BIN: its runs never map.
  if (cols[0].bins_u8 != nullptr) return map ? Cache8::None : Cache8::Narrow;
  return map ? Cache8::WideMapped : Cache8::Wide;
}

template <bool kPrefetch>
void accumulate_cache8_as(Cache8 kind, const ColumnAccumulator* cols, uint64_t row_stride, const uint32_t* rows,
                          const double* gh, size_t begin, size_t end) {
  if (kind == Cache8::Narrow)
    accumulate_cache8<uint8_t, false, kPrefetch>(cols, row_stride, rows, gh, begin, end);
  else if (kind == Cache8::Wide)
    accumulate_cache8<uint16_t, false, kPrefetch>(cols, row_stride, rows, gh, begin, end);
  else
    accumulate_cache8<uint16_t, true, kPrefetch>(cols, row_stride, rows, gh, begin, end);
}

}  // namespace

// An empty list passes without a scan; otherwise the largest index must be below limit, so limit
// 100 rejects a list holding 100.
void check_rows_below(std::span<const uint32_t> rows, uint64_t limit) {
  if (!rows.empty() && uint64_t{parallel_max(rows)} >= limit) throw InternalError("histogram: row index out of range");
}

namespace {

// Fills gh pairs for list positions [b, e). _mm_set_pd puts its second argument in the low lane,
// so gh[2i] gets the gradient and gh[2i + 1] the hessian.
void gather_rows(const double* gp, const double* hp, const uint32_t* rp, double* gh, size_t b, size_t e) {
  const size_t stop = e > kFetchAhead ? e - kFetchAhead : 0;
  for (size_t i = b; i < e; ++i) {
    if (i < stop) {
      // The gradient and the hessian of the row kFetchAhead positions later are prefetched
      // separately, because they live in two arrays.
      _mm_prefetch(reinterpret_cast<const char*>(gp + rp[i + kFetchAhead]), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(hp + rp[i + kFetchAhead]), _MM_HINT_T0);
    }
    _mm_storeu_pd(gh + 2 * i, _mm_set_pd(hp[rp[i]], gp[rp[i]]));
  }
}

}  // namespace

// Chunks of 16,384 positions each write their own disjoint range of gh.
void gather_grad_hess(std::span<const double> g, std::span<const double> h,
                      std::span<const uint32_t> rows, double* gh) {
  const double* gp = g.data();
  const double* hp = h.data();
  const uint32_t* rp = rows.data();
  // A plain copy: any split of the work gives the same buffer. (AVX2 gathers
  // measured no faster than these loads.)
  parallel_chunks(rows.size(), size_t{1} << 14,
                  [&](size_t b, size_t e) { gather_rows(gp, hp, rp, gh, b, e); });
}

// Splits the features into groups. Leading groups of eight consecutive cache places go to
// accumulate_cache8 until the first group that does not qualify. The rest go in fours, then a
// final run of three, two or one: 15 consecutive cache features give 8, then 4, then 3.
// rows_scattered is computed once for the whole call.
void accumulate_columns(std::span<const ColumnAccumulator> cols, uint64_t row_stride, const uint32_t* rows,
                        const double* gh, size_t begin, size_t end) {
  const ColumnAccumulator* c = cols.data();
  size_t k = 0;
  // With an empty range the eight-grouping is skipped; the later runs return on their own.
  if (end > begin) {
    const bool scattered = rows_scattered(rows, begin, end);
    for (; k + 8 <= cols.size(); k += 8) {
      const Cache8 kind = consecutive_cache8(c + k, row_stride);
      if (kind == Cache8::None) break;
      if (scattered)
        accumulate_cache8_as<true>(kind, c + k, row_stride, rows, gh, begin, end);
      else
        accumulate_cache8_as<false>(kind, c + k, row_stride, rows, gh, begin, end);
    }
  }
  for (; k + 4 <= cols.size(); k += 4) accumulate_run<4>(c + k, row_stride, rows, gh, begin, end);
  switch (cols.size() - k) {
    case 3: accumulate_run<3>(c + k, row_stride, rows, gh, begin, end); break;
    case 2: accumulate_run<2>(c + k, row_stride, rows, gh, begin, end); break;
    case 1: accumulate_run<1>(c + k, row_stride, rows, gh, begin, end); break;
    default: break;
  }
}

// Copies bin b's pair from acc[2b] and acc[2b + 1]; nb of 0 writes nothing.
void unpack_accumulator_baseline(const double* acc, uint64_t nb, double* grad_out, double* hess_out) {
  for (uint64_t b = 0; b < nb; ++b) {
    grad_out[b] = acc[2 * b];
    hess_out[b] = acc[2 * b + 1];
  }
}

namespace {

// Four interleaved pairs at p as (gradients, hessians).
__attribute__((target("avx2"))) inline void deinterleave4(const double* p, __m256d& g, __m256d& h) {
  const __m256d a = _mm256_loadu_pd(p);      // g0 h0 g1 h1
  const __m256d b = _mm256_loadu_pd(p + 4);  // g2 h2 g3 h3
  // unpack gives g0 g2 | g1 g3; the lane permute restores bin order.
  g = _mm256_permute4x64_pd(_mm256_unpacklo_pd(a, b), 0xD8);
  h = _mm256_permute4x64_pd(_mm256_unpackhi_pd(a, b), 0xD8);
}

}  // namespace

// Handles four bins (eight doubles) per step and leaves nb mod 4 bins to the baseline: nb 10 gives
// two blocks and a tail of 2.
__attribute__((target("avx2"))) void unpack_accumulator_avx2(const double* acc, uint64_t nb, double* grad_out,
                                                             double* hess_out) {
  uint64_t b = 0;
  for (; b + 4 <= nb; b += 4) {
    __m256d g, h;
    deinterleave4(acc + 2 * b, g, h);
    _mm256_storeu_pd(grad_out + b, g);
    _mm256_storeu_pd(hess_out + b, h);
  }
  _mm256_zeroupper();  // the baseline tail is legacy SSE code
  unpack_accumulator_baseline(acc + 2 * b, nb - b, grad_out + b, hess_out + b);
}

GradHessSum unpack_accumulator(const double* acc, uint64_t nb, double* grad_out, double* hess_out) {
  widest(unpack_accumulator_baseline, unpack_accumulator_avx2)(acc, nb, grad_out, hess_out);
  // Reads slot nb after the bins, so acc must hold 2 * (nb + 1) doubles even when nb is 0.
  return {acc[2 * nb], acc[2 * nb + 1]};
}

// Packs the output pair with the gradient in the low lane so it lines up with acc's order, adds
// both with one instruction, then writes them back apart.
void fold_accumulator_baseline(const double* acc, uint64_t nb, double* og, double* oh) {
  for (uint64_t b = 0; b < nb; ++b) {
    __m128d s = _mm_set_pd(oh[b], og[b]);
    s = _mm_add_pd(s, _mm_loadu_pd(acc + 2 * b));
    alignas(16) double v[2];
    _mm_store_pd(v, s);
    og[b] = v[0];
    oh[b] = v[1];
  }
}

__attribute__((target("avx2"))) void fold_accumulator_avx2(const double* acc, uint64_t nb, double* og,
                                                           double* oh) {
  uint64_t b = 0;
  for (; b + 4 <= nb; b += 4) {
    __m256d g, h;
    deinterleave4(acc + 2 * b, g, h);
    // Same add per element as the baseline, so the results match it bit for bit.
    _mm256_storeu_pd(og + b, _mm256_add_pd(_mm256_loadu_pd(og + b), g));
    _mm256_storeu_pd(oh + b, _mm256_add_pd(_mm256_loadu_pd(oh + b), h));
  }
  _mm256_zeroupper();  // the baseline tail is legacy SSE code
  fold_accumulator_baseline(acc + 2 * b, nb - b, og + b, oh + b);
}

void fold_accumulator(const double* acc, uint64_t nb, double* out_g, double* out_h) {
  widest(fold_accumulator_baseline, fold_accumulator_avx2)(acc, nb, out_g, out_h);
}

void subtract_span_baseline(const double* p, const double* c, double* o, size_t n) {
  size_t i = 0;
  // Two doubles per step, then one scalar step when n is odd.
  for (; i + 2 <= n; i += 2) _mm_storeu_pd(o + i, _mm_sub_pd(_mm_loadu_pd(p + i), _mm_loadu_pd(c + i)));
  for (; i < n; ++i) o[i] = p[i] - c[i];
}

__attribute__((target("avx2"))) void subtract_span_avx2(const double* p, const double* c, double* o, size_t n) {
  size_t i = 0;
  // Four per step; the baseline finishes the remaining zero to three.
  for (; i + 4 <= n; i += 4)
    _mm256_storeu_pd(o + i, _mm256_sub_pd(_mm256_loadu_pd(p + i), _mm256_loadu_pd(c + i)));
  _mm256_zeroupper();  // the baseline tail is legacy SSE code
  subtract_span_baseline(p + i, c + i, o + i, n - i);
}

void subtract_span(const double* p, const double* c, double* o, size_t n) {
  widest(subtract_span_baseline, subtract_span_avx2)(p, c, o, n);
}

}  // namespace vellox::hist
