/*
 * Builds the gradient/hessian sums that tree splits are chosen from. It covers how many bins a
 * feature has, a stack of reusable histogram buffers, a fixed-order sum over a node's rows,
 * per-feature bin accumulation with or without a missing bucket, and parent-minus-child
 * subtraction. A buffer taken from the pool is filled by the build routines and later returned
 * with release. A returned buffer is pooled only if it still has the pool's shape. The
 * sparse-blocks switch is read from the environment once per process and then cached.
 */
#include "tree/split/histogram.h"

#include <emmintrin.h>

#include <cstdlib>
#include <cstring>

#include "tree/split/histogram_kernels.h"
#include "util/env_text.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {
namespace {

// Every row must index below the shortest of column, g and h, so each read of column[r], g[r] and
// h[r] stays in range.
void check_columns(std::span<const uint16_t> column, std::span<const double> g,
                   std::span<const double> h, std::span<const uint32_t> rows,
                   std::span<double> grad_out, std::span<double> hess_out) {
  uint64_t limit = column.size();
  if (g.size() < limit) limit = g.size();
  if (h.size() < limit) limit = h.size();
  hist::check_rows_below(rows, limit);
  // Bins are bounded only by grad_out's length, so hess_out must be at least as long for
  // hess_out[b] to stay in range.
  if (hess_out.size() < grad_out.size()) throw InternalError("histogram: output slices differ in length");
}

[[noreturn]] void bin_out_of_range() { throw InternalError("histogram: bin index out of range"); }

}  // namespace

uint64_t feature_bin_count(const BinnedData& data, uint64_t feature) {
  if (feature >= data.bin_edges.size()) throw InternalError("histogram: feature index out of range");
  const bool cat = feature < data.is_categorical.size() && data.is_categorical[feature];
  // For example, 10 edges give 10 bins for a numeric feature and 11 for a categorical one.
  return data.bin_edges[feature].size() + (cat ? 1 : 0);
}

bool feature_may_have_missing(const BinnedData& data, uint64_t feature) {
  // A feature past the end of feature_has_missing yields true, the safe assumption for bucket
  // handling.
  return !(feature < data.feature_has_missing.size() && !data.feature_has_missing[feature]);
}

NodeHistogram take_histogram_buffer(HistogramPool& pool) {
  const size_t slots = pool.n_features * pool.stride;
  // An empty pool yields a fresh, fully zeroed buffer of the pool's shape.
  if (pool.buffers.empty()) {
    NodeHistogram b;
    b.grad_sums.assign(slots, 0.0);
    b.hess_sums.assign(slots, 0.0);
    b.missing_grad.assign(pool.n_features, 0.0);
    b.missing_hess.assign(pool.n_features, 0.0);
    b.stride = pool.stride;
    b.n_features = pool.n_features;
    return b;
  }
  NodeHistogram b = std::move(pool.buffers.back());
  pool.buffers.pop_back();
  // Entries left over from an earlier node are not zeroed here; the build routines zero or
  // overwrite the slices they use.
  b.grad_sums.resize(slots, 0.0);
  b.hess_sums.resize(slots, 0.0);
  b.missing_grad.resize(pool.n_features, 0.0);
  b.missing_hess.resize(pool.n_features, 0.0);
  b.stride = pool.stride;
  b.n_features = pool.n_features;
  return b;
}

void release_histogram_buffer(HistogramPool& pool, NodeHistogram&& buffer) {
  // Only buffers whose stride and feature count match are pooled, so every pooled buffer has the
  // pool's shape.
  if (buffer.stride == pool.stride && buffer.n_features == pool.n_features)
    pool.buffers.push_back(std::move(buffer));
  else
    buffer = NodeHistogram();
}

GradHessSum sum_grad_hess(std::span<const double> g, std::span<const double> h,
                          std::span<const uint32_t> rows) {
  hist::check_rows_below(rows, g.size() < h.size() ? g.size() : h.size());
  const double* gp = g.data();
  const double* hp = h.data();
  const uint32_t* r = rows.data();
  const size_t n = rows.size();
  // Lane 0 the gradient, lane 1 the hessian: four partial sums per quantity,
  // one per row position mod 4.
  __m128d s0 = _mm_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    // _mm_set_pd takes the high lane first, so g lands in lane 0 and h in lane 1. With n = 6, rows
    // 0 to 3 go into s0 to s3, then rows 4 and 5 are added in order to the combined sum.
    s0 = _mm_add_pd(s0, _mm_set_pd(hp[r[i]], gp[r[i]]));
    s1 = _mm_add_pd(s1, _mm_set_pd(hp[r[i + 1]], gp[r[i + 1]]));
    s2 = _mm_add_pd(s2, _mm_set_pd(hp[r[i + 2]], gp[r[i + 2]]));
    s3 = _mm_add_pd(s3, _mm_set_pd(hp[r[i + 3]], gp[r[i + 3]]));
  }
  __m128d s = _mm_add_pd(_mm_add_pd(s0, s1), _mm_add_pd(s2, s3));
  // Here n is 1 to 3 rows past the last full group of four.
  for (; i < n; ++i) s = _mm_add_pd(s, _mm_set_pd(hp[r[i]], gp[r[i]]));
  alignas(16) double out[2];
  _mm_store_pd(out, s);
  // Lane 0 holds the gradient sum and lane 1 the hessian sum.
  return {out[0], out[1]};
}

