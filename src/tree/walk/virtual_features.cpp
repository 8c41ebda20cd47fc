/*
 * Evaluates synthesised-feature definitions and bins their values. The per-row evaluator and the
 * column builder share one formula template. They differ only in how an operand is fetched (each
 * with its own bounds check that throws InternalError) and in what counts as missing: NaN on rows,
 * any non-finite value on columns. bin_virtual_features chains the row evaluator with
 * virtual_value_bin. It appends one feature-major bin column per training definition, binned with
 * that definition's training edges.
 */
#include "tree/walk/virtual_features.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "util/errors.h"

namespace vellox {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Walsh sign: +1 strictly above the threshold, -1 otherwise.
double walsh_sign(double v, double t) { return v > t ? 1.0 : -1.0; }

// Halving search of a category code among ascending levels; the position of
// an exact match or nothing.
bool find_level(const std::vector<double>& levels, double v, size_t& pos) {
  // The loop keeps base at the last level not above v. For levels {1, 3, 5} and v = 3: half 1
  // gives base 1 and size 2, then levels[2] = 5 > 3 gives size 1, so pos is 1 and it matches. For
  // v = 4 the loop ends the same way but levels[1] = 3 differs, so there is no match. A v below
  // every level leaves base at 0 and fails the equality.
  if (levels.empty()) return false;
  size_t base = 0;
  size_t size = levels.size();
  while (size > 1) {
    const size_t half = size / 2;
    if (levels[base + half] <= v) base += half;
    size -= half;
  }
  pos = base;
  return levels[base] == v;
}

double level_value(const std::vector<double>& levels, const std::vector<double>& values,
                   double v, double fallback) {
  size_t pos = 0;
  // The pos check covers a values vector shorter than levels; such a level falls back like an
  // unknown code.
  if (find_level(levels, v, pos) && pos < values.size()) return values[pos];
  return fallback;
}

// Shared formulas. `get(i)` reads operand i; `missing(v)` says whether an
// operand makes the result NaN (NaN for rows, any non-finite for columns).
template <class Get, class Missing>
double evaluate(const VirtualFeatureDef& def, Get&& get, Missing&& missing) {
  // Every branch except Identity returns NaN as soon as an operand counts as missing. Identity
  // returns the operand unchanged, so on columns its infinities survive.
  return std::visit(
      [&](const auto& d) -> double {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, vdef::Identity>) {
          return get(d.f);
        } else if constexpr (std::is_same_v<D, vdef::Ratio>) {
          const double a = get(d.i), b = get(d.j);
          if (missing(a) || missing(b)) return kNaN;
          // A positive floor keeps the denominator away from zero: a = 2, b = 0, eps_floor = 0.5
          // gives 4.
          return a / (d.eps_floor + std::fabs(b));
        } else if constexpr (std::is_same_v<D, vdef::Diff>) {
          const double a = get(d.i), b = get(d.j);
          if (missing(a) || missing(b)) return kNaN;
          return a - b;
        } else if constexpr (std::is_same_v<D, vdef::Product>) {
          const double a = get(d.i), b = get(d.j);
          if (missing(a) || missing(b)) return kNaN;
          return a * b;
        } else if constexpr (std::is_same_v<D, vdef::HingePos>) {
          const double a = get(d.i);
          if (missing(a)) return kNaN;
          return std::fmax(a - d.threshold, 0.0);
        } else if constexpr (std::is_same_v<D, vdef::HingeNeg>) {
          const double a = get(d.i);
          if (missing(a)) return kNaN;
          return std::fmax(d.threshold - a, 0.0);
        } else if constexpr (std::is_same_v<D, vdef::GatedAbove>) {
          const double g = get(d.gate_i), v = get(d.value_j);
          if (missing(g) || missing(v)) return kNaN;
          return g > d.threshold ? v : 0.0;
        } else if constexpr (std::is_same_v<D, vdef::GatedBelow>) {
          const double g = get(d.gate_i), v = get(d.value_j);
          if (missing(g) || missing(v)) return kNaN;
          return g > d.threshold ? 0.0 : v;
        } else if constexpr (std::is_same_v<D, vdef::CatMeanBy> ||
                             std::is_same_v<D, vdef::CatStdBy>) {
          // Only the category operand is read. The per-level values were fitted at training time,
          // so num_i plays no part in evaluation.
          const double c = get(d.cat_j);
          if (missing(c)) return kNaN;
          return level_value(d.levels, d.values, c, d.default_);
        } else if constexpr (std::is_same_v<D, vdef::CatDevBy>) {
          const double a = get(d.num_i), c = get(d.cat_j);
          if (missing(a) || missing(c)) return kNaN;
          return a - level_value(d.levels, d.means, c, d.default_mean);
        } else if constexpr (std::is_same_v<D, vdef::Log1p>) {
          const double a = get(d.i);
          if (missing(a)) return kNaN;
          // The clamp bounds the result below by log(1e-9), about -20.7, for any a - shift at or
          // below -1. a equal to shift gives log(1) = 0.
          return std::log(std::fmax(a - d.shift + 1.0, 1e-9));
        } else if constexpr (std::is_same_v<D, vdef::SqrtAbs>) {
          const double a = get(d.i);
          if (missing(a)) return kNaN;
          return std::sqrt(std::fabs(a));
        } else if constexpr (std::is_same_v<D, vdef::Square>) {
          const double a = get(d.i);
          if (missing(a)) return kNaN;
          return a * a;
        } else if constexpr (std::is_same_v<D, vdef::Walsh2>) {
          const double a = get(d.i), b = get(d.j);
          if (missing(a) || missing(b)) return kNaN;
          // A value equal to its threshold counts as -1, so a row on the cut lands on the lower
          // side.
          return walsh_sign(a, d.threshold_i) * walsh_sign(b, d.threshold_j);
        } else {
          static_assert(std::is_same_v<D, vdef::Walsh3>);
          const double a = get(d.i), b = get(d.j), c = get(d.k);
          if (missing(a) || missing(b) || missing(c)) return kNaN;
          return walsh_sign(a, d.threshold_i) * walsh_sign(b, d.threshold_j) *
                 walsh_sign(c, d.threshold_k);
        }
      },
      def);
}

}  // namespace

