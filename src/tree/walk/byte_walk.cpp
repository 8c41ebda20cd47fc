/*
 * Compiles threshold copies into byte trees and evaluates them over blocks of byte codes.
 * byte_columns_of collects each column's distinct cuts. compile_byte_tree swaps every split
 * threshold for its index in those cuts and records symmetric trees. fill_byte_block codes input
 * rows into the slot-major block, which byte_walk or symmetric_leaves plus add_leaf_values then
 * read. All of these must use the same ByteColumns, since node cuts are indexes into its lists.
 * The AVX2 routines run only when a cached CPU check finds AVX2.
 */
#include "tree/walk/byte_walk.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vellox {

namespace {

// Pads cut lists to a power of two; byte_code_of never counts it, since +inf < v is false for
// every v.
constexpr double kInf = std::numeric_limits<double>::infinity();

// A leaf is a node whose left child is itself.
bool is_leaf_at(const ThresholdTree& t, size_t i) { return t.nodes[i].left == i; }

// Leaf numbers of 16 (SSE2) or 32 (AVX2) rows at a time: each level shifts
// the numbers left and adds whether the code exceeds the level's cut
// (max(code, cut + 1) == code; cuts of internal nodes are at most 253).
void symmetric_leaves_sse2(const ByteTree& t, const uint8_t* codes, uint64_t stride, size_t n,
                           uint8_t* leaf) {
  const __m128i one = _mm_set1_epi8(1);
  // Rows are handled 16 at a time, so up to 15 bytes past n are read and written; the header
  // requires that room.
  for (size_t k = 0; k < n; k += 16) {
    __m128i v = _mm_setzero_si128();
    for (uint32_t d = 0; d < t.depth; ++d) {
      const __m128i c = _mm_loadu_si128(
          reinterpret_cast<const __m128i*>(codes + t.level_slots[d] * stride + k));
      const __m128i above = _mm_set1_epi8(static_cast<char>(t.level_cuts[d] + 1));
      // Example: cut 3 gives above 4; code 5 has max 5 == 5, so it goes right (1); code 3 has max
      // 4 != 3, so it goes left (0).
      const __m128i right = _mm_and_si128(_mm_cmpeq_epi8(_mm_max_epu8(c, above), c), one);
      // Doubling shifts earlier decisions up a bit, so the root ends in the highest bit. Depth 2,
      // right then left: (0*2|1)*2|0 = 2.
      v = _mm_or_si128(_mm_add_epi8(v, v), right);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(leaf + k), v);
  }
}

__attribute__((target("avx2"))) void symmetric_leaves_avx2(const ByteTree& t,
                                                           const uint8_t* codes,
                                                           uint64_t stride, size_t n,
                                                           uint8_t* leaf) {
  const __m256i one = _mm256_set1_epi8(1);
  for (size_t k = 0; k < n; k += 32) {
    __m256i v = _mm256_setzero_si256();
    for (uint32_t d = 0; d < t.depth; ++d) {
      const __m256i c = _mm256_loadu_si256(
          reinterpret_cast<const __m256i*>(codes + t.level_slots[d] * stride + k));
      const __m256i above = _mm256_set1_epi8(static_cast<char>(t.level_cuts[d] + 1));
      const __m256i right =
          _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_max_epu8(c, above), c), one);
      v = _mm256_or_si256(_mm256_add_epi8(v, v), right);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(leaf + k), v);
  }
}

__attribute__((target("avx2"))) void add_leaf_values_avx2(const double* values,
                                                           const uint8_t* leaf, size_t n,
                                                           double mult, double* acc) {
  const __m256d m = _mm256_set1_pd(mult);
  size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    uint32_t four;
    __builtin_memcpy(&four, leaf + k, 4);
    // The four leaf bytes are widened to 32-bit indexes; the gather then scales each by 8 bytes to
    // load values[leaf[k]] in every lane.
    const __m128i idx = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(four)));
    const __m256d v = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), values, idx,
                                               _mm256_castsi256_pd(_mm256_set1_epi64x(-1)), 8);
    // A separate multiply and add round like the scalar expression acc + v * mult.
    _mm256_storeu_pd(acc + k, _mm256_add_pd(_mm256_loadu_pd(acc + k), _mm256_mul_pd(v, m)));
  }
  // Handles the fewer than four rows left over.
  for (; k < n; ++k) acc[k] = acc[k] + values[leaf[k]] * mult;
}

