#include "tree/bins/binning.h"

#include <algorithm>

#include <oneapi/tbb/enumerable_thread_specific.h>

#include "tree/bins/binning_rules.h"
#include "tree/bins/binning_columns.h"
#include "tree/bins/binning_transpose.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {

namespace {

struct ColumnSummary {
  std::vector<double> edges;
  bool is_categorical = false;
  bool has_missing = false;
  uint32_t non_missing_count = 0;
};

constexpr size_t kBinRowsPerTask = 16384;

bool marked(const std::vector<bool>& flags, uint64_t c) { return c < flags.size() && flags[c]; }

// Bins one training column (n_rows contiguous values) into out. keys is
// scratch of the calling worker thread: it is read only before the rows are
// binned, since a worker waiting for the row blocks may take up another
// column's task, which reuses the same scratch.
ColumnSummary bin_training_column(std::span<const double> col, uint64_t num_bins, bool categorical,
                                  uint64_t max_cat_bins, std::span<uint16_t> out, OrderKeys& keys) {
  gather_order_keys(col, keys);
  ColumnSummary s;
  s.is_categorical = categorical;
  // NaN is missing in every training column, an infinite code in a
  // categorical one: numeric edges are never empty, and any other
  // categorical value outside the kept codes takes the "other" bin.
  uint64_t missing = col.size() - keys.keys.size();
  if (categorical) missing += drop_infinite_keys(keys);
  s.has_missing = missing > 0;
  s.non_missing_count = static_cast<uint32_t>(col.size() - missing);
  s.edges = categorical ? categorical_codes(keys, max_cat_bins) : quantile_edges(keys, num_bins);
  const NumericEdgeIndex index =
      categorical ? NumericEdgeIndex{} : numeric_edge_index(s.edges, keys.lo, keys.hi);
  // Each value's bin depends on that value alone, so the rows are binned in
  // parallel blocks too: a matrix of few columns still spreads over every
  // worker.
  parallel_chunks(col.size(), kBinRowsPerTask, [&](size_t b, size_t e) {
    const std::span<const double> part = col.subspan(b, e - b);
    if (categorical) {
      bin_categorical_values(part, s.edges, out.subspan(b, e - b));
    } else {
      bin_numeric_indexed(part, s.edges, index, out.subspan(b, e - b));
    }
  });
  return s;
}

void check_matrix(std::span<const double> x, uint64_t n_rows, uint64_t n_cols) {
  if (n_cols != 0 && n_rows > x.size() / n_cols) {
    throw InternalError("binning: matrix holds fewer than n_rows * n_cols values");
  }
}

}  // namespace

FeatureBins compute_feature_bins(std::span<const double> x, uint64_t n_rows, uint64_t n_cols,
                                 uint64_t feature, uint64_t num_bins,
                                 const std::vector<bool>& cat_features, uint64_t max_cat_bins) {
  check_matrix(x, n_rows, n_cols);
  if (feature >= n_cols) throw InternalError("binning: feature index out of range");
  FeatureBins fb;
  fb.bins.resize(n_rows);
  std::vector<double> col(n_rows);
  for (uint64_t r = 0; r < n_rows; ++r) col[r] = x[r * n_cols + feature];
  OrderKeys keys;
  ColumnSummary s = bin_training_column(col, num_bins, marked(cat_features, feature), max_cat_bins,
                                        fb.bins, keys);
  fb.edges = std::move(s.edges);
  fb.is_categorical = s.is_categorical;
  fb.has_missing = s.has_missing;
  fb.non_missing_count = s.non_missing_count;
  return fb;
}

BinnedData binned_data_from_columns(std::span<const double> x, uint64_t n_rows, uint64_t n_cols,
                                    uint64_t num_bins, const std::vector<bool>& cat_features,
                                    uint64_t max_cat_bins) {
  check_matrix(x, n_rows, n_cols);
  BinnedData d;
  d.n_features = n_cols;
  d.n_raw_features = n_cols;
  d.n_rows = n_rows;
  // The two matrices are zero-filled side by side: first-touching hundreds
  // of megabytes is a large share of the whole binning time.
  parallel_for_each(2, [&](size_t i) {
    (i == 0 ? d.bin_indices : d.cll_hash_bins).resize(n_cols * n_rows);
  });

  // Each task writes only its own feature's slices of bin_indices and
  // cll_hash_bins and its own summary.
  std::vector<ColumnSummary> summaries(n_cols);
  // Key buffers are reused by the tasks of one worker thread; they hold no
  // state between features.
  oneapi::tbb::enumerable_thread_specific<OrderKeys> scratch;
  for_each_column(x, n_rows, n_cols, [&](uint64_t c, std::span<const double> col) {
    OrderKeys& keys = scratch.local();
    const std::span<uint16_t> bins(d.bin_indices.data() + c * n_rows, n_rows);
    summaries[c] = bin_training_column(col, num_bins, marked(cat_features, c), max_cat_bins, bins, keys);
    // Lookup keys: categorical features key by their bin; a feature declared
    // categorical but binned as numeric keys by the hash of its code; other
    // features have key 0 (already zero).
    uint16_t* key = d.cll_hash_bins.data() + c * n_rows;
    if (summaries[c].is_categorical) {
      std::copy(bins.begin(), bins.end(), key);
    } else if (marked(cat_features, c)) {
      for (uint64_t r = 0; r < n_rows; ++r) key[r] = hashed_lookup_key(col[r]);
    }
  });

  d.bin_edges.resize(n_cols);
  d.is_categorical.resize(n_cols);
  d.feature_has_missing.resize(n_cols);
  d.feature_non_missing_count.resize(n_cols);
  d.cll_is_categorical.resize(n_cols);
  d.cll_n_bins.assign(n_cols, 0);
  for (uint64_t c = 0; c < n_cols; ++c) {
    ColumnSummary& s = summaries[c];
    d.is_categorical[c] = s.is_categorical;
    d.feature_has_missing[c] = s.has_missing;
    d.feature_non_missing_count[c] = s.non_missing_count;
    if (s.is_categorical) {
      d.cll_is_categorical[c] = true;
      d.cll_n_bins[c] = s.edges.size() + 1;
    } else if (marked(cat_features, c)) {
      d.cll_is_categorical[c] = true;
      d.cll_n_bins[c] = 256;
    }
    d.bin_edges[c] = std::move(s.edges);
  }
  rebuild_sparse_index(d);
  return d;
}

}  // namespace vellox