double eval_virtual_feature(const VirtualFeatureDef& def, std::span<const double> row) {
  // Bounds are checked on every read, so a definition with an index past the row throws rather
  // than reading outside the span.
  const auto get = [&](uint32_t i) -> double {
    if (i >= row.size()) {
      throw InternalError("synthesised feature reads column " + std::to_string(i) +
                          " of a row of " + std::to_string(row.size()) + " values");
    }
    return row[i];
  };
  return evaluate(def, get, [](double v) { return std::isnan(v); });
}

std::vector<double> compute_virtual_column(const VirtualFeatureDef& def,
                                           std::span<const std::vector<double>> columns) {
  // The first column sets the row count, so an empty store yields an empty column. Each operand
  // column must be at least that long, or get throws.
  if (columns.empty()) return {};
  const size_t n = columns[0].size();
  std::vector<double> out(n);
  for (size_t r = 0; r < n; ++r) {
    const auto get = [&](uint32_t i) -> double {
      if (i >= columns.size() || r >= columns[i].size()) {
        throw InternalError("synthesised feature reads column " + std::to_string(i) + ", row " +
                            std::to_string(r) + " outside the column store");
      }
      return columns[i][r];
    };
    out[r] = evaluate(def, get, [](double v) { return !std::isfinite(v); });
  }
  return out;
}

uint16_t virtual_value_bin(std::span<const double> edges, double v) {
  if (!std::isfinite(v)) return MISSING_BIN;
  if (edges.empty()) return 0;
  // lower_bound picks the first edge not below v. With edges {1, 2, 3}, v = 2 gives bin 1 and v =
  // 2.5 gives bin 2. v = 10 gives 3, which is clamped to bin 2.
  const size_t i = static_cast<size_t>(std::lower_bound(edges.begin(), edges.end(), v) -
                                       edges.begin());
  return static_cast<uint16_t>(std::min(i, edges.size() - 1));
}

void bin_virtual_features(const BinnedData& train, std::vector<uint16_t>& eval_bins,
                          std::vector<uint16_t>* lookup_keys, std::span<const double> x,
                          uint64_t n_rows, uint64_t n_cols) {
  if (train.virtual_defs.empty()) return;
  // x must hold at least n_rows full rows of n_cols values. Zero columns with any rows is rejected
  // explicitly, because the division guards n_cols with a floor of 1.
  if (x.size() / std::max<uint64_t>(n_cols, 1) < n_rows || (n_cols == 0 && n_rows > 0)) {
    throw InternalError("synthesised features: the evaluation matrix holds fewer than " +
                        std::to_string(n_rows) + " rows");
  }
  for (size_t k = 0; k < train.virtual_defs.size(); ++k) {
    // Definition k's edges sit at feature id virtual_first_id + k in the training bin edges.
    const uint64_t f = train.virtual_first_id + k;
    if (train.virtual_first_id == NO_VIRTUAL_FEATURES || f >= train.bin_edges.size()) {
      throw InternalError("synthesised feature " + std::to_string(k) + " has no bin edges");
    }
    const std::vector<double>& edges = train.bin_edges[f];
    // Each definition appends n_rows entries, so the virtual columns follow the existing
    // feature-major columns in definition order.
    const size_t start = eval_bins.size();
    eval_bins.resize(start + n_rows);
    for (uint64_t r = 0; r < n_rows; ++r) {
      const double v = eval_virtual_feature(train.virtual_defs[k], x.subspan(r * n_cols, n_cols));
      eval_bins[start + r] = virtual_value_bin(edges, v);
    }
    // The zero column keeps lookup_keys the same length and layout as eval_bins.
    if (lookup_keys != nullptr) lookup_keys->resize(lookup_keys->size() + n_rows, 0);
  }
}

VirtualFeatureDef virtual_feature_def_clone(const VirtualFeatureDef& def) { return def; }

}  // namespace vellox
