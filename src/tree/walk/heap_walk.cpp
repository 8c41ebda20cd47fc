#include "tree/walk/heap_walk.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>

#include "util/parallel.h"

namespace vellox {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr uint32_t kNoPosition = std::numeric_limits<uint32_t>::max();

bool is_leaf_at(const ThresholdTree& t, size_t i) { return t.nodes[i].left == i; }

// Path of a three-level subtree from its 7 "goes right" bits (breadth-first):
// the breadth-first offset of the node of its fourth level that it reaches.
constexpr std::array<uint8_t, 128> make_paths() {
  std::array<uint8_t, 128> out{};
  for (uint32_t m = 0; m < 128; ++m) {
    uint32_t i = 0;
    for (int s = 0; s < 3; ++s) i = 2 * i + 1 + ((m >> i) & 1u);
    out[m] = static_cast<uint8_t>(i - 7);
  }
  return out;
}
constexpr std::array<uint8_t, 128> kPaths = make_paths();

// Table bit of breadth-first node h of the complete tree (see the header).
uint32_t heap_bit(uint32_t h) {
  uint32_t level = 0;
  while ((2u << level) - 1 <= h) ++level;
  if (level < 3) return h;
  const uint32_t offset = h - ((1u << level) - 1);
  const uint32_t below = level - 3;
  const uint32_t p = offset >> below;
  const uint32_t local = (1u << below) - 1 + (offset & ((1u << below) - 1));
  return 7 + 7 * p + local;
}

// The heap copy of t, or false when some split cannot be expressed.
bool compile_heap_tree(const ThresholdTree& t, uint64_t u, const std::vector<uint32_t>& position_of,
                       const HeapColumns& cols, HeapTree& out) {
  out = HeapTree{};
  if (t.empty() || t.depth > kHeapDepth) return false;
  struct Item {
    uint32_t node;
    uint32_t heap;
    uint32_t level;
  };
  std::vector<Item> todo{{0, 0, 0}};
  while (!todo.empty()) {
    const Item it = todo.back();
    todo.pop_back();
    if (it.node >= t.nodes.size()) return false;
    const uint32_t offset = it.heap - ((1u << it.level) - 1);
    if (is_leaf_at(t, it.node)) {
      // Nodes below a shallow leaf keep span 0 (always left); every leaf of
      // its subtree takes its value.
      const uint32_t below = kHeapDepth - it.level;
      for (uint32_t k = offset << below; k < (offset + 1) << below; ++k) {
        out.leaf[k] = t.values[it.node];
      }
      continue;
    }
    if (it.level >= kHeapDepth) return false;
    const ThresholdNode& nd = t.nodes[it.node];
    const bool nan_left = nd.slot >= u;
    if (nd.slot >= position_of.size() || position_of[nd.slot] == kNoPosition) return false;
    const uint32_t bit = heap_bit(it.heap);
    todo.push_back({nd.left, 2 * it.heap + 1, it.level + 1});
    todo.push_back({nd.left + 1, 2 * it.heap + 2, it.level + 1});
    const uint32_t pos = position_of[nd.slot];
    const bool shared_nan = cols.coders[pos].shared_nan;
    out.position[bit] = static_cast<uint8_t>(pos);
    if (nd.threshold == kInf) {
      if (shared_nan) return false;
      // Every present value goes left: right only NaN on its right side.
      out.low[bit] = kHeapNanCode;
      out.span[bit] = nan_left ? 0 : 1;
      continue;
    }
    const std::vector<double>& c = cols.cuts[pos];
    const auto found = std::lower_bound(c.begin(), c.end(), nd.threshold);
    if (found == c.end() || !(*found == nd.threshold)) return false;
    const auto cut = static_cast<uint32_t>(found - c.begin());
    if (cut >= kHeapMaxCuts) return false;
    out.low[bit] = static_cast<uint8_t>(cut + 1);
    // A shared NaN code already sits on the node's side of every cut.
    out.span[bit] = static_cast<uint8_t>((nan_left && !shared_nan ? 254u : 255u) - cut);
  }
  return true;
}

// Distinct finite thresholds per threshold column over the internal nodes
// of the flagged copies, ascending (+inf needs no code: it sends every
// present value left).
std::vector<std::vector<double>> distinct_cuts(std::span<const ThresholdTree> copies, uint64_t u,
                                               const std::vector<uint8_t>& take) {
  std::vector<std::vector<double>> cuts(u);
  for (size_t i = 0; i < copies.size(); ++i) {
    if (!take[i]) continue;
    const ThresholdTree& t = copies[i];
    for (size_t n = 0; n < t.nodes.size(); ++n) {
      if (!is_leaf_at(t, n) && t.nodes[n].threshold != kInf) {
        cuts[t.nodes[n].slot % u].push_back(t.nodes[n].threshold);
      }
    }
  }
  parallel_for_each(u, [&](size_t j) {
    std::vector<double>& c = cuts[j];
    std::sort(c.begin(), c.end());
    // == merges -0.0 and +0.0, which every comparison treats as equal.
    c.erase(std::unique(c.begin(), c.end(), [](double a, double b) { return a == b; }), c.end());
  });
  return cuts;
}

// Buckets over the finite cuts' span, with the probes their fullest bucket
// needs; the probes are 0 (binary search) when some bucket holds more than
// kHeapProbes cuts.
HeapCoder bucketed_coder(const std::vector<double>& cuts, size_t search, double lo, double hi,
                         size_t buckets) {
  HeapCoder h;
  h.search = search;
  const double scale = static_cast<double>(buckets) / (hi - lo);
  if (!std::isfinite(scale) || !(scale > 0.0)) return h;
  std::vector<uint32_t> count(buckets, 0);
  const double top = static_cast<double>(buckets - 1);
  for (const double c : cuts) ++count[heap_bucket(c, lo, scale, top)];
  const uint32_t fullest = *std::max_element(count.begin(), count.end());
  if (fullest > kHeapProbes) return h;
  h.lo = lo;
  h.scale = scale;
  h.top = top;
  h.base.resize(buckets + 3);  // the vector coder reads 4 bytes from any bucket
  uint32_t below = 0;
  for (size_t b = 0; b < buckets; ++b) {
    h.base[b] = static_cast<uint8_t>(below);
    below += count[b];
  }
  h.probes = std::max<uint32_t>(fullest, kHeapMinProbes);
  return h;
}

// Buckets over the finite cuts' span, finer while that saves a probe per
// value (the gathers are most of the coding); a column whose cuts crowd into
// one bucket keeps the binary search.
HeapCoder coder_of(const std::vector<double>& cuts) {
  size_t search = 1;
  while (search < cuts.size()) search *= 2;
  double lo = kInf;
  double hi = -kInf;
  for (const double c : cuts) {
    if (std::isfinite(c)) {
      lo = std::min(lo, c);
      hi = std::max(hi, c);
    }
  }
  if (!(lo < hi)) {
    HeapCoder h;
    h.search = search;
    return h;
  }
  const size_t first = std::min<size_t>(1024, std::max<size_t>(16, 4 * search));
  HeapCoder h = bucketed_coder(cuts, search, lo, hi, first);
  for (size_t buckets = 2 * first; h.probes > kHeapMinProbes && buckets <= kHeapMaxBuckets;
       buckets *= 2) {
    HeapCoder finer = bucketed_coder(cuts, search, lo, hi, buckets);
    if (finer.probes != 0 && (h.probes == 0 || finer.probes < h.probes)) h = std::move(finer);
  }
  return h;
}

// A bucketed column position as the coders read it.
struct Bucketed {
  double lo;
  double scale;
  double top;
  const uint8_t* base;
  const double* cuts;
  uint32_t probes;
  uint32_t column;
  uint32_t position;
  uint8_t nan_code;
};

// Codes of block rows [k0, k1) at one bucketed position, from the block's
// first row `src`; the vector coder below gives the same bytes.
inline void code_position(const Bucketed& c, const double* src, uint64_t width, uint64_t k0,
                          uint64_t k1, uint8_t* out, uint64_t row_bytes) {
  for (uint64_t k = k0; k < k1; ++k) {
    const double v = src[k * width + c.column];
    const double* first = c.cuts + c.base[heap_bucket(v, c.lo, c.scale, c.top)];
    uint32_t code = static_cast<uint32_t>(first - c.cuts);
    for (uint32_t i = 0; i < c.probes; ++i) code += first[i] < v ? 1u : 0u;
    out[k * row_bytes + c.position] = v != v ? c.nan_code : static_cast<uint8_t>(code);
  }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// 8 rows at a time by gathers: the bucket by the same operations as
// heap_bucket (vmaxpd returns its second operand, 0, for NaN, like the
// scalar select), its base, and the kProbes cuts from there.
template <uint32_t kProbes>
__attribute__((target("avx512f,avx512bw,avx512vl"))) void code_position_avx512(
    const Bucketed& c, const double* src, uint64_t width, uint64_t k0, uint64_t k1, uint8_t* out,
    uint64_t row_bytes) {
  const __m256i rows8 = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                           _mm256_set1_epi32(static_cast<int>(width)));
  const __m512d lo = _mm512_set1_pd(c.lo);
  const __m512d scale = _mm512_set1_pd(c.scale);
  const __m512d top = _mm512_set1_pd(c.top);
  const __m512d zero = _mm512_setzero_pd();
  const __m256i byte = _mm256_set1_epi32(0xFF);
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i nan_code = _mm256_set1_epi32(c.nan_code);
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
    code = _mm256_mask_mov_epi32(code, _mm512_cmp_pd_mask(v, v, _CMP_UNORD_Q), nan_code);
    uint64_t bytes = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm256_cvtepi32_epi8(code)));
    for (uint64_t j = 0; j < 8; ++j, bytes >>= 8) {
      out[(k + j) * row_bytes + c.position] = static_cast<uint8_t>(bytes);
    }
  }
  code_position(c, src, width, k, k1, out, row_bytes);
}
#pragma GCC diagnostic pop

