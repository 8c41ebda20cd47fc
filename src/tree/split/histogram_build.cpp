// build_node_histograms: the row-major path, the per-feature path and the
// sparse walks over per-feature non-missing lists.

#include <sys/mman.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <new>

#include <oneapi/tbb/enumerable_thread_specific.h>

#include "tree/split/histogram.h"
#include "tree/split/histogram_kernels.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {
namespace {

constexpr size_t kRowMajorChunkFrom = 16384;  // row-major builds are chunked from here
constexpr size_t kRowMajorChunk = 8192;       // rows per chunk; fixes the summation order
constexpr uint64_t kParallelFeatureWork = 16384;
constexpr size_t kFeaturesPerTask = 8;        // dense features sharing one task
constexpr size_t kDenseBlock = 4096;          // rows per block of a per-feature task

uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}
uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// Nodes with fewer than a third of the rows read their bins from the
// row-major copy: their rows are scattered, and each row's bins sit together.
bool reads_row_major_copy(uint64_t node_rows, uint64_t n_rows) { return sat_mul(node_rows, 3) < n_rows; }

uint64_t non_missing_count(const BinnedData& d, uint64_t f) {
  return f < d.feature_non_missing_count.size() ? d.feature_non_missing_count[f] : d.n_rows;
}

// Worth walking the non-missing list instead of the node's rows: at most 75%
// of the rows are non-missing and the list is shorter than twice the node.
bool sparse_walk_pays(uint64_t c, uint64_t n_all, uint64_t n_node) {
  return sat_mul(4, c) <= sat_mul(3, n_all) && c < sat_mul(2, n_node);
}

const uint16_t* column_of(const BinnedData& d, uint64_t f) {
  if (f >= d.n_features || sat_mul(f + 1, d.n_rows) > d.bin_indices.size())
    throw InternalError("histogram: feature index out of range");
  return d.bin_indices.data() + f * d.n_rows;
}

uint64_t row_limit(const BinnedData& d, const NodeRows& nr) {
  return std::min<uint64_t>({d.n_rows, nr.g.size(), nr.h.size()});
}

// Walks feature f's non-missing list, skipping rows whose mask byte is 0 when a
// mask is given; returns the walked (non-missing) sums in list order.
GradHessSum sparse_walk(const BinnedData& d, uint64_t f, const NodeRows& nr, const uint8_t* mask,
                        double* grad_out, double* hess_out, uint64_t nb) {
  GradHessSum nm;
  if (f + 1 >= d.non_missing_offsets.size()) return nm;
  const uint64_t o0 = d.non_missing_offsets[f];
  const uint64_t o1 = d.non_missing_offsets[f + 1];
  if (o0 > o1 || o1 > d.non_missing_row_indices.size() || o1 > d.non_missing_bin_values.size())
    throw InternalError("histogram: non-missing offsets out of range");
  const uint64_t limit = row_limit(d, nr);
  const uint32_t* idx = d.non_missing_row_indices.data();
  const uint16_t* val = d.non_missing_bin_values.data();
  const double* g = nr.g.data();
  const double* h = nr.h.data();
  for (uint64_t j = o0; j < o1; ++j) {
    const uint32_t r = idx[j];
    if (r >= limit) throw InternalError("histogram: row index out of range");
    if (mask != nullptr && mask[r] == 0) continue;
    const uint16_t b = val[j];
    if (b >= nb) throw InternalError("histogram: bin index out of range");
    grad_out[b] += g[r];
    hess_out[b] += h[r];
    nm.grad += g[r];
    nm.hess += h[r];
  }
  return nm;
}

// Adds the chunk sums of positions [k0, k1), given as interleaved
// accumulators (acc_len doubles per position, nf positions per chunk), onto
// the output in chunk order.
void fold_chunks(const double* partial, size_t wave_chunks, size_t nf, size_t acc_len, size_t k0, size_t k1,
                 uint64_t stride, NodeHistogram& out) {
  for (size_t k = k0; k < k1; ++k) {
    double* og = out.grad_sums.data() + k * stride;
    double* oh = out.hess_sums.data() + k * stride;
    for (size_t w = 0; w < wave_chunks; ++w) hist::fold_accumulator(partial + (w * nf + k) * acc_len, stride, og, oh);
  }
}

