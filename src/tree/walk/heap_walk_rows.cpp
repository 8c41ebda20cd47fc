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

// Rows of one pass: up to kGroups groups of kHeapRowGroup, so that a
// level's bits of every row of the pass fill one 512-bit vector.
constexpr size_t kGroups = 8;
using Decisions = uint64_t[64][kGroups];
using PathBits = uint64_t[kHeapDepth][kGroups];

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
#pragma GCC unroll 8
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
#pragma GCC unroll 8
      for (size_t g = 0; g < kG; ++g) {
        const __m512i c = _mm512_loadu_si512(col + g * kHeapRowGroup);
        _store_mask64(reinterpret_cast<__mmask64*>(out + g),
                      _mm512_movepi8_mask(_mm512_permutex2var_epi8(lo, c, hi)));
      }
    }
  }
  for (const size_t end = i + t.n_padding; i < end; ++i) {
    _mm512_store_si512(m[t.node[i]], _mm512_setzero_si512());
  }
}

// The node decisions of all groups of a pass as one vector, 4 or 8 groups.
VELLOX_HEAP_TARGET inline void load_bits(const uint64_t* p, __m512i& v) { v = _mm512_load_si512(p); }
VELLOX_HEAP_TARGET inline void load_bits(const uint64_t* p, __m256i& v) {
  v = _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}
VELLOX_HEAP_TARGET inline void store_bits(uint64_t* p, __m512i v) { _mm512_store_si512(p, v); }
VELLOX_HEAP_TARGET inline void store_bits(uint64_t* p, __m256i v) {
  _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
}
// s ? if1 : if0, bit by bit.
VELLOX_HEAP_TARGET inline __m512i pick(__m512i s, __m512i if0, __m512i if1) {
  return _mm512_ternarylogic_epi64(s, if0, if1, 0xAC);
}
VELLOX_HEAP_TARGET inline __m256i pick(__m256i s, __m256i if0, __m256i if1) {
  return _mm256_ternarylogic_epi64(s, if0, if1, 0xAC);
}

// The six path bits of every row of the pass, level by level: the level-l
// bit is the decision of the level-l node that the earlier bits select,
// picked by selects on the earlier bits from the last one back.
template <class V>
VELLOX_HEAP_TARGET inline void path_bits(const Decisions& m, PathBits& path) {
  V d[kHeapDepth];
  load_bits(m[0], d[0]);
#pragma GCC unroll 8
  for (uint32_t l = 1; l < kHeapDepth; ++l) {
    V v[32];
    uint32_t count = 1u << l;
#pragma GCC unroll 32
    for (uint32_t i = 0; i < count; ++i) load_bits(m[count - 1 + i], v[i]);
#pragma GCC unroll 8
    for (uint32_t s = 1; s <= l; ++s) {
      count /= 2;
#pragma GCC unroll 16
      for (uint32_t i = 0; i < count; ++i) v[i] = pick(d[l - s], v[2 * i], v[2 * i + 1]);
    }
    d[l] = v[0];
  }
#pragma GCC unroll 8
  for (uint32_t l = 0; l < kHeapDepth; ++l) store_bits(path[l], d[l]);
}

// The leaf indexes of group g's rows from their path bits.
VELLOX_HEAP_TARGET inline __m512i leaf_indexes(const PathBits& path, size_t g) {
  __m512i leaf = _mm512_setzero_si512();
#pragma GCC unroll 8
  for (uint32_t l = 0; l < kHeapDepth; ++l) {
    leaf = _mm512_mask_add_epi8(leaf, _cvtu64_mask64(path[l][g]), leaf,
                                _mm512_set1_epi8(static_cast<char>(32 >> l)));
  }
  return leaf;
}

// What a pass does with the leaves of `count` rows (at most kHeapRowGroup)
// of group g, the pass's rows first .. first + count - 1.
//
// Adds: acc[k * acc_stride] += the leaf value times the multiplier (`scaled`,
// each product rounded as the scalar one), each sum rounded as the scalar
// expression.
struct AddLeafValues {
  const double* scaled;
  double* acc;
  size_t acc_stride;

