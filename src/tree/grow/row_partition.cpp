#include "tree/grow/row_partition.h"

#include <immintrin.h>

#include <algorithm>
#include <functional>

#include <oneapi/tbb/task_arena.h>

#include "tree/grow/grow_common.h"
#include "util/cpu_features.h"
#include "util/parallel.h"
#include "util/scattered_rows.h"

namespace vellox {

namespace {

constexpr size_t kChunk = 8192;              // rows per task of the parallel passes
constexpr size_t kResolveChunk = 2048;       // positions per task of the resolution
constexpr size_t kLanes = 8;                 // positions resolved side by side
constexpr uint32_t kFinal = uint32_t{1} << 31;  // marks an origin entry that is a right row's index
// Below this many rows the serial replay beats the passes of the parallel
// path and their task overhead.
constexpr size_t kParallelRows = 32768;

struct NumericLeft {
  const uint16_t* column;
  uint64_t threshold;
  bool missing_left;
  void prefetch(uint32_t r) const { _mm_prefetch(reinterpret_cast<const char*>(column + r), _MM_HINT_T0); }
  bool operator()(uint32_t r) const {
    const uint16_t b = column[r];
    const bool missing = b == MISSING_BIN;
    return (missing & missing_left) | (!missing & (b <= threshold));
  }
};

struct RouterLeft {
  const SplitRouter* router;
  void prefetch(uint32_t) const {}
  bool operator()(uint32_t r) const { return router->goes_left(r); }
};

// Routes rows p[b, e): flags[i] = 1 when p[i] goes left (when flags is given);
// returns how many go left. Scattered rows have their bins fetched ahead. The
// rule and pointers are
// copies in locals, so the byte stores (which may alias anything) do not make
// the compiler reload them.
template <bool kPrefetch, class GoesLeft>
size_t route_rows_as(const uint32_t* p, size_t b, size_t e, const GoesLeft goes_left, uint8_t* const flags) {
  size_t lefts = 0;
  const size_t stop = e > kFetchAhead ? e - kFetchAhead : 0;
  for (size_t i = b; i < e; ++i) {
    if constexpr (kPrefetch) {
      if (i < stop) goes_left.prefetch(p[i + kFetchAhead]);
    }
    const bool go = goes_left(p[i]);
    if (flags != nullptr) flags[i] = go ? 1 : 0;
    lefts += go;
  }
  return lefts;
}

template <class GoesLeft>
size_t route_rows(const uint32_t* p, size_t b, size_t e, const GoesLeft& goes_left, uint8_t* flags) {
  if (rows_scattered(p, b, e)) return route_rows_as<true>(p, b, e, goes_left, flags);
  return route_rows_as<false>(p, b, e, goes_left, flags);
}

}  // namespace

size_t route_numeric_baseline(const uint16_t* column, uint64_t threshold, bool missing_left, const uint32_t* p,
                              size_t b, size_t e, uint8_t* flags) {
  return route_rows(p, b, e, NumericLeft{column, threshold, missing_left}, flags);
}

namespace {

// Eight rows per step. Row r's bin is the upper half of the 32-bit word that
// starts at bin r - 1, so the gather never reads past bin r; a step with row 0
// (or a row index too large for the signed gather index) takes the scalar
// rule instead.
template <bool kPrefetch>
__attribute__((target("avx2"))) size_t route_numeric_avx2_as(const uint16_t* column, uint64_t threshold,
                                                             bool missing_left, const uint32_t* p, size_t b,
                                                             size_t e, uint8_t* const flags) {
  const NumericLeft scalar{column, threshold, missing_left};
  const __m256i thr = _mm256_set1_epi32(static_cast<int>(std::min<uint64_t>(threshold, MISSING_BIN)));
  const __m256i miss = _mm256_set1_epi32(MISSING_BIN);
  const __m256i ml = _mm256_set1_epi32(missing_left ? -1 : 0);
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i zero = _mm256_setzero_si256();
  const int* words = reinterpret_cast<const int*>(column);
  size_t lefts = 0;
  const size_t stop = e > kFetchAhead ? e - kFetchAhead : 0;
  size_t i = b;
  for (; i + 8 <= e; i += 8) {
    if constexpr (kPrefetch) {
      if (i + 8 <= stop) {
#pragma GCC unroll 8
        for (size_t k = 0; k < 8; ++k) scalar.prefetch(p[i + k + kFetchAhead]);
      }
    }
    const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i odd = _mm256_or_si256(_mm256_cmpeq_epi32(r, zero), r);  // row 0, or the sign bit set
    if (_mm256_movemask_ps(_mm256_castsi256_ps(odd)) != 0) {
      for (size_t k = i; k < i + 8; ++k) {
        const bool go = scalar(p[k]);
        if (flags != nullptr) flags[k] = go ? 1 : 0;
        lefts += go;
      }
      continue;
    }
    const __m256i w = _mm256_i32gather_epi32(words, _mm256_sub_epi32(r, one), 2);
    const __m256i bin = _mm256_srli_epi32(w, 16);
    const __m256i missing = _mm256_cmpeq_epi32(bin, miss);
    const __m256i above = _mm256_cmpgt_epi32(bin, thr);
    // (missing & missing_left) | (!missing & bin <= threshold)
    const __m256i go = _mm256_or_si256(_mm256_and_si256(missing, ml),
                                       _mm256_andnot_si256(_mm256_or_si256(missing, above), _mm256_set1_epi32(-1)));
    lefts += static_cast<size_t>(__builtin_popcount(_mm256_movemask_ps(_mm256_castsi256_ps(go))));
    if (flags != nullptr) {
      const __m256i bit = _mm256_srli_epi32(go, 31);
      const __m128i w16 = _mm_packus_epi32(_mm256_castsi256_si128(bit), _mm256_extracti128_si256(bit, 1));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(flags + i), _mm_packus_epi16(w16, w16));
    }
  }
  for (; i < e; ++i) {
    const bool go = scalar(p[i]);
    if (flags != nullptr) flags[i] = go ? 1 : 0;
    lefts += go;
  }
  return lefts;
}

}  // namespace