// The fixed-order path for features without missing values when the
// row-major cache is valid. Each bin is 0 + its rows in list order for fewer
// than 16,384 rows; otherwise the zeroed output plus the chunk sums (8,192
// rows each, each from 0) in chunk order. Which memory the bins are read from
// (the cache for sparse row subsets, the columns for dense ones) and how the
// work is split never changes those orders.
//
// Tasks are (chunk, run of feature groups): a chunk's gradient pairs stay
// close to the core that passes over them once per group of four features,
// and nodes with few chunks still spread over the pool.
void build_row_major(const BinnedData& d, const NodeRows& nr, std::span<const uint64_t> features,
                     NodeHistogram& out) {
  const size_t n = nr.rows.size();
  const size_t nf = features.size();
  const uint64_t stride = out.stride;
  std::fill_n(out.grad_sums.begin(), nf * stride, 0.0);
  std::fill_n(out.hess_sums.begin(), nf * stride, 0.0);
  std::fill_n(out.missing_grad.begin(), nf, 0.0);
  std::fill_n(out.missing_hess.begin(), nf, 0.0);
  if (n == 0) return;
  // Scratch that is written before it is read: not value-initialised.
  const std::unique_ptr<double[]> gh(new double[2 * n]);
  hist::gather_grad_hess(nr.g, nr.h, nr.rows, gh.get());
  const bool narrow = d.row_major_cache_u8.size() == sat_mul(d.n_features, d.n_rows);
  const bool from_cache = reads_row_major_copy(n, d.n_rows);
  const uint64_t row_stride = from_cache ? d.n_features : 1;
  const uint32_t* rows = nr.rows.data();
  const size_t acc_len = 2 * (static_cast<size_t>(stride) + 1);

  constexpr size_t kGroup = 4;
  const size_t groups = chunk_count(nf, kGroup);
  const size_t chunks = n < kRowMajorChunkFrom ? 1 : chunk_count(n, kRowMajorChunk);
  const size_t chunk_rows = chunks == 1 ? n : kRowMajorChunk;
  const size_t concurrency =
      static_cast<size_t>(std::max(1, oneapi::tbb::this_task_arena::max_concurrency()));
  size_t runs = 1;  // runs of groups per chunk
  if (concurrency > 1 && sat_mul(n, nf) >= kParallelFeatureWork)
    runs = std::min(groups, chunk_count(4 * concurrency, std::min(chunks, 4 * concurrency)));
  const size_t run_len = chunk_count(groups, runs);
  runs = chunk_count(groups, run_len);

  constexpr size_t kMaxWave = 64;
  const size_t wave = std::min(chunks, kMaxWave);
  const std::unique_ptr<double[]> partial_sums(new double[wave * nf * acc_len]);  // each task clears its part
  double* partial = partial_sums.get();

  for (size_t c0 = 0; c0 < chunks; c0 += wave) {
    const size_t in_wave = std::min(chunks, c0 + wave) - c0;
    const auto run_task = [&](size_t t) {
      const size_t w = t / runs;
      const size_t k0 = (t % runs) * run_len * kGroup;
      const size_t k1 = std::min(nf, k0 + run_len * kGroup);
      std::vector<hist::ColumnAccumulator> cols(k1 - k0);
      for (size_t k = k0; k < k1; ++k) {
        const uint64_t f = features[k];
        hist::ColumnAccumulator& c = cols[k - k0];
        c.bins = from_cache ? d.row_major_cache.data() : d.bin_indices.data() + f * d.n_rows;
        if (from_cache && narrow) c.bins_u8 = d.row_major_cache_u8.data();
        c.offset = from_cache ? f : 0;
        c.acc = partial + (w * nf + k) * acc_len;
        c.missing_slot = static_cast<uint32_t>(stride);
        c.map_missing = false;  // this path only lists features without missing values
      }
      std::fill_n(partial + (w * nf + k0) * acc_len, (k1 - k0) * acc_len, 0.0);
      const size_t b = (c0 + w) * chunk_rows;
      hist::accumulate_columns(cols, row_stride, rows, gh.get(), b, std::min(n, b + chunk_rows));
    };
    const size_t tasks = in_wave * runs;
    if (tasks > 1)
      parallel_for_each(tasks, run_task);
    else
      run_task(0);
    // Folding runs over output positions; one chunk is simply 0 + its sums.
    const size_t fold_len = concurrency > 1 ? std::max<size_t>(1, chunk_count(nf, 2 * concurrency)) : nf;
    const auto fold = [&](size_t k0, size_t k1) { fold_chunks(partial, in_wave, nf, acc_len, k0, k1, stride, out); };
    if (sat_mul(in_wave * nf, stride) >= kParallelFeatureWork)
      parallel_chunks(nf, fold_len, fold);
    else
      fold(0, nf);
  }
}