  VELLOX_HEAP_TARGET void operator()(const PathBits& path, size_t g, size_t first, size_t count) const {
    alignas(64) uint8_t index[kHeapRowGroup];
    _mm512_store_si512(index, leaf_indexes(path, g));
    double* a = acc + first * acc_stride;
    if (acc_stride != 1) {
      for (size_t k = 0; k < count; ++k) {
        double& x = a[k * acc_stride];
        x = x + scaled[index[k]];
      }
      return;
    }
    size_t j = 0;
    for (; j + 8 <= count; j += 8) {
      const __m512i at = _mm512_cvtepu8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(index + j)));
      const __m512d v = _mm512_i64gather_pd(at, scaled, 8);
      _mm512_storeu_pd(a + j, _mm512_add_pd(_mm512_loadu_pd(a + j), v));
    }
    if (j < count) {
      const auto valid = static_cast<__mmask8>((1u << (count - j)) - 1);
      const __m512i at = _mm512_cvtepu8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(index + j)));
      const __m512d v = _mm512_mask_i64gather_pd(_mm512_setzero_pd(), valid, at, scaled, 8);
      _mm512_mask_storeu_pd(a + j, valid, _mm512_add_pd(_mm512_maskz_loadu_pd(valid, a + j), v));
    }
  }
};

// Stores: leaf[k] = the leaf index.
struct StoreLeaves {
  uint8_t* leaf;

  VELLOX_HEAP_TARGET void operator()(const PathBits& path, size_t g, size_t first, size_t count) const {
    const __mmask64 keep = count == kHeapRowGroup ? ~__mmask64{0} : (__mmask64{1} << count) - 1;
    _mm512_mask_storeu_epi8(leaf + first, keep, leaf_indexes(path, g));
  }
};

template <size_t kG, bool kCategories, class Sink>
VELLOX_HEAP_TARGET void walk_pass(const HeapTree& t, const HeapTable* tables, const uint8_t* codes,
                                  uint64_t stride, size_t p0, size_t rows, const Sink& sink,
                                  Decisions& m, PathBits& path) {
  decide<kG, kCategories>(t, tables, codes + p0, stride, m);
  if constexpr (kG <= 4) {
    path_bits<__m256i>(m, path);
  } else {
    path_bits<__m512i>(m, path);
  }
  for (size_t g = 0; g < kG; ++g) {
    const size_t first = g * kHeapRowGroup;
    sink(path, g, p0 + first, std::min(kHeapRowGroup, rows - first));
  }
}

// Every pass over block rows 0 .. n - 1, each group's leaves to `sink`.
template <bool kCategories, class Sink>
VELLOX_HEAP_TARGET void walk_rows(const HeapTree& t, const HeapTable* tables, const uint8_t* codes,
                                  uint64_t stride, size_t n, const Sink& sink) {
  alignas(64) Decisions m;
  alignas(64) PathBits path;
  constexpr size_t kPass = kGroups * kHeapRowGroup;
  for (size_t p0 = 0; p0 < n; p0 += kPass) {
    const size_t rows = std::min(kPass, n - p0);
    const size_t groups = (rows + kHeapRowGroup - 1) / kHeapRowGroup;
    // A short pass leaves some lanes of the path vectors unset; they are
    // selected on and then ignored.
    if (groups != 4 && groups != kGroups) std::fill(&m[0][0], &m[0][0] + 64 * kGroups, uint64_t{0});
    switch (groups) {
#define VELLOX_HEAP_PASS(G) \
  case G: walk_pass<G, kCategories>(t, tables, codes, stride, p0, rows, sink, m, path); break;
      VELLOX_HEAP_PASS(8)
      VELLOX_HEAP_PASS(7)
      VELLOX_HEAP_PASS(6)
      VELLOX_HEAP_PASS(5)
      VELLOX_HEAP_PASS(4)
      VELLOX_HEAP_PASS(3)
      VELLOX_HEAP_PASS(2)
      default:
        walk_pass<1, kCategories>(t, tables, codes, stride, p0, rows, sink, m, path);
        break;
#undef VELLOX_HEAP_PASS
    }
  }
}

template <bool kCategories>
VELLOX_HEAP_TARGET void heap_add_rows_avx512(const HeapTree& t, const HeapTable* tables,
                                             const uint8_t* codes, uint64_t stride, size_t n,
                                             double mult, double* acc, size_t acc_stride) {
  // The products leaf * mult, the same for every row that reaches the leaf.
  alignas(64) double scaled[kHeapLeaves];
  const __m512d mv = _mm512_set1_pd(mult);
  for (size_t k = 0; k < kHeapLeaves; k += 8) {
    _mm512_store_pd(scaled + k, _mm512_mul_pd(_mm512_load_pd(t.leaf + k), mv));
  }
  walk_rows<kCategories>(t, tables, codes, stride, n, AddLeafValues{scaled, acc, acc_stride});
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
  if (heap_walk_available()) {
    if (t.n_category != 0) {
      walk_rows<true>(t, tables, codes, stride, n, StoreLeaves{leaf});
    } else {
      walk_rows<false>(t, tables, codes, stride, n, StoreLeaves{leaf});
    }
    return;
  }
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
