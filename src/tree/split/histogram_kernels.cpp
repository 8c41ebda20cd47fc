#include "tree/split/histogram_kernels.h"

#include <emmintrin.h>
#include <xmmintrin.h>

#include <algorithm>

#include "util/errors.h"
#include "util/parallel.h"
#include "util/scattered_rows.h"

namespace vellox::hist {
namespace {

inline void add_pair(double* p, __m128d v) { _mm_storeu_pd(p, _mm_add_pd(_mm_loadu_pd(p), v)); }

// MISSING_BIN goes to the missing slot. A bin at or above the bin count cannot
// occur in well-formed bins; mapping it there too keeps every write inside the
// accumulator.
inline uint32_t slot_of(uint16_t bin, uint32_t missing_slot) {
  return bin < missing_slot ? bin : missing_slot;
}

// Up to four features per pass: their loads and adds are independent, which
// hides the latency of each bin's load-add-store chain. kCache: the bins come
// from the row-major cache (row r at r * row_stride), otherwise from columns.
template <typename Bin>
const Bin* bins_of(const ColumnAccumulator& c) {
  if constexpr (sizeof(Bin) == 1)
    return c.bins_u8;
  else
    return c.bins;
}

template <typename Bin, int K, bool kMap, bool kCache, bool kPrefetch>
void accumulate_k(const ColumnAccumulator* cols, uint64_t row_stride, const uint32_t* rows, const double* gh,
                  size_t begin, size_t end) {
  const Bin* bins[K];
  double* acc[K];
  uint32_t ms[K];
  for (int k = 0; k < K; ++k) {
    bins[k] = bins_of<Bin>(cols[k]) + cols[k].offset;
    acc[k] = cols[k].acc;
    ms[k] = cols[k].missing_slot;
  }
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
          for (int k = 0; k < K; ++k) _mm_prefetch(reinterpret_cast<const char*>(bins[k] + ahead), _MM_HINT_T0);
        }
      }
    }
    const size_t at = kCache ? size_t{rows[i]} * row_stride : size_t{rows[i]};
    const __m128d v = _mm_loadu_pd(gh + 2 * i);
#pragma GCC unroll 4
    for (int k = 0; k < K; ++k) {
      const uint32_t b = bins[k][at];
      add_pair(acc[k] + 2 * size_t{kMap ? slot_of(static_cast<uint16_t>(b), ms[k]) : b}, v);
    }
  }
}

template <typename Bin, int K, bool kMap>
void accumulate_source(const ColumnAccumulator* cols, uint64_t row_stride, const uint32_t* rows, const double* gh,
                       size_t begin, size_t end) {
  const bool scattered = rows_scattered(rows, begin, end);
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
  if (end <= begin) return;
  bool map = false;
  for (int k = 0; k < K; ++k) map = map || cols[k].map_missing;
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

// Eight features at consecutive places of the one-byte cache: one pass reads
// each row's line once for eight sums, and the bins are loads at fixed
// offsets from one pointer.
template <bool kPrefetch>
void accumulate_cache8(const ColumnAccumulator* cols, uint64_t row_stride, const uint32_t* rows, const double* gh,
                       size_t begin, size_t end) {
  const uint8_t* base = cols[0].bins_u8 + cols[0].offset;
  double* const a0 = cols[0].acc;
  double* const a1 = cols[1].acc;
  double* const a2 = cols[2].acc;
  double* const a3 = cols[3].acc;
  double* const a4 = cols[4].acc;
  double* const a5 = cols[5].acc;
  double* const a6 = cols[6].acc;
  double* const a7 = cols[7].acc;
  const size_t stop = end > kFetchAhead ? end - kFetchAhead : 0;
  for (size_t i = begin; i < end; ++i) {
    if constexpr (kPrefetch) {
      if (i < stop) {
        const uint8_t* ahead = base + size_t{rows[i + kFetchAhead]} * row_stride;
        _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(ahead + 7), _MM_HINT_T0);
      }
    }
    const uint8_t* b = base + size_t{rows[i]} * row_stride;
    const __m128d v = _mm_loadu_pd(gh + 2 * i);
    add_pair(a0 + 2 * size_t{b[0]}, v);
    add_pair(a1 + 2 * size_t{b[1]}, v);
    add_pair(a2 + 2 * size_t{b[2]}, v);
    add_pair(a3 + 2 * size_t{b[3]}, v);
    add_pair(a4 + 2 * size_t{b[4]}, v);
    add_pair(a5 + 2 * size_t{b[5]}, v);
    add_pair(a6 + 2 * size_t{b[6]}, v);
    add_pair(a7 + 2 * size_t{b[7]}, v);
  }
}

// cols[0, 8) read the one-byte cache at consecutive places, without the
// missing-bin mapping.
bool consecutive_cache8(const ColumnAccumulator* cols, uint64_t row_stride) {
  if (row_stride == 1 || cols[0].bins_u8 == nullptr) return false;
  for (int k = 0; k < 8; ++k) {
    if (cols[k].map_missing || cols[k].bins_u8 != cols[0].bins_u8 || cols[k].offset != cols[0].offset + k)
      return false;
  }
  return true;
}

}  // namespace

void check_rows_below(std::span<const uint32_t> rows, uint64_t limit) {
  if (!rows.empty() && uint64_t{parallel_max(rows)} >= limit) throw InternalError("histogram: row index out of range");
}

void gather_grad_hess(std::span<const double> g, std::span<const double> h,
                      std::span<const uint32_t> rows, double* gh) {
  const double* gp = g.data();
  const double* hp = h.data();
  const uint32_t* rp = rows.data();
  // A plain copy: any split of the work gives the same buffer.
  parallel_chunks(rows.size(), size_t{1} << 14, [&](size_t b, size_t e) {
    const size_t stop = e > kFetchAhead ? e - kFetchAhead : 0;
    for (size_t i = b; i < e; ++i) {
      if (i < stop) {
        _mm_prefetch(reinterpret_cast<const char*>(gp + rp[i + kFetchAhead]), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(hp + rp[i + kFetchAhead]), _MM_HINT_T0);
      }
      _mm_storeu_pd(gh + 2 * i, _mm_set_pd(hp[rp[i]], gp[rp[i]]));
    }
  });
}

void accumulate_columns(std::span<const ColumnAccumulator> cols, uint64_t row_stride, const uint32_t* rows,
                        const double* gh, size_t begin, size_t end) {
  const ColumnAccumulator* c = cols.data();
  size_t k = 0;
  if (end > begin) {
    const bool scattered = rows_scattered(rows, begin, end);
    for (; k + 8 <= cols.size() && consecutive_cache8(c + k, row_stride); k += 8) {
      if (scattered)
        accumulate_cache8<true>(c + k, row_stride, rows, gh, begin, end);
      else
        accumulate_cache8<false>(c + k, row_stride, rows, gh, begin, end);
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

GradHessSum unpack_accumulator(const double* acc, uint64_t nb, double* grad_out, double* hess_out) {
  for (uint64_t b = 0; b < nb; ++b) {
    grad_out[b] = acc[2 * b];
    hess_out[b] = acc[2 * b + 1];
  }
  return {acc[2 * nb], acc[2 * nb + 1]};
}

}  // namespace vellox::hist
