#include "model/rounds/goss.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "util/numeric.h"
#include "util/parallel.h"

namespace vellox {

bool goss_applies(const VelloxModel& m, uint64_t round_trees) {
  return round_trees == 1 && m.goss_top_rate > 0.0 && m.goss_other_rate > 0.0 &&
         !(m.bagging_temperature > 0.0) && !m.honest;
}

namespace {

// Sort key of a score: the highest score gets the smallest key, NaN the
// largest (after every number); -0.0 and 0.0 share a key.
uint64_t descending_key(double score) {
  if (std::isnan(score)) return ~uint64_t{0};
  const uint64_t bits = std::bit_cast<uint64_t>(score + 0.0);
  // Ascending order of doubles as unsigned integers, then reversed.
  const uint64_t ascending = bits >> 63 ? ~bits : bits | (uint64_t{1} << 63);
  return ~ascending;
}

// Rows by increasing key: a stable LSD radix sort of the rows 0 .. n - 1,
// so equal keys keep increasing row index. Each pass counts digits per fixed
// chunk of rows and every chunk scatters its rows, in order, to offsets
// fixed by the counts of the digits and chunks before it: the result is the
// sequential sort's, whatever the thread count.
std::vector<uint32_t> rows_by_key(std::vector<uint64_t>& keys) {
  constexpr unsigned kDigitBits = 11;
  constexpr size_t kBuckets = size_t{1} << kDigitBits;
  constexpr size_t kChunk = size_t{1} << 16;
  const size_t n = keys.size();
  const size_t chunks = chunk_count(n, kChunk);
  std::vector<uint32_t> rows(n), rows_out(n);
  std::vector<uint64_t> keys_out(n);
  for (size_t i = 0; i < n; ++i) rows[i] = static_cast<uint32_t>(i);
  std::vector<size_t> offset(chunks * kBuckets);  // chunk c, digit b at c * kBuckets + b
  for (unsigned shift = 0; shift < 64; shift += kDigitBits) {
    const auto digit = [shift](uint64_t k) { return static_cast<size_t>((k >> shift) & (kBuckets - 1)); };
    parallel_chunks(n, kChunk, [&](size_t lo, size_t hi) {
      size_t* count = offset.data() + lo / kChunk * kBuckets;
      std::fill(count, count + kBuckets, size_t{0});
      for (size_t i = lo; i < hi; ++i) ++count[digit(keys[i])];
    });
    // Digit-major, chunk-minor prefix sums.
    size_t sum = 0;
    bool one_digit = false;
    for (size_t b = 0; b < kBuckets; ++b) {
      const size_t before = sum;
      for (size_t c = 0; c < chunks; ++c) {
        const size_t count = offset[c * kBuckets + b];
        offset[c * kBuckets + b] = sum;
        sum += count;
      }
      if (sum - before == n) one_digit = true;
    }
    if (one_digit) continue;  // every key has this digit: no move
    parallel_chunks(n, kChunk, [&](size_t lo, size_t hi) {
      size_t* next = offset.data() + lo / kChunk * kBuckets;
      for (size_t i = lo; i < hi; ++i) {
        const size_t at = next[digit(keys[i])]++;
        keys_out[at] = keys[i];
        rows_out[at] = rows[i];
      }
    });
    keys.swap(keys_out);
    rows.swap(rows_out);
  }
  return rows;
}

}  // namespace

std::vector<uint32_t> goss_rows(const VelloxModel& m, std::span<double> grad,
                                std::span<double> hess, uint64_t round, uint64_t n_rounds,
                                Rng& rng) {
  const uint64_t n = grad.size();
  double a = m.goss_top_rate;
  if (n_rounds != 1 && m.goss_anneal > 0.0) {
    const double left = 1.0 - static_cast<double>(round) / static_cast<double>(n_rounds - 1);
    a = clamp_keep_nan(a + m.goss_anneal * left, 0.01, 0.99);
  }
  a = clamp_keep_nan(a, 0.01, 0.99);
  const double b = clamp_keep_nan(m.goss_other_rate, 0.0, 0.99);

  const bool classic = m.goss_mode == "classic";
  const double lambda = std::fmax(m.lambda_reg, 1e-6);
  std::vector<uint64_t> keys(n);
  parallel_chunks(n, size_t{1} << 14, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      keys[i] = descending_key(classic ? std::fabs(grad[i]) : grad[i] * grad[i] / (lambda + hess[i]));
    }
  });
  std::vector<uint32_t> rows = rows_by_key(keys);

  const uint64_t k_top = std::min<uint64_t>(
      std::max<uint64_t>(saturating_cast<uint64_t>(std::floor(a * static_cast<double>(n))), 1), n);
  const uint64_t k_other = saturating_cast<uint64_t>(std::floor(b * static_cast<double>(n)));
  uint64_t chosen = 0;
  if (k_other > 0 && k_top < n) {
    const uint64_t rest = n - k_top;
    chosen = std::min(k_other, rest);
    uint32_t* tail = rows.data() + k_top;
    for (uint64_t i = 0; i < chosen; ++i) {
      const uint64_t j = i + rng.uniform_below(rest - i);
      std::swap(tail[i], tail[j]);
    }
  }
  rows.resize(k_top + chosen);

  const double w = (1.0 - a) / b;
  if (chosen > 0 && w > 0.0 && w != 1.0) {
    for (uint64_t i = k_top; i < k_top + chosen; ++i) {
      const uint32_t q = rows[i];
      grad[q] *= w;
      hess[q] *= w;
    }
  }
  return rows;
}

}  // namespace vellox