size_t route_numeric_avx2(const uint16_t* column, uint64_t threshold, bool missing_left, const uint32_t* p,
                          size_t b, size_t e, uint8_t* flags) {
  if (rows_scattered(p, b, e)) return route_numeric_avx2_as<true>(column, threshold, missing_left, p, b, e, flags);
  return route_numeric_avx2_as<false>(column, threshold, missing_left, p, b, e, flags);
}

namespace {

// The numeric rule takes the widest path this CPU runs.
size_t route_rows(const uint32_t* p, size_t b, size_t e, const NumericLeft& goes_left, uint8_t* flags) {
  return widest(route_numeric_baseline, route_numeric_avx2)(goes_left.column, goes_left.threshold,
                                                            goes_left.missing_left, p, b, e, flags);
}

// Calls f with the cheapest goes-left functor for the router.
template <class F>
decltype(auto) with_goes_left(const SplitRouter& router, F&& f) {
  if (const auto num = router.numeric()) return f(NumericLeft{num->column, num->threshold, num->missing_left});
  return f(RouterLeft{&router});
}

// flags[i] = 1 when rows[i] goes left. Independent per row, so large nodes
// split it over the worker pool; it holds the scattered bin reads.
template <class GoesLeft>
void goes_left_flags(const uint32_t* p, size_t n, uint8_t* flags, GoesLeft goes_left) {
  const auto run = [goes_left, p, flags](size_t b, size_t e) { route_rows(p, b, e, goes_left, flags); };
  if (n >= 2 * kChunk)
    parallel_chunks(n, kChunk, run);
  else
    run(0, n);
}

// The swap walk (each row going left trades places with the row at the next
// left position) leaves the left rows in order at the front and turns the
// right part into a queue: a right row is appended to it, and a left row
// arriving once the queue is non-empty moves the queue's front to its back.
// This replays that queue on a tape instead of swapping in place, so no
// iteration waits for the previous one's store: tape[t] is either a pushed
// right row or tape[rotations so far], and the final right part is
// tape[rotations, rotations + right count).
size_t replay_serial(uint32_t* p, size_t n, const uint8_t* flags, uint32_t* t) {
  size_t left = 0, written = 0, rotations = 0;
  size_t started = 0;  // 1 once a row went right
  for (size_t i = 0; i < n; ++i) {
    const uint32_t r = p[i];
    const size_t go = flags[i];
    p[left] = r;  // positions below i are done, so this never loses a row
    left += go;
    // Selects by mask rather than by branch: go is a coin flip per row.
    const uint32_t m = 0u - static_cast<uint32_t>(go);
    t[written] = (t[rotations] & m) | (r & ~m);
    const size_t rotates = go & started;
    written += rotates | (go ^ 1);
    rotations += rotates;
    started |= go ^ 1;
  }
  std::copy(t + rotations, t + written, p + left);
  return left;
}

// The same walk read backwards. When the walk reaches the left row at index q
// it is the g-th left row, g = (left rows before q) <= q, and it swaps
// positions g and q: the left row lands at g and whatever sits at g moves to
// q. Position q is written only at step q and, when q < L (the left count),
// once more when the q-th left row arrives later. So after step q, position q
// holds the row first given at origin[q], where
//   origin[q] = q               if the row at q goes right,
//   origin[q] = origin[g] < q   if it goes left (g < q once a right row came),
// and the walk ends with the left rows in order in [0, L) and, at each
// position q >= L, the row given at origin[q] (a right row: lefts below the
// first right row have g = q and are never reached from a position past it).
// Every row is independent given origin, and origin is computed per coarse
// chunk: an entry whose g falls before the chunk keeps g itself, to be
// followed later; right rows are the fixed points. Following an entry leaves
// one coarse chunk for an earlier one per step, so the resolution of a
// position past L takes at most one step per coarse chunk, however long the
// walk's chain of moves is.
//
// Layout: flags[i] per row, chunk_lefts[c] = left rows before fine chunk c,
// origin[0, n) as above (chunk-local), out = tape[0, L) the left rows in order.
template <class GoesLeft>
size_t partition_parallel(uint32_t* p, size_t n, PartitionSpace s, GoesLeft goes_left) {
  const size_t chunks = chunk_count(n, kChunk);
  if (s.chunk_lefts->size() < chunks) s.chunk_lefts->resize(chunks);
  uint32_t* out = s.tape;
  uint8_t* flags = s.flags;
  uint32_t* origin = s.origin;
  size_t* base = s.chunk_lefts->data();

  parallel_chunks(n, kChunk, [goes_left, p, flags, base](size_t b, size_t e) {
    base[b / kChunk] = route_rows(p, b, e, goes_left, flags);
  });
  size_t L = 0;
  for (size_t c = 0; c < chunks; ++c) {
    const size_t lefts = base[c];
    base[c] = L;
    L += lefts;
  }
  if (L == 0 || L == n) return L;  // the walk moves nothing

  // Coarser chunks shorten the resolution below; at least 16 tasks when
  // there are enough rows.
  const size_t coarse = kChunk * std::clamp<size_t>(chunks / 16, 1, 8);
  parallel_chunks(n, coarse, [&](size_t b, size_t e) {
    size_t g = base[b / kChunk];
    const size_t g_end = e < n ? base[e / kChunk] : L;
    size_t i = b;
    // No branch on the coin-flip flag: the left stores go to slot g either
    // way and stop at the chunk's last left row, so none reaches the next
    // chunk's first slot; the origin read stays inside this chunk.
    for (; g < g_end; ++i) {
      const size_t go = flags[i];
      const uint32_t local = origin[g >= b ? g : b];
      const uint32_t from = g >= b && g < i ? local : static_cast<uint32_t>(g);
      origin[i] = go ? from : static_cast<uint32_t>(i) | kFinal;
      out[g] = p[i];
      g += go;
    }
    for (; i < e; ++i) origin[i] = static_cast<uint32_t>(i) | kFinal;
  });
  // The left rows at L or past receive the right rows that move. Reads are
  // below L and writes at L or past, so the rows below L stay as given until
  // the left rows are copied in.
  parallel_chunks(n - L, kResolveChunk, [&](size_t b, size_t e) {
    uint32_t at[kResolveChunk];  // the positions of this chunk's left rows
    size_t m = 0;
    for (size_t q = L + b; q < L + e; ++q) {
      at[m] = static_cast<uint32_t>(q);
      m += flags[q];
    }
    // Follows kLanes positions at once so their scattered reads overlap; an
    // entry with kFinal maps to itself, so lanes that are done just repeat.
    size_t k = 0;
    for (; k + kLanes <= m; k += kLanes) {
      uint32_t x[kLanes];
      for (size_t j = 0; j < kLanes; ++j) x[j] = origin[at[k + j]];
      for (;;) {
        uint32_t done = kFinal;
        for (size_t j = 0; j < kLanes; ++j) done &= x[j];
        if (done) break;
        for (size_t j = 0; j < kLanes; ++j) x[j] = origin[x[j] & ~kFinal];
      }
      for (size_t j = 0; j < kLanes; ++j) p[at[k + j]] = p[x[j] & ~kFinal];
    }
    for (; k < m; ++k) {
      uint32_t x = origin[at[k]];
      while (!(x & kFinal)) x = origin[x];
      p[at[k]] = p[x & ~kFinal];
    }
  });
  parallel_chunks(L, kChunk, [&](size_t b, size_t e) { std::copy(out + b, out + e, p + b); });
  return L;
}

// The left count; with flags, also flags[i] = 1 when p[i] goes left.
template <class GoesLeft>
size_t count_left(const uint32_t* p, size_t n, GoesLeft goes_left, uint8_t* flags) {
  const auto run = [&](size_t b, size_t e) {
    return route_rows(p, b, e, goes_left, flags);
  };
  if (n >= 2 * kChunk) return ordered_reduce(n, kChunk, size_t{0}, run, std::plus<>{});
  return run(0, n);
}

bool runs_parallel(size_t n) {
  return n >= kParallelRows && n < kFinal && oneapi::tbb::this_task_arena::max_concurrency() > 1;
}

}  // namespace