struct FeaturePlan {
  size_t position = 0;
  uint64_t feature = 0;
  uint64_t nb = 0;
  bool sparse = false;  // walk the non-missing list
};

// Accumulators in which every 16-bit bin is its own slot: MISSING_BIN's pair
// is the last of a feature's region, so the row passes add with no slot
// mapping (a compare and a select less per added pair). A region spans 65,536
// pairs of address space, but only the pairs of the feature's bins and the
// missing pair are cleared and read, so only their pages are ever touched:
// a few kilobytes of memory per region. Any 16-bit value indexes inside its
// region; a bin between the bin count and MISSING_BIN, which well-formed bins
// never hold, would add into a pair that is never read.
constexpr size_t kWideSlots = size_t{1} << 16;
// Doubles per region; the extra pairs offset successive regions so that the
// low bins of the features of one pass fall on different cache sets.
constexpr size_t kWideRegion = 2 * (kWideSlots + 264);

struct WideAccumulators {
  double* base = nullptr;
  size_t regions = 0;
  WideAccumulators() = default;
  WideAccumulators(const WideAccumulators&) = delete;
  WideAccumulators& operator=(const WideAccumulators&) = delete;
  ~WideAccumulators() { release(); }
  void release() {
    if (base != nullptr) munmap(base, regions * kWideRegion * sizeof(double));
    base = nullptr;
    regions = 0;
  }
  // Address space for `want` regions, reserved without backing memory and
  // kept off huge pages (a touched huge page would back megabytes).
  double* reserve(size_t want) {
    if (regions >= want) return base;
    release();
    void* p = mmap(nullptr, want * kWideRegion * sizeof(double), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    madvise(p, want * kWideRegion * sizeof(double), MADV_NOHUGEPAGE);
    base = static_cast<double*>(p);
    regions = want;
    return base;
  }
};

// One set per worker thread: a task uses it from start to end with no
// parallel call inside, so no other task of the thread can be using it
// meanwhile. Kept for the process (address space, a few touched pages).
double* wide_accumulators(size_t regions) {
  static oneapi::tbb::enumerable_thread_specific<WideAccumulators> held;
  return held.local().reserve(regions);
}

void build_dense_task(const BinnedData& d, const NodeRows& nr, const double* gh,
                      std::span<const FeaturePlan> plans, NodeHistogram& out) {
  double* const acc = wide_accumulators(plans.size());
  std::vector<hist::ColumnAccumulator> cols(plans.size());
  const size_t n = nr.rows.size();
  // The row-major copy keeps MISSING_BIN; sums keep row-list order.
  const bool from_cache =
      d.row_major_cache.size() == sat_mul(d.n_features, d.n_rows) && reads_row_major_copy(n, d.n_rows);
  constexpr size_t kMissingPair = 2 * size_t{MISSING_BIN};
  for (size_t k = 0; k < plans.size(); ++k) {
    cols[k].bins = column_of(d, plans[k].feature);
    if (from_cache) {
      cols[k].bins = d.row_major_cache.data();
      cols[k].offset = plans[k].feature;
    }
    cols[k].acc = acc + k * kWideRegion;
    cols[k].missing_slot = MISSING_BIN;
    cols[k].map_missing = false;  // each bin is its slot
    std::fill_n(cols[k].acc, 2 * plans[k].nb, 0.0);
    cols[k].acc[kMissingPair] = 0.0;
    cols[k].acc[kMissingPair + 1] = 0.0;
  }
  // Blocks of rows, every column of the task per block: a block's gradient
  // pairs and row lines are read from memory once for all the task's
  // columns. Each sum still runs over the node's rows in list order.
  const uint64_t row_stride = from_cache ? d.n_features : 1;
  for (size_t b = 0; b < n; b += kDenseBlock)
    hist::accumulate_columns(cols, row_stride, nr.rows.data(), gh, b, std::min(n, b + kDenseBlock));
  for (size_t k = 0; k < plans.size(); ++k) {
    const size_t base = plans[k].position * out.stride;
    hist::unpack_accumulator(cols[k].acc, plans[k].nb, out.grad_sums.data() + base, out.hess_sums.data() + base);
    const bool keep_missing = feature_may_have_missing(d, plans[k].feature);
    out.missing_grad[plans[k].position] = keep_missing ? cols[k].acc[kMissingPair] : 0.0;
    out.missing_hess[plans[k].position] = keep_missing ? cols[k].acc[kMissingPair + 1] : 0.0;
  }
}

}  // namespace

