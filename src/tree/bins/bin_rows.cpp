/*
 * Bins rows that already have stored edge lists into uint16 bin codes, either feature-major or
 * row-major. Values go through new_value_bin, where NaN or an empty edge list gives MISSING_BIN,
 * categorical codes are matched exactly and numeric values are placed by numeric_bin. Numeric
 * columns that have edges go through bin_numeric_strided instead. cat_lookup_keys builds the
 * per-column lookup keys. The two bin_columns_* functions append to the caller's vector from
 * separate column vectors rather than from a matrix.
 */
#include "tree/bins/bin_rows.h"

#include <algorithm>

#include "tree/bins/binning_rules.h"
#include "tree/bins/binning_transpose.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {

namespace {

// Bin of one new value with a stored edge list.
inline uint16_t new_value_bin(double v, const std::vector<double>& edges, bool categorical) {
  // Empty edges send every value to MISSING_BIN, numeric or categorical; bin_columns_with_edges
  // instead gives such values bin 0.
  if (edges.empty() || std::isnan(v)) return MISSING_BIN;
  // MISSING_BIN is the fallback, so a code outside the kept codes never gets an "other" bin here.
  if (categorical) return exact_code_bin(v, edges.data(), edges.size(), MISSING_BIN);
  return numeric_bin(v, edges.data(), edges.size());
}

// Indices at or past the flag vector's length read as unset, so a short or empty vector leaves
// those columns numeric.
bool flag(const std::vector<bool>& flags, uint64_t c) { return c < flags.size() && flags[c]; }

void check_inputs(std::span<const double> x, uint64_t n_rows, uint64_t n_cols,
                  const std::vector<std::vector<double>>& bin_edges) {
  if (n_cols > bin_edges.size()) throw InternalError("index out of range: column has no bin edges");
  // Dividing avoids overflowing n_rows * n_cols. Example: 10 values with n_cols 3 allow n_rows up
  // to 3. With n_cols 0 nothing is read, so any x passes.
  if (n_cols != 0 && n_rows > x.size() / n_cols) {
    throw InternalError("binning: matrix holds fewer than n_rows * n_cols values");
  }
}

// Column c of x into out (n_rows entries).
void bin_column(const double* x, uint64_t n_rows, uint64_t n_cols,
                const std::vector<double>& edges, bool categorical, uint64_t c, uint16_t* out) {
  // Values are read with stride n_cols from column c; callers holding one contiguous column pass
  // n_cols 1 and c 0.
  for (uint64_t r = 0; r < n_rows; ++r) out[r] = new_value_bin(x[r * n_cols + c], edges, categorical);
}

void check_column_length(const std::vector<double>& col, uint64_t n_rows) {
  if (col.size() != n_rows) {
    throw InternalError("assertion `left == right` failed: column length differs from n_rows");
  }
}

}  // namespace

std::vector<uint16_t> apply_feature_bins(std::span<const double> x, uint64_t n_rows,
                                         uint64_t n_cols,
                                         const std::vector<std::vector<double>>& bin_edges,
                                         const std::vector<bool>& is_categorical, uint64_t c) {
  if (c >= bin_edges.size() || c >= n_cols) throw InternalError("index out of range: column has no bin edges");
  // The division needs no zero guard, because passing the test above means n_cols > c >= 0.
  if (n_rows > x.size() / n_cols) throw InternalError("binning: matrix holds fewer than n_rows * n_cols values");
  std::vector<uint16_t> out(n_rows);
  bin_column(x.data(), n_rows, n_cols, bin_edges[c], flag(is_categorical, c), c, out.data());
  return out;
}

std::vector<uint16_t> bin_columns_parallel(std::span<const double> x, uint64_t n_rows,
                                           uint64_t n_cols,
                                           const std::vector<std::vector<double>>& bin_edges,
                                           const std::vector<bool>& is_categorical) {
  check_inputs(x, n_rows, n_cols, bin_edges);
  std::vector<uint16_t> out(n_cols * n_rows);
  // col is contiguous, so it is binned with stride 1 and offset 0. Each task writes only its own
  // n_rows slice of out.
  for_each_column(x, n_rows, n_cols, [&](uint64_t c, std::span<const double> col) {
    uint16_t* dst = out.data() + c * n_rows;
    const std::vector<double>& edges = bin_edges[c];
    // The per-value path covers categorical columns and edgeless numeric ones, which therefore
    // come out as MISSING_BIN.
    if (!flag(is_categorical, c) && !edges.empty()) {
      bin_numeric_strided(col.data(), 1, n_rows, edges, dst, 1);
    } else {
      bin_column(col.data(), n_rows, 1, edges, flag(is_categorical, c), 0, dst);
    }
  });
  return out;
}

