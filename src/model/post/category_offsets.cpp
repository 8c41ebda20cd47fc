// Category offsets of a "binary" model.
#include "model/post/category_offsets.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "model/loop/ensemble_margins.h"
#include "util/errors.h"
#include "util/numeric.h"

namespace vellox {
namespace {

// Passes beyond four are ignored.
constexpr uint64_t kMaxPasses = 4;
constexpr double kMaxOffset = 2.0;
// Margins are clamped before the sigmoid so exp never overflows.
constexpr double kMarginClamp = 35.0;
// Keeps each unweighted row's hessian positive even when p saturates at 0 or 1.
constexpr double kMinHessian = 1e-12;
constexpr double kNegligibleOffset = 1e-12;

struct KeySums {
  double g = 0.0;
  double h = 0.0;
};

}  // namespace

void fit_category_offsets(VelloxModel& m, const BinnedData& bins, const TrainingRows& rows) {
  // Cleared before every early return, so a gated-off run leaves no maps.
  m.cat_offset_maps.clear();
  const uint64_t n = rows.n;
  const uint64_t n_cols = rows.n_cols;
  // !(smooth > 0) also turns away a NaN smoothing value.
  if (m.task != "binary" || !(m.cat_offset_smooth > 0.0) || n_cols == 0 || n == 0 ||
      m.cat_offset_passes == 0) {
    return;
  }
  if (rows.labels.size() < n || rows.x.size() < n * n_cols ||
      (rows.sample_weight && rows.sample_weight->size() < n)) {
    throw InternalError("category offsets: labels, rows or weights do not cover the rows");
  }
  std::vector<uint64_t> features;
  // Only entries that match an existing raw column count.
  const uint64_t listed = std::min<uint64_t>(m.cat_features.size(), n_cols);
  for (uint64_t f = 0; f < listed; ++f) {
    if (m.cat_features[f]) features.push_back(f);
  }
  std::vector<double> margins = binned_ensemble_margins(m, bins, n, rows.start);
  // One map per raw column; non-categorical columns keep an empty map.
  m.cat_offset_maps.assign(n_cols, OrderedCtrMap{});
  const double smooth = std::max(m.cat_offset_smooth, 0.0);
  const uint64_t passes = std::min(m.cat_offset_passes, kMaxPasses);

  std::unordered_map<int64_t, KeySums> sums;
  std::unordered_map<int64_t, double> offsets;
  for (uint64_t pass = 0; pass < passes; ++pass) {
    for (const uint64_t f : features) {
      sums.clear();
      offsets.clear();
      for (uint64_t r = 0; r < n; ++r) {
        const double x = rows.x[r * n_cols + f];
        // Non-finite raw values have no key and get no offset.
        if (!std::isfinite(x)) continue;
        const double p = 1.0 / (1.0 + std::exp(-clamp_keep_nan(margins[r], -kMarginClamp,
                                                               kMarginClamp)));
        double g = p - rows.labels[r];
        double h = std::max(p * (1.0 - p), kMinHessian);
        if (rows.sample_weight) {
          const double w = (*rows.sample_weight)[r];
          // A non-finite or non-positive weight zeroes the row's contribution; the key it creates
          // then has h = 0 and is skipped below.
          const double weight = std::isfinite(w) && w > 0.0 ? w : 0.0;
          g *= weight;
          h *= weight;
        }
        // The key truncates toward zero, so 2.7 and 2.2 share key 2 and -2.7 becomes -2.
        KeySums& s = sums[saturating_cast<int64_t>(x)];
        s.g += g;
        s.h += h;
      }
      // Every key is settled on its own sums; the visiting order of the map
      // changes nothing.
      OrderedCtrMap& map = m.cat_offset_maps[f];
      for (const auto& [key, s] : sums) {
        if (!(s.h > 0.0)) continue;
        // Example: G = -1.5, H = 2, smooth 1 give o = 1.5 / 3 = 0.5.
        const double o = clamp_keep_nan(-s.g / (s.h + smooth), -kMaxOffset, kMaxOffset);
        if (!(std::fabs(o) > kNegligibleOffset)) continue;
        // The map sums a key's offsets over passes; offsets holds only this pass's.
        map[key] += o;
        offsets[key] = o;
      }
      if (offsets.empty()) continue;
      // Margins take the new offsets at once, so later features and passes fit on top of them.
      for (uint64_t r = 0; r < n; ++r) {
        const double x = rows.x[r * n_cols + f];
        if (!std::isfinite(x)) continue;
        const auto it = offsets.find(saturating_cast<int64_t>(x));
        if (it != offsets.end()) margins[r] += it->second;
      }
    }
  }
}

}  // namespace vellox