bool cpu_has_avx512_coder() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vl");
  return yes;
}

std::atomic<bool> g_heap_enabled{true};

bool cpu_has_heap_walk() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vbmi");
  return yes;
}

// The walk of heap_add_rows; kTwo: rows of 128 bytes (two-register permute).
// First the "goes right" masks of a piece of rows (one permute and one
// compare per row), then the leaves of 8 rows at a time: the subtree paths
// by byte permutes of the path table on each mask's low byte, the leaf
// values by one gather, the sums by vector multiply and add (each lane
// rounded as the scalar expression).
// GCC 12's unmasked AVX-512 intrinsics start from an undefined vector that
// its own headers then report as maybe uninitialised; the kernel reads none.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <bool kTwo>
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void heap_add_rows_vbmi(
    const HeapTree& t, const uint8_t* codes, size_t n, double mult, double* acc, size_t stride) {
  constexpr size_t kPiece = 256;
  constexpr size_t kRowBytes = kTwo ? 128 : 64;
  alignas(64) uint64_t masks[kPiece];
  const __m512i position = _mm512_load_si512(t.position);
  const __m512i low = _mm512_load_si512(t.low);
  const __m512i span = _mm512_load_si512(t.span);
  const __m512i paths_lo = _mm512_loadu_si512(kPaths.data());
  const __m512i paths_hi = _mm512_loadu_si512(kPaths.data() + 64);
  // Only each lane's low byte is kept from the table lookups.
  constexpr __mmask64 kLowBytes = 0x0101010101010101ull;
  const __m512i seven = _mm512_set1_epi64(7);
  const __m512d m = _mm512_set1_pd(mult);
  for (size_t p0 = 0; p0 < n; p0 += kPiece) {
    const size_t pn = std::min(kPiece, n - p0);
    const uint8_t* rows = codes + p0 * kRowBytes;
    for (size_t k = 0; k < pn; ++k) {
      const uint8_t* row = rows + k * kRowBytes;
      __m512i g;
      if constexpr (kTwo) {
        g = _mm512_permutex2var_epi8(_mm512_loadu_si512(row), position,
                                     _mm512_loadu_si512(row + 64));
      } else {
        g = _mm512_permutexvar_epi8(position, _mm512_loadu_si512(row));
      }
      masks[k] = _mm512_cmplt_epu8_mask(_mm512_sub_epi8(g, low), span);
    }
    double* a = acc + p0 * stride;
    size_t k = 0;
    for (; k + 8 <= pn; k += 8) {
      // Only each lane's low byte indexes the table (its low 7 bits).
      const __m512i mk = _mm512_load_si512(masks + k);
      const __m512i p = _mm512_maskz_permutex2var_epi8(kLowBytes, paths_lo, mk, paths_hi);
      const __m512i p8 = _mm512_slli_epi64(p, 3);
      const __m512i shift = _mm512_add_epi64(_mm512_sub_epi64(p8, p), seven);
      const __m512i below = _mm512_srlv_epi64(mk, shift);
      const __m512i q = _mm512_maskz_permutex2var_epi8(kLowBytes, paths_lo, below, paths_hi);
      const __m512d v = _mm512_i64gather_pd(_mm512_add_epi64(p8, q), t.leaf, 8);
      if (stride == 1) {
        _mm512_storeu_pd(a + k, _mm512_add_pd(_mm512_loadu_pd(a + k), _mm512_mul_pd(v, m)));
      } else {
        alignas(64) double vals[8];
        _mm512_store_pd(vals, v);
        for (size_t j = 0; j < 8; ++j) {
          double& x = a[(k + j) * stride];
          x = x + vals[j] * mult;
        }
      }
    }
    for (; k < pn; ++k) {
      const uint32_t p = kPaths[masks[k] & 127u];
      const uint32_t q = kPaths[(masks[k] >> (7 + 7 * p)) & 127u];
      double& x = a[k * stride];
      x = x + t.leaf[8 * p + q] * mult;
    }
  }
}
#pragma GCC diagnostic pop

}  // namespace