std::vector<uint16_t> bin_rows_parallel(std::span<const double> x, uint64_t n_rows,
                                        uint64_t n_cols,
                                        const std::vector<std::vector<double>>& bin_edges,
                                        const std::vector<bool>& is_categorical) {
  // n_cols 0 is refused here, while the feature-major functions accept it.
  if (n_cols == 0) throw InternalError("chunk_size must not be zero");
  check_inputs(x, n_rows, n_cols, bin_edges);
  std::vector<uint16_t> out(n_rows * n_cols);
  std::vector<uint8_t> categorical(n_cols);
  // The flags are copied to bytes once, before any task runs, so the block loop reads
  // categorical[c] directly without the bounds test in flag.
  for (uint64_t c = 0; c < n_cols; ++c) categorical[c] = flag(is_categorical, c) ? 1 : 0;
  constexpr size_t kRowsPerTask = 1024;
  // A block of rows column by column: the block stays in cache, and numeric
  // columns use the lockstep search across its rows.
  parallel_chunks(n_rows, kRowsPerTask, [&](size_t begin, size_t end) {
    for (uint64_t c = 0; c < n_cols; ++c) {
      const std::vector<double>& edges = bin_edges[c];
      // The row offset is begin * n_cols and steps of n_cols walk down column c; for example,
      // n_cols 4, begin 1024 and c 2 start at index 4098.
      const double* in = x.data() + begin * n_cols + c;
      uint16_t* dst = out.data() + begin * n_cols + c;
      if (categorical[c] == 0 && !edges.empty()) {
        bin_numeric_strided(in, n_cols, end - begin, edges, dst, n_cols);
      } else {
        for (size_t i = 0; i < end - begin; ++i) dst[i * n_cols] = new_value_bin(in[i * n_cols], edges, categorical[c] != 0);
      }
    }
  });
  return out;
}

std::vector<uint16_t> cat_lookup_keys(std::span<const double> x, uint64_t n_rows, uint64_t n_cols,
                                      const std::vector<bool>& cat_features,
                                      const std::vector<bool>& is_categorical,
                                      const std::vector<std::vector<double>>& bin_edges) {
  if (n_cols != 0 && n_rows > x.size() / n_cols) {
    throw InternalError("binning: matrix holds fewer than n_rows * n_cols values");
  }
  // The zero fill gives key 0 to columns that are neither categorical nor listed in cat_features.
  std::vector<uint16_t> keys(n_cols * n_rows, 0);
  for (uint64_t c = 0; c < n_cols; ++c) {
    uint16_t* out = keys.data() + c * n_rows;
    // is_categorical takes precedence, so a column marked in both vectors keys by its kept-code
    // index rather than by a hash.
    if (flag(is_categorical, c)) {
      // Edge lists are checked only for categorical columns, since no other branch reads
      // bin_edges.
      if (c >= bin_edges.size()) throw InternalError("index out of range: column has no bin edges");
      const std::vector<double>& codes = bin_edges[c];
      for (uint64_t r = 0; r < n_rows; ++r) {
        out[r] = exact_code_bin(x[r * n_cols + c], codes.data(), codes.size(), MISSING_BIN);
      }
    } else if (flag(cat_features, c)) {
      for (uint64_t r = 0; r < n_rows; ++r) out[r] = hashed_lookup_key(x[r * n_cols + c]);
    }
  }
  return keys;
}

void bin_columns_with_edges(std::vector<uint16_t>& out, uint64_t n_rows,
                            std::span<const std::vector<double>> columns,
                            std::span<const std::vector<double>> edge_lists) {
  const size_t n = std::min(columns.size(), edge_lists.size());
  // Every length is checked before anything is appended, so a bad column leaves out's contents
  // unchanged. Columns or lists past the shorter span are ignored.
  for (size_t j = 0; j < n; ++j) check_column_length(columns[j], n_rows);
  out.reserve(out.size() + n * n_rows);
  for (size_t j = 0; j < n; ++j) {
    const std::vector<double>& col = columns[j];
    const std::vector<double>& edges = edge_lists[j];
    for (uint64_t r = 0; r < n_rows; ++r) {
      const double v = col[r];
      // With no edges, each non-NaN value gets 0 and NaN gets MISSING_BIN; with edges, NaN
      // handling is left to numeric_bin.
      out.push_back(edges.empty() ? (std::isnan(v) ? MISSING_BIN : uint16_t{0})
                                  : numeric_bin(v, edges.data(), edges.size()));
    }
  }
}

void bin_columns_exact(std::vector<uint16_t>& out, uint64_t n_rows,
                       std::span<const std::vector<double>> columns,
                       std::span<const std::vector<double>> code_lists) {
  const size_t n = std::min(columns.size(), code_lists.size());
  for (size_t j = 0; j < n; ++j) check_column_length(columns[j], n_rows);
  out.reserve(out.size() + n * n_rows);
  for (size_t j = 0; j < n; ++j) {
    const std::vector<double>& col = columns[j];
    const std::vector<double>& codes = code_lists[j];
    // The "other" bin is the code count; capped so it never becomes MISSING_BIN.
    const uint16_t other = static_cast<uint16_t>(std::min<size_t>(codes.size(), kLastBin));
    for (uint64_t r = 0; r < n_rows; ++r) {
      const double v = col[r];
      // NaN is tested first, so it stays MISSING_BIN instead of falling into the "other" bin.
      out.push_back(std::isnan(v) ? MISSING_BIN : exact_code_bin(v, codes.data(), codes.size(), other));
    }
  }
}

}  // namespace vellox
