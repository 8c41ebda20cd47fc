#include "tree/grow/multiout_node_rows.h"

#include <immintrin.h>

#include <algorithm>
#include <numeric>
#include <utility>

#include "tree/grow/grow_common.h"
#include "tree/grow/row_partition.h"
#include "tree/split/multiout/multiout_hist.h"
#include <oneapi/tbb/parallel_invoke.h>

#include "util/parallel.h"

namespace vellox {

namespace {

// Rows per chunk when a partition moves rows and pairs into place.
constexpr size_t kMoveChunk = 2048;

// Sums of the pairs of positions [start, end) (those with flags[i - start]
// set, when flags are given), as pairs, each entry in row order: the bits of
// a per-class loop over the rows.
void sum_pairs(const double* pairs, size_t K2, size_t start, size_t end, const uint8_t* flags, double* G, double* H) {
  std::vector<double> acc(K2, 0.0);
  for (size_t i = start; i < end; ++i) {
    if (flags != nullptr && !flags[i - start]) continue;
    multiout_add_pairs_baseline(acc.data(), pairs + i * K2, K2);
  }
  for (size_t k = 0; k < K2 / 2; ++k) {
    G[k] = acc[2 * k];
    H[k] = acc[2 * k + 1];
  }
}

}  // namespace

MultiOutNodeRows::MultiOutNodeRows(std::span<const double> g, std::span<const double> h, size_t K, size_t n,
                                   std::span<const uint32_t> rows, MultiOutGrowBuffers* buffers)
    : K2_(2 * K),
      size_(rows.size()),
      b_(buffers != nullptr ? *buffers : own_) {
  // Sized up only: a kept buffer holds what earlier trees left, which no
  // position is read before it is written.
  for (int side = 0; side < 2; ++side) {
    if (b_.rows[side].size() < size_) b_.rows[side].resize(size_);
    if (b_.pairs[side].size() < size_ * K2_) b_.pairs[side].resize(size_ * K2_);
  }
  std::copy(rows.begin(), rows.end(), b_.rows[0].begin());
  multiout_gather_pairs(g, h, K, n, rows, b_.pairs[0].data());
}

size_t MultiOutNodeRows::partition(int side, size_t start, size_t end, const SplitCandidate& candidate,
                                   const BinnedData& binned, bool move, double* left_G, double* left_H) {
  const size_t m = end - start;
  if (b_.flags.size() < m) b_.flags.resize(m);
  if (b_.order.size() < m) b_.order.resize(m);
  const SplitRouter router(candidate, binned);
  const size_t lefts = mark_rows_left(rows(side, start, end), router, b_.flags.data());
  const bool sums = left_G != nullptr;
  // The left sums read the rows in place (left rows keep their order), on
  // one thread beside the move, which never writes this side.
  const auto sum_left = [&] { sum_pairs(b_.pairs[side].data(), K2_, start, end, b_.flags.data(), left_G, left_H); };
  if (!move) {
    if (sums) sum_left();
    return start + lefts;
  }
  const auto move_rows = [&] {
    // The walk on positions: order[q] is the position whose row ends at q.
    // A position is read before the walk writes it, so its flag still
    // belongs to it.
    std::iota(b_.order.begin(), b_.order.begin() + static_cast<std::ptrdiff_t>(m), uint32_t{0});
    size_t mid = 0;
    for (size_t i = 0; i < m; ++i) {
      if (b_.flags[i]) std::swap(b_.order[i], b_.order[mid++]);
    }
    const uint32_t* from_rows = b_.rows[side].data() + start;
    const double* from_pairs = b_.pairs[side].data() + start * K2_;
    uint32_t* to_rows = b_.rows[1 - side].data() + start;
    double* to_pairs = b_.pairs[1 - side].data() + start * K2_;
    const size_t K2 = K2_;
    parallel_chunks(m, kMoveChunk, [&](size_t b, size_t e) {
      for (size_t q = b; q < e; ++q) {
        to_rows[q] = from_rows[b_.order[q]];
        const double* src = from_pairs + b_.order[q] * K2;
        double* dst = to_pairs + q * K2;
        for (size_t i = 0; i < K2; i += 2) _mm_storeu_pd(dst + i, _mm_loadu_pd(src + i));
      }
    });
  };
  if (sums) {
    oneapi::tbb::parallel_invoke(sum_left, move_rows);
  } else {
    move_rows();
  }
  return start + lefts;
}


void MultiOutNodeRows::class_sums(int side, size_t start, size_t end, double* G, double* H) const {
  sum_pairs(b_.pairs[side].data(), K2_, start, end, nullptr, G, H);
}



}  // namespace vellox
