// The heap walk over block rows (see heap_walk.h): the scalar reference and
// the AVX-512 walk, which gives the same bits.
#include <immintrin.h>

#include <algorithm>
#include <atomic>

#include "tree/walk/heap_walk.h"

namespace vellox {

namespace {

std::atomic<bool> g_heap_enabled{true};

bool cpu_has_heap_walk() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vl") &&
                          __builtin_cpu_supports("avx512vbmi");
  return yes;
}

// Leaf index (breadth-first in the last level) from the 63 "goes right" bits.
inline uint32_t leaf_of_bits(uint64_t right) {
  uint32_t h = 0;
  for (uint32_t l = 0; l < kHeapDepth; ++l) h = 2 * h + 1 + static_cast<uint32_t>((right >> h) & 1u);
  return h - static_cast<uint32_t>(kHeapNodes);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define VELLOX_HEAP_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi")))

// Rows of one pass: kGroups groups of kHeapRowGroup, so that a level's bits
// of every row of the pass fill one 256-bit vector.
constexpr size_t kGroups = 4;
using Decisions = uint64_t[64][kGroups];

// The "goes right" bits of every node to decide for kG groups of rows from
// `codes` (the pass's first row): numeric nodes by one byte compare, category
// nodes by one table lookup; padding nodes decide nothing that matters and
// are cleared.
template <size_t kG, bool kCategories>
VELLOX_HEAP_TARGET inline void decide(const HeapTree& t, const HeapTable* tables,
                                      const uint8_t* codes, uint64_t stride, Decisions& m) {
  size_t i = 0;
  for (; i < t.n_numeric; ++i) {
    const uint8_t* col = codes + t.position[i] * stride;
    const __m512i key = _mm512_set1_epi32(static_cast<int>(t.key[i]));
    uint64_t* out = m[t.node[i]];
#pragma GCC unroll 4
    for (size_t g = 0; g < kG; ++g) {
      const __m512i c = _mm512_loadu_si512(col + g * kHeapRowGroup);
      _store_mask64(reinterpret_cast<__mmask64*>(out + g), _mm512_cmplt_epu8_mask(key, c));
    }
  }
  if constexpr (kCategories) {
    const HeapTable* table = tables + t.first_table;
    for (const size_t end = i + t.n_category; i < end; ++i, ++table) {
      const uint8_t* col = codes + t.position[i] * stride;
      const __m512i lo = _mm512_load_si512(table->right);
      const __m512i hi = _mm512_load_si512(table->right + 64);
      uint64_t* out = m[t.node[i]];
#pragma GCC unroll 4
      for (size_t g = 0; g < kG; ++g) {
        const __m512i c = _mm512_loadu_si512(col + g * kHeapRowGroup);
        _store_mask64(reinterpret_cast<__mmask64*>(out + g),
                      _mm512_movepi8_mask(_mm512_permutex2var_epi8(lo, c, hi)));
      }
    }
  }
  for (const size_t end = i + t.n_padding; i < end; ++i) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(m[t.node[i]]), _mm256_setzero_si256());
  }
}

VELLOX_HEAP_TARGET inline __m256i decisions_at(const Decisions& m, size_t b) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(m[b]));
}

// s ? if1 : if0, bit by bit.
VELLOX_HEAP_TARGET inline __m256i pick(__m256i s, __m256i if0, __m256i if1) {
  return _mm256_ternarylogic_epi64(s, if0, if1, 0xAC);
}

// The six path bits of every row of the pass, level by level: the level-l
// bit is the decision of the level-l node that the earlier bits select,
// picked by selects on the earlier bits from the last one back.
VELLOX_HEAP_TARGET inline void path_bits(const Decisions& m, uint64_t (&path)[kHeapDepth][kGroups]) {
  __m256i d[kHeapDepth];
  d[0] = decisions_at(m, 0);
#pragma GCC unroll 8
  for (uint32_t l = 1; l < kHeapDepth; ++l) {
    __m256i v[32];
    uint32_t count = 1u << l;
#pragma GCC unroll 32
    for (uint32_t i = 0; i < count; ++i) v[i] = decisions_at(m, count - 1 + i);
#pragma GCC unroll 8
    for (uint32_t j = l; j-- > 0;) {
      count /= 2;
#pragma GCC unroll 16
      for (uint32_t i = 0; i < count; ++i) v[i] = pick(d[j], v[2 * i], v[2 * i + 1]);
    }
    d[l] = v[0];
  }
#pragma GCC unroll 8
  for (uint32_t l = 0; l < kHeapDepth; ++l) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(path[l]), d[l]);
  }
}