void feature_histogram(std::span<const uint16_t> column, std::span<const double> g,
                       std::span<const double> h, std::span<const uint32_t> rows,
                       std::span<double> grad_out, std::span<double> hess_out) {
  check_columns(column, g, h, rows, grad_out, hess_out);
  const size_t nb = grad_out.size();
  for (uint32_t r : rows) {
    const uint16_t b = column[r];
    // A bin at or past the slice length throws instead of writing out of range.
    if (b >= nb) bin_out_of_range();
    grad_out[b] += g[r];
    hess_out[b] += h[r];
  }
}

void feature_histogram_with_missing(std::span<const uint16_t> column, std::span<const double> g,
                                    std::span<const double> h, std::span<const uint32_t> rows,
                                    std::span<double> grad_out, std::span<double> hess_out,
                                    GradHessSum& missing) {
  check_columns(column, g, h, rows, grad_out, hess_out);
  const size_t nb = grad_out.size();
  for (uint32_t r : rows) {
    const uint16_t b = column[r];
    // This test comes before the range check because MISSING_BIN lies past any slice, and those
    // rows belong in the missing sums.
    if (b == MISSING_BIN) {
      missing.grad += g[r];
      missing.hess += h[r];
      continue;
    }
    if (b >= nb) bin_out_of_range();
    grad_out[b] += g[r];
    hess_out[b] += h[r];
  }
}

void subtract_histograms(const NodeHistogram& parent, const NodeHistogram& child, NodeHistogram& out) {
  const auto check = [](const std::vector<double>& p, const std::vector<double>& c,
                        const std::vector<double>& o) {
    // child and out may be longer than parent; only the parent's length is subtracted.
    if (c.size() < p.size() || o.size() < p.size())
      throw InternalError("subtract_histograms: histogram shapes differ");
  };
  check(parent.grad_sums, child.grad_sums, out.grad_sums);
  check(parent.hess_sums, child.hess_sums, out.hess_sums);
  check(parent.missing_grad, child.missing_grad, out.missing_grad);
  check(parent.missing_hess, child.missing_hess, out.missing_hess);
  // Element-wise, so any blocking and lane width gives the same bits.
  const auto sub = [](const double* p, const double* c, double* o, size_t n) {
    // 32,768 elements per chunk.
    constexpr size_t kBlock = size_t{1} << 15;
    parallel_chunks(n, kBlock, [&](size_t b, size_t e) { hist::subtract_span(p + b, c + b, o + b, e - b); });
  };
  sub(parent.grad_sums.data(), child.grad_sums.data(), out.grad_sums.data(), parent.grad_sums.size());
  sub(parent.hess_sums.data(), child.hess_sums.data(), out.hess_sums.data(), parent.hess_sums.size());
  sub(parent.missing_grad.data(), child.missing_grad.data(), out.missing_grad.data(),
      parent.missing_grad.size());
  sub(parent.missing_hess.data(), child.missing_hess.data(), out.missing_hess.data(),
      parent.missing_hess.size());
}

bool sparse_blocks_value_enables(const char* value) {
  if (value == nullptr) return false;
  const size_t n = std::strlen(value);
  // A value that is not valid UTF-8 reads as off.
  if (!valid_utf8(reinterpret_cast<const unsigned char*>(value), n)) return false;
  if (n == 1 && value[0] == '0') return false;
  // For example, "FALSE" and "False" turn the switch off, while "no" or "00" turn it on.
  if (n == 5) {
    char lower[5];
    for (size_t i = 0; i < 5; ++i) {
      const char c = value[i];
      lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (std::memcmp(lower, "false", 5) == 0) return false;
  }
  return true;
}

bool sparse_blocks_enabled() {
  // Function-local static: initialised once, thread-safe, never changed.
  static const bool enabled = sparse_blocks_value_enables(std::getenv("VELLOX_SPARSE_BLOCKS"));
  return enabled;
}

}  // namespace vellox