HeapSet heap_set_of(std::span<const ThresholdTree> copies, uint64_t n_columns,
                    const std::vector<uint8_t>& candidate) {
  HeapSet out;
  out.index.assign(copies.size(), -1);
  const uint64_t u = n_columns;
  if (u == 0) return out;
  std::vector<uint8_t> take(copies.size(), 0);
  for (size_t i = 0; i < copies.size(); ++i) {
    take[i] = i < candidate.size() && candidate[i] && !copies[i].empty() &&
              copies[i].depth <= kHeapDepth;
  }
  // Columns with too many cuts among the candidates rule out their trees;
  // then trees are taken in order while their positions fit a row. A full
  // column has a position per missing side its nodes use (key j or j + U).
  const std::vector<std::vector<double>> all = distinct_cuts(copies, u, take);
  std::vector<uint8_t> full(u, 0);
  for (uint64_t j = 0; j < u; ++j) full[j] = all[j].size() >= kHeapMaxCuts ? 1 : 0;
  std::vector<uint32_t> position_of(2 * u, kNoPosition);
  std::vector<uint32_t> keys;
  bool dropped = false;
  for (size_t i = 0; i < copies.size(); ++i) {
    if (!take[i]) continue;
    const ThresholdTree& t = copies[i];
    std::vector<uint32_t> fresh;
    for (size_t n = 0; n < t.nodes.size() && take[i]; ++n) {
      if (is_leaf_at(t, n)) continue;
      const uint64_t j = t.nodes[n].slot % u;
      if (all[j].size() > kHeapMaxCuts || (full[j] && t.nodes[n].threshold == kInf)) take[i] = 0;
      const auto key = static_cast<uint32_t>(full[j] ? t.nodes[n].slot : j);
      if (position_of[key] == kNoPosition &&
          std::find(fresh.begin(), fresh.end(), key) == fresh.end()) {
        fresh.push_back(key);
      }
    }
    if (!take[i] || keys.size() + fresh.size() > kHeapMaxPositions) {
      take[i] = 0;
      dropped = true;
      continue;
    }
    for (const uint32_t key : fresh) {
      position_of[key] = static_cast<uint32_t>(keys.size());
      keys.push_back(key);
    }
  }
  if (keys.empty()) return out;
  for (uint64_t j = 0; j < u; ++j) {
    if (!full[j] && position_of[j] != kNoPosition) position_of[j + u] = position_of[j];
  }
  // Cuts of the trees taken only, so that the codes stay few (those of the
  // candidates when every candidate was taken).
  std::vector<std::vector<double>> recut;
  if (dropped) recut = distinct_cuts(copies, u, take);
  const std::vector<std::vector<double>>& kept = dropped ? recut : all;
  out.cols.column.resize(keys.size());
  out.cols.cuts.resize(keys.size());
  out.cols.coders.resize(keys.size());
  parallel_for_each(keys.size(), [&](size_t p) {
    const uint32_t key = keys[p];
    const uint32_t j = static_cast<uint32_t>(key % u);
    std::vector<double> c = kept[j];
    HeapCoder coder = coder_of(c);
    c.resize(std::max(coder.search, c.size() + kHeapProbes), kInf);
    coder.shared_nan = full[j] != 0;
    coder.nan_code = full[j] && key >= u ? uint8_t{0} : kHeapNanCode;
    out.cols.column[p] = j;
    out.cols.cuts[p] = std::move(c);
    out.cols.coders[p] = std::move(coder);
  });
  out.cols.row_bytes = keys.size() <= 64 ? 64 : 128;
  // Compiled in parallel, then the ones that compiled moved up in tree order.
  std::vector<size_t> taken;
  for (size_t i = 0; i < copies.size(); ++i) {
    if (take[i]) taken.push_back(i);
  }
  out.trees.resize(taken.size());
  std::vector<uint8_t> good(taken.size(), 0);
  parallel_for_each(taken.size(), [&](size_t p) {
    good[p] = compile_heap_tree(copies[taken[p]], u, position_of, out.cols, out.trees[p]) ? 1 : 0;
  });
  size_t kept_trees = 0;
  for (size_t p = 0; p < taken.size(); ++p) {
    if (!good[p]) continue;
    if (kept_trees != p) out.trees[kept_trees] = out.trees[p];
    out.index[taken[p]] = static_cast<int32_t>(kept_trees++);
  }
  out.trees.resize(kept_trees);
  return out;
}

