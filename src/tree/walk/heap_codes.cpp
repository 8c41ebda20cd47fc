// Coding of block rows for the heap walk (see heap_walk.h): one byte per row
// and column position, column-major.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "tree/walk/heap_walk.h"

namespace vellox {

namespace {

// A bucketed column position as the coders read it.
struct Bucketed {
  double lo;
  double scale;
  double top;
  const uint8_t* base;
  const double* cuts;
  uint32_t probes;
  uint32_t column;
  uint8_t* out;  // the position's first code
  uint8_t nan_code;
  uint8_t offset;
  bool category;
};

// A category column's code from the rank of v among its kept codes.
inline uint8_t category_code(const double* codes, uint32_t rank, double v) {
  return codes[rank] == v ? static_cast<uint8_t>(rank) : kHeapMissingCategory;
}

// The byte of v at a position (Bucketed, or a searched one) from the rank
// `code` of v among the position's cuts.
template <class Position>
inline uint8_t code_byte(const Position& c, uint32_t code, double v) {
  if (c.category) return category_code(c.cuts, code, v);
  return v != v ? c.nan_code : static_cast<uint8_t>(code + c.offset);
}

// Codes of block rows [k0, k1) at one bucketed position, from the block's
// first row `src`; the vector coder below gives the same bytes.
inline void code_position(const Bucketed& c, const double* src, uint64_t width, uint64_t k0,
                          uint64_t k1) {
  for (uint64_t k = k0; k < k1; ++k) {
    const double v = src[k * width + c.column];
    const double* first = c.cuts + c.base[heap_bucket(v, c.lo, c.scale, c.top)];
    uint32_t code = static_cast<uint32_t>(first - c.cuts);
    for (uint32_t i = 0; i < c.probes; ++i) code += first[i] < v ? 1u : 0u;
    c.out[k] = code_byte(c, code, v);
  }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// 8 rows at a time by gathers: the bucket by the same operations as
// heap_bucket (vmaxpd returns its second operand, 0, for NaN, like the
// scalar select), its base, and the kProbes cuts from there; a category
// column then compares the code at the rank with the value.
template <uint32_t kProbes, bool kCategory>
__attribute__((target("avx512f,avx512bw,avx512vl"))) void code_position_avx512(
    const Bucketed& c, const double* src, uint64_t width, uint64_t k0, uint64_t k1) {
  const __m256i rows8 = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                           _mm256_set1_epi32(static_cast<int>(width)));
  const __m512d lo = _mm512_set1_pd(c.lo);
  const __m512d scale = _mm512_set1_pd(c.scale);
  const __m512d top = _mm512_set1_pd(c.top);
  const __m512d zero = _mm512_setzero_pd();
  const __m256i byte = _mm256_set1_epi32(0xFF);
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i nan_code = _mm256_set1_epi32(kCategory ? kHeapMissingCategory : c.nan_code);
  const __m256i offset = _mm256_set1_epi32(c.offset);
  uint64_t k = k0;
  for (; k + 8 <= k1; k += 8) {
    const __m512d v = _mm512_i32gather_pd(rows8, src + k * width + c.column, 8);
    __m512d x = _mm512_mul_pd(_mm512_sub_pd(v, lo), scale);
    x = _mm512_min_pd(_mm512_max_pd(x, zero), top);
    const __m256i bucket = _mm512_cvttpd_epi32(x);
    __m256i code = _mm256_and_si256(
        _mm256_i32gather_epi32(reinterpret_cast<const int*>(c.base), bucket, 1), byte);
    const __m256i at = code;
    for (uint32_t i = 0; i < kProbes; ++i) {
      const __m512d cut = _mm512_i32gather_pd(at, c.cuts + i, 8);
      code = _mm256_mask_add_epi32(code, _mm512_cmp_pd_mask(cut, v, _CMP_LT_OQ), code, one);
    }
    if constexpr (kCategory) {
      const __m512d kept = _mm512_i32gather_pd(code, c.cuts, 8);
      code = _mm256_mask_mov_epi32(nan_code, _mm512_cmp_pd_mask(kept, v, _CMP_EQ_OQ), code);
    } else {
      code = _mm256_add_epi32(code, offset);
      code = _mm256_mask_mov_epi32(code, _mm512_cmp_pd_mask(v, v, _CMP_UNORD_Q), nan_code);
    }
    const uint64_t bytes = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm256_cvtepi32_epi8(code)));
    std::memcpy(c.out + k, &bytes, 8);
  }
  code_position(c, src, width, k, k1);
}
#pragma GCC diagnostic pop

