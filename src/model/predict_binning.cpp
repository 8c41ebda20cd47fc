#include "model/predict_binning.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "util/errors.h"
#include "util/numeric.h"
#include "util/parallel.h"

namespace vellox {

namespace {

// Number of edges below v (v not NaN, edges non-empty), by a binary search
// whose steps select rather than branch: the outcome of each comparison is
// unpredictable, and a mispredicted branch costs more than the select.
size_t edges_below(const double* e, size_t n, double v) {
  const double* base = e;
  while (n > 1) {
    const size_t half = n / 2;
    base = base[half] < v ? base + half : base;
    n -= half;
  }
  return static_cast<size_t>(base - e) + (*base < v ? 1 : 0);
}

// Bin of a value of a column: missing for NaN or no edges; numeric columns
// clamp to the last edge; categorical columns need an exact code.
uint16_t value_bin(const std::vector<double>& e, bool categorical, double v) {
  if (e.empty() || std::isnan(v)) return MISSING_BIN;
  const size_t i = edges_below(e.data(), e.size(), v);
  if (!categorical) return static_cast<uint16_t>(std::min(i, e.size() - 1));
  return i < e.size() && e[i] == v ? static_cast<uint16_t>(i) : MISSING_BIN;
}

uint16_t value_key(const BinnedData& d, const std::vector<bool>& cat_features, size_t c,
                   double v) {
  if (c < d.is_categorical.size() && d.is_categorical[c]) {
    if (std::isnan(v)) return MISSING_BIN;
    const auto& e = d.bin_edges[c];
    const size_t i = static_cast<size_t>(std::lower_bound(e.begin(), e.end(), v) - e.begin());
    return i < e.size() && e[i] == v ? static_cast<uint16_t>(i) : MISSING_BIN;
  }
  if (c < cat_features.size() && cat_features[c]) {
    if (std::isnan(v)) return MISSING_BIN;
    const uint64_t code = static_cast<uint64_t>(saturating_cast<int64_t>(v));
    return static_cast<uint16_t>((code * 0x9E3779B97F4A7C15ull) >> 56);
  }
  return 0;
}

constexpr size_t kRowChunk = 1024;

}  // namespace

PredictionBins bin_prediction_rows(const BinnedData& d, const std::vector<bool>& cat_features,
                                   std::span<const double> x, uint64_t n_rows, uint64_t width,
                                   BinLayout layout, bool with_keys) {
  if (width > d.bin_edges.size()) {
    throw InternalError("binning: " + std::to_string(width) + " columns but only " +
                        std::to_string(d.bin_edges.size()) + " edge vectors");
  }
  if (x.size() != n_rows * width) throw InternalError("binning: matrix size mismatch");
  const auto is_cat = [&](size_t c) { return c < d.is_categorical.size() && d.is_categorical[c]; };
  PredictionBins out;
  out.bins.resize(n_rows * width);
  if (layout == BinLayout::RowMajor) {
    parallel_chunks(n_rows, kRowChunk, [&](size_t b, size_t e) {
      for (size_t r = b; r < e; ++r) {
        for (size_t c = 0; c < width; ++c) {
          out.bins[r * width + c] = value_bin(d.bin_edges[c], is_cat(c), x[r * width + c]);
        }
      }
    });
  } else {
    parallel_for_each(width, [&](size_t c) {
      const auto& edges = d.bin_edges[c];
      const bool cat = is_cat(c);
      for (size_t r = 0; r < n_rows; ++r) {
        out.bins[c * n_rows + r] = value_bin(edges, cat, x[r * width + c]);
      }
    });
  }
  if (with_keys) {
    out.keys.resize(n_rows * width);
    for (size_t c = 0; c < width; ++c) {
      for (size_t r = 0; r < n_rows; ++r) {
        out.keys[c * n_rows + r] = value_key(d, cat_features, c, x[r * width + c]);
      }
    }
  }
  return out;
}

}  // namespace vellox