void fill_heap_block(const HeapColumns& hc, const ThresholdColumns& cols, const double* rows,
                     uint64_t width, uint64_t r0, uint64_t r1, uint8_t* out) {
  struct Searched {
    const double* cuts;
    size_t search;
    uint32_t column;
    uint32_t position;
    uint8_t nan_code;
  };
  const size_t n_pos = hc.column.size();
  std::vector<Bucketed> bucketed;
  std::vector<Searched> searched;
  for (size_t c = 0; c < n_pos; ++c) {
    const HeapCoder& h = hc.coders[c];
    const auto column = cols.columns[hc.column[c]];
    const auto position = static_cast<uint32_t>(c);
    if (h.probes != 0) {
      bucketed.push_back({h.lo, h.scale, h.top, h.base.data(), hc.cuts[c].data(), h.probes, column,
                          position, h.nan_code});
    } else {
      searched.push_back({hc.cuts[c].data(), h.search, column, position, h.nan_code});
    }
  }
  const uint64_t row_bytes = hc.row_bytes;
  const uint64_t n = r1 - r0;
  // Row offsets within 8 rows must fit the gathers' 32-bit indexes.
  const bool vector = heap_walk_available() && cpu_has_avx512_coder() && width < (uint64_t{1} << 27);
  for (uint64_t k = 0; k < n; ++k) {
    std::fill(out + k * row_bytes + n_pos, out + (k + 1) * row_bytes, uint8_t{0});
  }
  // A column at a time over a few rows: its tables stay in the first-level
  // cache, and so do the rows' values across columns.
  constexpr uint64_t kRows = 64;
  for (uint64_t k0 = 0; k0 < n; k0 += kRows) {
    const uint64_t k1 = std::min(n, k0 + kRows);
    const double* src = rows + r0 * width;
    // The next rows' values, read a column at a time below, are fetched
    // ahead: strided reads alone leave the memory idle.
    const auto* ahead = reinterpret_cast<const char*>(src + k1 * width);
    const auto* ahead_end = reinterpret_cast<const char*>(src + std::min(n, k1 + kRows) * width);
    for (; ahead < ahead_end; ahead += 64) __builtin_prefetch(ahead);
    for (const Bucketed& c : bucketed) {
      if (vector && c.probes == 1) {
        code_position_avx512<1>(c, src, width, k0, k1, out, row_bytes);
      } else if (vector && c.probes == 2) {
        code_position_avx512<2>(c, src, width, k0, k1, out, row_bytes);
      } else if (vector) {
        code_position_avx512<kHeapProbes>(c, src, width, k0, k1, out, row_bytes);
      } else {
        code_position(c, src, width, k0, k1, out, row_bytes);
      }
    }
    for (const Searched& c : searched) {
      for (uint64_t k = k0; k < k1; ++k) {
        const double v = src[k * width + c.column];
        const uint32_t code = byte_code_of(c.cuts, c.search, v);
        out[k * row_bytes + c.position] = v != v ? c.nan_code : static_cast<uint8_t>(code);
      }
    }
  }
}