using VectorCoder = void (*)(const Bucketed&, const double*, uint64_t, uint64_t, uint64_t);

VectorCoder vector_coder(uint32_t probes, bool category) {
  switch (probes) {
    case 1:
      return category ? code_position_avx512<1, true> : code_position_avx512<1, false>;
    case 2:
      return category ? code_position_avx512<2, true> : code_position_avx512<2, false>;
    default:
      return category ? code_position_avx512<kHeapProbes, true>
                      : code_position_avx512<kHeapProbes, false>;
  }
}

}  // namespace

void fill_heap_block(const HeapColumns& hc, const ThresholdColumns& cols, const double* rows,
                     uint64_t width, uint64_t r0, uint64_t r1, uint64_t stride, uint8_t* out) {
  struct Searched {
    const double* cuts;
    size_t search;
    uint32_t column;
    uint8_t* out;
    uint8_t nan_code;
    uint8_t offset;
    bool category;
  };
  const size_t n_pos = hc.column.size();
  std::vector<Bucketed> bucketed;
  std::vector<Searched> searched;
  for (size_t c = 0; c < n_pos; ++c) {
    if (hc.plus_one_of[c] >= 0) continue;
    const HeapCoder& h = hc.coders[c];
    const auto column = cols.columns[hc.column[c]];
    uint8_t* dst = out + c * stride;
    if (h.probes != 0) {
      bucketed.push_back({h.lo, h.scale, h.top, h.base.data(), hc.cuts[c].data(), h.probes, column,
                          dst, h.nan_code, h.offset, h.category});
    } else {
      searched.push_back({hc.cuts[c].data(), h.search, column, dst, h.nan_code, h.offset, h.category});
    }
  }
  const uint64_t n = r1 - r0;
  // heap_walk_available() implies the coder's AVX-512 F, BW and VL. Row
  // offsets within 8 rows must fit the gathers' 32-bit indexes.
  const bool vector = heap_walk_available() && width < (uint64_t{1} << 27);
  std::vector<VectorCoder> coders;
  for (const Bucketed& c : bucketed) coders.push_back(vector ? vector_coder(c.probes, c.category) : nullptr);
  // A column at a time over a few rows: its tables stay in the first-level
  // cache, and so do the rows' values across columns.
  constexpr uint64_t kRows = 64;
  const double* src = rows + r0 * width;
  for (uint64_t k0 = 0; k0 < n; k0 += kRows) {
    const uint64_t k1 = std::min(n, k0 + kRows);
    // The next rows' values, read a column at a time below, are fetched
    // ahead: strided reads alone leave the memory idle. The fetches are
    // spread over the positions, so that they overlap the coding.
    const auto* ahead = reinterpret_cast<const char*>(src + k1 * width);
    const auto* ahead_end = reinterpret_cast<const char*>(src + std::min(n, k1 + kRows) * width);
    const auto lines = static_cast<size_t>(ahead_end > ahead ? (ahead_end - ahead + 63) / 64 : 0);
    const size_t per_position = lines / std::max<size_t>(bucketed.size(), 1) + 1;
    for (size_t b = 0; b < bucketed.size(); ++b) {
      for (size_t i = 0; i < per_position && ahead < ahead_end; ++i, ahead += 64) {
        __builtin_prefetch(ahead);
      }
      if (vector) {
        coders[b](bucketed[b], src, width, k0, k1);
      } else {
        code_position(bucketed[b], src, width, k0, k1);
      }
    }
    for (; ahead < ahead_end; ahead += 64) __builtin_prefetch(ahead);
    for (const Searched& c : searched) {
      for (uint64_t k = k0; k < k1; ++k) {
        const double v = src[k * width + c.column];
        c.out[k] = code_byte(c, byte_code_of(c.cuts, c.search, v), v);
      }
    }
  }
  // NaN-left positions: their sources plus one, 16 rows a step (the stride
  // is a multiple of 16).
  const __m128i one = _mm_set1_epi8(1);
  for (size_t c = 0; c < n_pos; ++c) {
    if (hc.plus_one_of[c] < 0) continue;
    const uint8_t* from = out + static_cast<size_t>(hc.plus_one_of[c]) * stride;
    uint8_t* to = out + c * stride;
    for (uint64_t k = 0; k < n; k += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + k));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k), _mm_add_epi8(v, one));
    }
  }
}

}  // namespace vellox