bool has_avx2() {
  // The check runs once; later calls reuse the cached result.
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// Fills the symmetric fields when the copy is complete and uniform per level.
void find_symmetry(ByteTree& t) {
  const uint32_t d = t.depth;
  // Deeper trees would have leaf numbers past 255.
  if (d > kMaxSymmetricDepth) return;
  const size_t internal = (size_t{1} << d) - 1;
  // A complete tree of depth d has 2^d - 1 internal nodes and 2^d leaves. For d = 3 that is 7 + 8
  // = 15 nodes.
  if (t.nodes.size() != 2 * internal + 1) return;
  // Breadth-first numbering: a complete tree's level l holds nodes
  // [2^l - 1, 2^(l + 1) - 1) and its leaves come last.
  std::vector<uint32_t> slots(d);
  std::vector<uint8_t> cuts(d);
  for (uint32_t l = 0; l < d; ++l) {
    const size_t first = (size_t{1} << l) - 1;
    const size_t end = (size_t{1} << (l + 1)) - 1;
    for (size_t i = first; i < end; ++i) {
      const ByteNode& nd = t.nodes[i];
      // A leaf on an internal level, or children not at 2i+1 and 2i+2, breaks the numbering that
      // leaf_values relies on.
      if (nd.left == i || nd.left != 2 * i + 1) return;
      if (i == first) {
        slots[l] = nd.slot;
        cuts[l] = static_cast<uint8_t>(nd.cut);
      } else if (nd.slot != slots[l] || nd.cut != cuts[l]) {
        return;
      }
    }
  }
  // Every node after the internal ones must be a leaf.
  for (size_t i = internal; i < t.nodes.size(); ++i) {
    if (t.nodes[i].left != i) return;
  }
  t.symmetric = true;
  t.level_slots = std::move(slots);
  t.level_cuts = std::move(cuts);
  // Leaf number m is node internal + m. For d = 2, leaf number 2 is node 3 + 2 = 5.
  t.leaf_values.assign(t.values.begin() + static_cast<std::ptrdiff_t>(internal), t.values.end());
}

}  // namespace

ByteColumns byte_columns_of(std::span<const ThresholdTree> trees, uint64_t n_columns) {
  ByteColumns bc;
  bc.n_columns = n_columns;
  bc.cuts.resize(n_columns);
  bc.fits.assign(n_columns, 0);
  for (const ThresholdTree& t : trees) {
    for (size_t i = 0; i < t.nodes.size(); ++i) {
      if (is_leaf_at(t, i) || is_category_node(t.nodes[i])) continue;
      // The modulo folds NaN-left slots [U, 2U) onto the same column j.
      const uint64_t j = t.nodes[i].slot % n_columns;
      bc.cuts[j].push_back(t.nodes[i].threshold);
    }
  }
  for (uint64_t j = 0; j < n_columns; ++j) {
    std::vector<double>& c = bc.cuts[j];
    if (c.empty()) continue;  // no node reads it: no codes
    std::sort(c.begin(), c.end());
    // == merges -0.0 and +0.0, which every comparison treats as equal.
    c.erase(std::unique(c.begin(), c.end(), [](double a, double b) { return a == b; }), c.end());
    // More than 254 cuts: the list is cleared and fits stays 0, so every tree splitting on this
    // column fails to compile.
    if (c.size() > kMaxByteCuts) {
      c.clear();
      continue;
    }
    // Padding to a power of two lets byte_code_of halve its range each step. For example, 5 cuts
    // become 8 with three +inf.
    size_t padded = 1;
    while (padded < c.size()) padded *= 2;
    c.resize(padded, kInf);
    bc.fits[j] = 1;
  }
  return bc;
}