bool heap_walk_available() { return cpu_has_heap_walk() && g_heap_enabled.load(std::memory_order_relaxed); }

void set_heap_walk_enabled(bool enabled) { g_heap_enabled.store(enabled, std::memory_order_relaxed); }

double heap_leaf_value(const HeapTree& t, const uint8_t* row) {
  uint64_t right = 0;
  for (size_t b = 0; b < kHeapNodes; ++b) {
    const auto shifted = static_cast<uint8_t>(row[t.position[b]] - t.low[b]);
    right |= static_cast<uint64_t>(shifted < t.span[b]) << b;
  }
  const uint32_t p = kPaths[right & 127u];
  const uint32_t q = kPaths[(right >> (7 + 7 * p)) & 127u];
  return t.leaf[8 * p + q];
}

void heap_add_rows(const HeapTree& t, const uint8_t* codes, uint64_t row_bytes, size_t n,
                   double mult, double* acc, size_t stride) {
  if (heap_walk_available()) {
    if (row_bytes == 64) {
      heap_add_rows_vbmi<false>(t, codes, n, mult, acc, stride);
    } else {
      heap_add_rows_vbmi<true>(t, codes, n, mult, acc, stride);
    }
    return;
  }
  for (size_t k = 0; k < n; ++k) {
    double& a = acc[k * stride];
    a = a + heap_leaf_value(t, codes + k * row_bytes) * mult;
  }
}