// Leaf values of `count` rows (at most kHeapRowGroup) of group g added into
// acc, each lane rounded as the scalar expression.
VELLOX_HEAP_TARGET inline void add_group(const HeapTree& t, const uint64_t (&path)[kHeapDepth][kGroups],
                                         size_t g, size_t count, __m512d m, double mult,
                                         double* acc, size_t acc_stride) {
  __m512i leaf = _mm512_setzero_si512();
#pragma GCC unroll 8
  for (uint32_t l = 0; l < kHeapDepth; ++l) {
    leaf = _mm512_mask_add_epi8(leaf, _cvtu64_mask64(path[l][g]), leaf,
                                _mm512_set1_epi8(static_cast<char>(32 >> l)));
  }
  alignas(64) uint8_t index[kHeapRowGroup];
  _mm512_store_si512(index, leaf);
  for (size_t j = 0; j < count; j += 8) {
    const __mmask8 valid = count - j >= 8 ? __mmask8{0xFF} : static_cast<__mmask8>((1u << (count - j)) - 1);
    const __m512i at = _mm512_cvtepu8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(index + j)));
    const __m512d v = _mm512_mask_i64gather_pd(_mm512_setzero_pd(), valid, at, t.leaf, 8);
    if (acc_stride == 1) {
      double* a = acc + j;
      _mm512_mask_storeu_pd(a, valid, _mm512_add_pd(_mm512_maskz_loadu_pd(valid, a), _mm512_mul_pd(v, m)));
    } else {
      alignas(64) double vals[8];
      _mm512_store_pd(vals, v);
      for (size_t k = 0; k < 8 && j + k < count; ++k) {
        double& x = acc[(j + k) * acc_stride];
        x = x + vals[k] * mult;
      }
    }
  }
}

template <bool kCategories>
VELLOX_HEAP_TARGET void heap_add_rows_avx512(const HeapTree& t, const HeapTable* tables,
                                             const uint8_t* codes, uint64_t stride, size_t n,
                                             double mult, double* acc, size_t acc_stride) {
  alignas(64) Decisions m;
  alignas(64) uint64_t path[kHeapDepth][kGroups];
  const __m512d mv = _mm512_set1_pd(mult);
  constexpr size_t kPass = kGroups * kHeapRowGroup;
  for (size_t p0 = 0; p0 < n; p0 += kPass) {
    const size_t rows = std::min(kPass, n - p0);
    const size_t groups = (rows + kHeapRowGroup - 1) / kHeapRowGroup;
    // A short pass leaves some groups' bits unset; they are selected on
    // and then ignored.
    if (groups < kGroups) std::fill(&m[0][0], &m[0][0] + 64 * kGroups, uint64_t{0});
    switch (groups) {
      case 4: decide<4, kCategories>(t, tables, codes + p0, stride, m); break;
      case 3: decide<3, kCategories>(t, tables, codes + p0, stride, m); break;
      case 2: decide<2, kCategories>(t, tables, codes + p0, stride, m); break;
      default: decide<1, kCategories>(t, tables, codes + p0, stride, m); break;
    }
    path_bits(m, path);
    for (size_t g = 0; g < groups; ++g) {
      const size_t first = g * kHeapRowGroup;
      add_group(t, path, g, std::min(kHeapRowGroup, rows - first), mv, mult,
                acc + (p0 + first) * acc_stride, acc_stride);
    }
  }
}

#undef VELLOX_HEAP_TARGET
#pragma GCC diagnostic pop

}  // namespace

bool heap_walk_available() { return cpu_has_heap_walk() && g_heap_enabled.load(std::memory_order_relaxed); }

void set_heap_walk_enabled(bool enabled) { g_heap_enabled.store(enabled, std::memory_order_relaxed); }

namespace {

// The "goes right" bits of block row k's nodes (padding left).
uint64_t right_bits(const HeapTree& t, const HeapTable* tables, const uint8_t* codes,
                    uint64_t stride, size_t k) {
  uint64_t right = 0;
  size_t i = 0;
  for (; i < t.n_numeric; ++i) {
    const bool above = codes[t.position[i] * stride + k] > (t.key[i] & 0xFFu);
    right |= static_cast<uint64_t>(above) << t.node[i];
  }
  for (size_t c = 0; c < t.n_category; ++c, ++i) {
    const uint8_t code = codes[t.position[i] * stride + k] & 127u;
    right |= static_cast<uint64_t>(tables[t.first_table + c].right[code] >> 7) << t.node[i];
  }
  return right;
}

}  // namespace

double heap_leaf_value(const HeapTree& t, const HeapTable* tables, const uint8_t* codes,
                       uint64_t stride, size_t k) {
  return t.leaf[leaf_of_bits(right_bits(t, tables, codes, stride, k))];
}

void heap_leaves(const HeapTree& t, const HeapTable* tables, const uint8_t* codes,
                 uint64_t stride, size_t n, uint8_t* leaf) {
  for (size_t k = 0; k < n; ++k) {
    leaf[k] = static_cast<uint8_t>(leaf_of_bits(right_bits(t, tables, codes, stride, k)));
  }
}

void heap_add_rows(const HeapTree& t, const HeapTable* tables, const uint8_t* codes,
                   uint64_t stride, size_t n, double mult, double* acc, size_t acc_stride) {
  if (heap_walk_available()) {
    if (t.n_category != 0) {
      heap_add_rows_avx512<true>(t, tables, codes, stride, n, mult, acc, acc_stride);
    } else {
      heap_add_rows_avx512<false>(t, tables, codes, stride, n, mult, acc, acc_stride);
    }
    return;
  }
  for (size_t k = 0; k < n; ++k) {
    double& a = acc[k * acc_stride];
    a = a + heap_leaf_value(t, tables, codes, stride, k) * mult;
  }
}

}  // namespace vellox