size_t partition_rows(std::span<uint32_t> rows, const SplitRouter& router, PartitionSpace space) {
  const size_t n = rows.size();
  uint32_t* p = rows.data();
  // Both ways give the same rows; on one thread the serial replay is the
  // cheaper one. origin entries hold positions beside the kFinal bit.
  if (runs_parallel(n))
    return with_goes_left(router, [&](auto goes_left) { return partition_parallel(p, n, space, goes_left); });
  with_goes_left(router, [&](auto goes_left) { goes_left_flags(p, n, space.flags, goes_left); });
  return replay_serial(p, n, space.flags, space.tape);
}

size_t partition_rows(std::span<uint32_t> rows, const SplitRouter& router, PartitionScratch& scratch) {
  const size_t n = rows.size();
  if (scratch.tape.size() < n) scratch.tape.resize(n);
  if (scratch.flags.size() < n) scratch.flags.resize(n);
  if (runs_parallel(n) && scratch.origin.size() < n) scratch.origin.resize(n);
  return partition_rows(rows, router,
                        PartitionSpace{scratch.tape.data(), scratch.flags.data(), scratch.origin.data(),
                                       &scratch.chunk_lefts});
}

size_t partition_rows(std::span<uint32_t> rows, const SplitRouter& router) {
  PartitionScratch scratch;
  return partition_rows(rows, router, scratch);
}

size_t count_rows_left(std::span<const uint32_t> rows, const SplitRouter& router) {
  return with_goes_left(router,
                        [&](auto goes_left) { return count_left(rows.data(), rows.size(), goes_left, nullptr); });
}

size_t mark_rows_left(std::span<const uint32_t> rows, const SplitRouter& router, uint8_t* flags) {
  return with_goes_left(router,
                        [&](auto goes_left) { return count_left(rows.data(), rows.size(), goes_left, flags); });
}

}  // namespace vellox