GradHessSum node_feature_histogram(uint64_t feature, const BinnedData& data, const NodeRows& node_rows,
                                   GradHessSum node, std::span<const uint8_t> mask, bool all_rows,
                                   std::span<double> grad_out, std::span<double> hess_out) {
  const uint64_t nb = feature_bin_count(data, feature);
  if (grad_out.size() < nb || hess_out.size() < nb)
    throw InternalError("histogram: output slice shorter than the feature's bins");
  const uint16_t* col = column_of(data, feature);
  std::fill_n(grad_out.begin(), nb, 0.0);
  std::fill_n(hess_out.begin(), nb, 0.0);
  const std::span<const uint16_t> column(col, data.n_rows);
  const std::span<double> gout = grad_out.first(nb), hout = hess_out.first(nb);
  if (!feature_may_have_missing(data, feature)) {
    feature_histogram(column, node_rows.g, node_rows.h, node_rows.rows, gout, hout);
    return {};
  }
  const bool pays = sparse_walk_pays(non_missing_count(data, feature), data.n_rows, node_rows.rows.size());
  if (pays && (all_rows || !mask.empty())) {
    if (!all_rows && mask.size() < data.n_rows) throw InternalError("histogram: mask shorter than the rows");
    const GradHessSum nm = sparse_walk(data, feature, node_rows, all_rows ? nullptr : mask.data(),
                                       gout.data(), hout.data(), nb);
    return {node.grad - nm.grad, node.hess - nm.hess};
  }
  GradHessSum missing;
  feature_histogram_with_missing(column, node_rows.g, node_rows.h, node_rows.rows, gout, hout, missing);
  return missing;
}