ByteTree compile_byte_tree(const ThresholdTree& t, const ByteColumns& cols) {
  const uint64_t u = cols.n_columns;
  // An empty ByteTree means no byte copy exists.
  if (t.empty() || u == 0 || t.has_categories()) return ByteTree{};
  ByteTree out;
  out.nodes.resize(t.nodes.size());
  out.values = t.values;
  out.depth = t.depth;
  for (size_t i = 0; i < t.nodes.size(); ++i) {
    const ThresholdNode& nd = t.nodes[i];
    ByteNode& b = out.nodes[i];
    b.left = nd.left;
    if (is_leaf_at(t, i)) {
      b.slot = static_cast<uint32_t>(u);  // any slot: every code is at most 255
      b.cut = 255;
      continue;
    }
    const uint64_t j = nd.slot % u;
    if (!cols.fits[j]) return ByteTree{};
    const std::vector<double>& c = cols.cuts[j];
    // Cuts {0.5, 1.0, 2.0} and threshold 1.0 give cut 1. The row goes right iff code > 1, which
    // means v > 1.0.
    const auto it = std::lower_bound(c.begin(), c.end(), nd.threshold);
    if (it == c.end() || !(*it == nd.threshold)) return ByteTree{};
    b.slot = nd.slot;
    b.cut = static_cast<uint32_t>(it - c.begin());
    // Cut indexes stay below 254, so 255 stays free for NaN and cut + 1 fits a byte.
    if (b.cut >= kMaxByteCuts) return ByteTree{};
  }
  // Symmetry is checked only once every node has been converted.
  find_symmetry(out);
  return out;
}

void fill_byte_block(const ByteColumns& bc, const ThresholdColumns& cols, const double* rows,
                     uint64_t width, uint64_t r0, uint64_t r1, uint64_t stride, uint8_t* out) {
  const uint64_t u = bc.n_columns;
  // The fitting columns, gathered once; then row by row, so that each input
  // row is read once and the searches of its columns overlap.
  struct Column {
    const double* cuts;
    size_t padded;
    uint32_t column;
    uint8_t* nan_right;
    uint8_t* nan_left;
  };
  std::vector<Column> work;
  work.reserve(u);
  for (uint64_t j = 0; j < u; ++j) {
    if (!bc.fits[j]) continue;
    // Slot j holds the NaN-right codes and slot U + j the NaN-left codes; both read input column
    // cols.columns[j].
    work.push_back({bc.cuts[j].data(), bc.cuts[j].size(), cols.columns[j], out + j * stride,
                    out + (u + j) * stride});
  }
  for (uint64_t k = 0; k < r1 - r0; ++k) {
    const double* src = rows + (r0 + k) * width;
    for (const Column& c : work) {
      const double v = src[c.column];
      const uint32_t code = byte_code_of(c.cuts, c.padded, v);
      c.nan_left[k] = static_cast<uint8_t>(code);  // NaN exceeds no cut: 0
      // v != v holds only for NaN, which gets 255, above every cut index, so it goes right.
      c.nan_right[k] = v != v ? uint8_t{255} : static_cast<uint8_t>(code);
    }
  }
}

std::vector<VectorPath> available_vector_paths() {
  // Baseline is always first and the list ascends, so back() is the best path.
  std::vector<VectorPath> out{VectorPath::Baseline};
  if (has_avx2()) out.push_back(VectorPath::Avx2);
  return out;
}

VectorPath best_vector_path() {
  static const VectorPath best = available_vector_paths().back();
  return best;
}

void add_leaf_values(const double* values, const uint8_t* leaf, size_t n, double mult,
                     double* acc, VectorPath path) {
  // Asking for Avx2 on a processor without it falls through to the scalar loop.
  if (path != VectorPath::Baseline && has_avx2()) {
    add_leaf_values_avx2(values, leaf, n, mult, acc);
    return;
  }
  for (size_t k = 0; k < n; ++k) acc[k] = acc[k] + values[leaf[k]] * mult;
}

void symmetric_leaves(const ByteTree& t, const uint8_t* codes, uint64_t stride, size_t n,
                      uint8_t* leaf, VectorPath path) {
  // Without AVX2, the 128-bit SSE2 routine runs for any path.
  if (path != VectorPath::Baseline && has_avx2()) {
    symmetric_leaves_avx2(t, codes, stride, n, leaf);
  } else {
    symmetric_leaves_sse2(t, codes, stride, n, leaf);
  }
}

}  // namespace vellox