namespace {

// heap_add_rows_vbmi's leaf search, storing each row's leaf number 8p + q
// instead of adding its value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <bool kTwo>
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void heap_leaves_vbmi(
    const HeapTree& t, const uint8_t* codes, size_t n, uint8_t* leaf) {
  constexpr size_t kPiece = 256;
  constexpr size_t kRowBytes = kTwo ? 128 : 64;
  alignas(64) uint64_t masks[kPiece];
  const __m512i position = _mm512_load_si512(t.position);
  const __m512i low = _mm512_load_si512(t.low);
  const __m512i span = _mm512_load_si512(t.span);
  const __m512i paths_lo = _mm512_loadu_si512(kPaths.data());
  const __m512i paths_hi = _mm512_loadu_si512(kPaths.data() + 64);
  constexpr __mmask64 kLowBytes = 0x0101010101010101ull;
  const __m512i seven = _mm512_set1_epi64(7);
  for (size_t p0 = 0; p0 < n; p0 += kPiece) {
    const size_t pn = std::min(kPiece, n - p0);
    const uint8_t* rows = codes + p0 * kRowBytes;
    for (size_t k = 0; k < pn; ++k) {
      const uint8_t* row = rows + k * kRowBytes;
      __m512i g;
      if constexpr (kTwo) {
        g = _mm512_permutex2var_epi8(_mm512_loadu_si512(row), position,
                                     _mm512_loadu_si512(row + 64));
      } else {
        g = _mm512_permutexvar_epi8(position, _mm512_loadu_si512(row));
      }
      masks[k] = _mm512_cmplt_epu8_mask(_mm512_sub_epi8(g, low), span);
    }
    uint8_t* out = leaf + p0;
    size_t k = 0;
    for (; k + 8 <= pn; k += 8) {
      const __m512i mk = _mm512_load_si512(masks + k);
      const __m512i p = _mm512_maskz_permutex2var_epi8(kLowBytes, paths_lo, mk, paths_hi);
      const __m512i p8 = _mm512_slli_epi64(p, 3);
      const __m512i shift = _mm512_add_epi64(_mm512_sub_epi64(p8, p), seven);
      const __m512i below = _mm512_srlv_epi64(mk, shift);
      const __m512i q = _mm512_maskz_permutex2var_epi8(kLowBytes, paths_lo, below, paths_hi);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + k),
                       _mm512_cvtepi64_epi8(_mm512_add_epi64(p8, q)));
    }
    for (; k < pn; ++k) {
      const uint32_t p = kPaths[masks[k] & 127u];
      const uint32_t q = kPaths[(masks[k] >> (7 + 7 * p)) & 127u];
      out[k] = static_cast<uint8_t>(8 * p + q);
    }
  }
}
#pragma GCC diagnostic pop