void build_node_histograms(const BinnedData& data, const NodeRows& node_rows,
                           std::span<const uint64_t> features, NodeHistogram& out) {
  // The switch is fixed by the first build of the process.
  const bool sparse_switch = sparse_blocks_enabled();
  const size_t nf = features.size();
  if (nf == 0) return;
  const uint64_t stride = out.stride;
  if (out.grad_sums.size() < sat_mul(nf, stride) || out.hess_sums.size() < sat_mul(nf, stride) ||
      out.missing_grad.size() < nf || out.missing_hess.size() < nf)
    throw InternalError("build_node_histograms: output has too few slices");
  std::vector<FeaturePlan> plans(nf);
  bool any_missing = false;
  for (size_t k = 0; k < nf; ++k) {
    plans[k].position = k;
    plans[k].feature = features[k];
    plans[k].nb = feature_bin_count(data, features[k]);
    if (plans[k].nb > stride) throw InternalError("build_node_histograms: feature has more bins than the stride");
    column_of(data, features[k]);
    any_missing = any_missing || feature_may_have_missing(data, features[k]);
  }
  hist::check_rows_below(node_rows.rows, row_limit(data, node_rows));
  const size_t n = node_rows.rows.size();
  const uint64_t n_all = data.n_rows;

  const uint64_t cache_len = sat_mul(data.n_features, n_all);
  if (!any_missing && cache_len > 0 &&
      (data.row_major_cache.size() == cache_len || data.row_major_cache_u8.size() == cache_len)) {
    build_row_major(data, node_rows, features, out);
    return;
  }

  // Per-feature path. Sparse candidates: features with missing values that are
  // mostly missing and whose lists are short against the node.
  uint64_t s_count = 0, c_sum = 0;
  for (const FeaturePlan& p : plans) {
    if (!feature_may_have_missing(data, p.feature)) continue;
    const uint64_t c = non_missing_count(data, p.feature);
    if (sparse_walk_pays(c, n_all, n)) {
      ++s_count;
      c_sum = sat_add(c_sum, c);
    }
  }
  const bool sparse_on = sparse_switch && s_count > 0;
  GradHessSum node;
  bool all_rows = false;
  std::vector<uint8_t> mask;
  if (sparse_on) {
    // "Every row" only for exactly 0, 1, ..., N - 1: a bootstrap list with
    // repeats can have the right length and ends and still not be every row.
    all_rows = n == n_all && n > 0;
    for (size_t i = 0; all_rows && i < n; ++i) all_rows = node_rows.rows[i] == i;
    if (all_rows) {
      for (uint32_t r : node_rows.rows) {
        node.grad += node_rows.g[r];
        node.hess += node_rows.h[r];
      }
    } else if (sat_add(n_all, c_sum) < sat_mul(n, s_count)) {
      // The mask marks membership, so it only stands for a list without
      // repeats; a repeated row falls back to the dense passes.
      mask.assign(n_all, 0);
      bool repeated = false;
      for (uint32_t r : node_rows.rows) {
        if (mask[r] != 0) {
          repeated = true;
          break;
        }
        mask[r] = 1;
        node.grad += node_rows.g[r];
        node.hess += node_rows.h[r];
      }
      if (repeated) {
        std::vector<uint8_t>().swap(mask);
        node = {};
      }
    }
  }
  const bool walk = all_rows || !mask.empty();
  std::vector<FeaturePlan> dense;
  std::vector<FeaturePlan> sparse;
  for (FeaturePlan& p : plans) {
    p.sparse = walk && feature_may_have_missing(data, p.feature) &&
               sparse_walk_pays(non_missing_count(data, p.feature), n_all, n);
    (p.sparse ? sparse : dense).push_back(p);
  }
  // Features without missing values first: runs of four of them take the
  // kernel without the missing-slot mapping. Slices are written by position,
  // so the order of work does not matter.
  std::stable_partition(dense.begin(), dense.end(),
                        [&](const FeaturePlan& p) { return !feature_may_have_missing(data, p.feature); });

  std::unique_ptr<double[]> gh;
  if (!dense.empty() && n > 0) {
    gh.reset(new double[2 * n]);
    hist::gather_grad_hess(node_rows.g, node_rows.h, node_rows.rows, gh.get());
  }
  // Dense features in runs, each run one task over the node's rows. One
  // worker takes them all in one run, so each block of rows is read once.
  // A node read from the columns splits them into one near-equal run per
  // worker (its passes are the longest, and nothing else may be running
  // beside them); a node read from the row-major copy into runs of eight,
  // whose bins sit in one stretch of each row.
  const size_t concurrency =
      static_cast<size_t>(std::max(1, oneapi::tbb::this_task_arena::max_concurrency()));
  const size_t m = dense.size();
  const bool runs_of_eight = concurrency > 1 && reads_row_major_copy(n, n_all);
  size_t dense_tasks = std::min<size_t>(m, 1);
  if (runs_of_eight)
    dense_tasks = chunk_count(m, kFeaturesPerTask);
  else if (concurrency > 1)
    dense_tasks = std::min(m, concurrency);
  const auto run_task = [&](size_t t) {
    if (t < dense_tasks) {
      // Balanced runs are [t * m / T, (t + 1) * m / T): sizes differ by at most one.
      const size_t b = runs_of_eight ? t * kFeaturesPerTask : t * m / dense_tasks;
      const size_t e = runs_of_eight ? std::min(m, b + kFeaturesPerTask) : (t + 1) * m / dense_tasks;
      build_dense_task(data, node_rows, gh.get(), std::span<const FeaturePlan>(dense).subspan(b, e - b), out);
      return;
    }
    const FeaturePlan& p = sparse[t - dense_tasks];
    const size_t base = p.position * stride;
    const GradHessSum m = node_feature_histogram(
        p.feature, data, node_rows, node, mask, all_rows,
        std::span<double>(out.grad_sums).subspan(base, p.nb), std::span<double>(out.hess_sums).subspan(base, p.nb));
    out.missing_grad[p.position] = m.grad;
    out.missing_hess[p.position] = m.hess;
  };
  const size_t tasks = dense_tasks + sparse.size();
  if (nf >= 4 && sat_mul(nf, n) >= kParallelFeatureWork) {
    parallel_for_each(tasks, run_task);
  } else {
    for (size_t t = 0; t < tasks; ++t) run_task(t);
  }
}

}  // namespace vellox