uint8_t heap_leaf_number(const HeapTree& t, const uint8_t* row) {
  uint64_t right = 0;
  for (size_t b = 0; b < kHeapNodes; ++b) {
    const auto shifted = static_cast<uint8_t>(row[t.position[b]] - t.low[b]);
    right |= static_cast<uint64_t>(shifted < t.span[b]) << b;
  }
  const uint32_t p = kPaths[right & 127u];
  const uint32_t q = kPaths[(right >> (7 + 7 * p)) & 127u];
  return static_cast<uint8_t>(8 * p + q);
}

}  // namespace

void heap_leaves(const HeapTree& t, const uint8_t* codes, uint64_t row_bytes, size_t n,
                 uint8_t* leaf) {
  if (heap_walk_available()) {
    if (row_bytes == 64) {
      heap_leaves_vbmi<false>(t, codes, n, leaf);
    } else {
      heap_leaves_vbmi<true>(t, codes, n, leaf);
    }
    return;
  }
  for (size_t k = 0; k < n; ++k) leaf[k] = heap_leaf_number(t, codes + k * row_bytes);
}

std::array<uint32_t, kHeapLeaves> heap_leaf_nodes(const ThresholdTree& t) {
  // The walk of compile_heap_tree: node, breadth-first place in the complete
  // tree, level; a leaf at level l covers the 2^(kHeapDepth - l) leaf numbers
  // below its place.
  std::array<uint32_t, kHeapLeaves> out{};
  struct Item {
    uint32_t node;
    uint32_t heap;
    uint32_t level;
  };
  std::vector<Item> todo{{0, 0, 0}};
  while (!todo.empty()) {
    const Item it = todo.back();
    todo.pop_back();
    if (it.node >= t.nodes.size()) continue;
    if (is_leaf_at(t, it.node) || it.level >= kHeapDepth) {
      const uint32_t offset = it.heap - ((1u << it.level) - 1);
      const uint32_t below = kHeapDepth - it.level;
      for (uint32_t k = offset << below; k < (offset + 1) << below; ++k) out[k] = it.node;
      continue;
    }
    const uint32_t left = t.nodes[it.node].left;
    todo.push_back({left, 2 * it.heap + 1, it.level + 1});
    todo.push_back({left + 1, 2 * it.heap + 2, it.level + 1});
  }
  return out;
}

}  // namespace vellox
