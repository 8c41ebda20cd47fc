/*
 * Checks multiclass labels and row counts before training, and builds the centred class-indicator
 * targets of the supervised bin merge. check_multiclass_labels accepts only class labels.
 * check_labels_below compares labels against a known class count. Both stop at the first bad index
 * and print its value through label_text.
 */
#include "model/multiclass/multiclass_labels.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "model/multiclass/multiclass_gradients.h"
#include "util/errors.h"

namespace vellox {

namespace {

// Shortest text that reads back as the same double (NaN, inf, -inf spelled so).
std::string label_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Whole numbers under 1e15 print without a fraction. Other values use %.17g, which has enough
  // digits to read back as the same double.
  if (v == std::trunc(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<int64_t>(v));
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

bool is_class_label(double v) {
  // The limit is exclusive, so 65535 passes and 65536 fails.
  return std::isfinite(v) && v >= 0.0 && v == std::trunc(v) &&
         v < static_cast<double>(kMulticlassLabelLimit);
}

}  // namespace

void check_multiclass_labels(std::span<const double> labels, const std::string& name) {
  for (size_t i = 0; i < labels.size(); ++i) {
    if (!is_class_label(labels[i])) {
      throw ValueError(name + "[" + std::to_string(i) + "] = " + label_text(labels[i]) +
                       " is not a class label (a whole number from 0 to 65535)");
    }
  }
}

void check_labels_below(std::span<const double> labels, const std::string& name,
                        uint64_t n_classes) {
  for (size_t i = 0; i < labels.size(); ++i) {
    if (class_index(labels[i]) >= n_classes) {
      throw ValueError(name + "[" + std::to_string(i) + "] = " + label_text(labels[i]) +
                       " is not a class of the training labels (n_classes " +
                       std::to_string(n_classes) + ")");
    }
  }
}

void check_multiclass_row_count(uint64_t n_rows) {
  // Row ids elsewhere are uint32_t, so 4294967295 is the largest count allowed.
  if (n_rows > 0xFFFFFFFFull) {
    throw ValueError("multiclass training takes at most 4294967295 rows (got " +
                     std::to_string(n_rows) + ")");
  }
}

MergeTargets multiclass_merge_targets(std::span<const double> y, uint64_t n_rows) {
  MergeTargets out;
  uint64_t largest = 0;
  for (uint64_t i = 0; i < n_rows; ++i) largest = std::max(largest, class_index(y[i]));
  // Example y = {0, 2, 2}: largest is 2, K = 3, and the shares are (1/3, 0, 2/3).
  const uint64_t K = n_rows == 0 ? 2 : std::max<uint64_t>(2, largest + 1);
  out.n_classes = K;
  std::vector<double> share(K, 0.0);
  for (uint64_t i = 0; i < n_rows; ++i) share[std::min(class_index(y[i]), K - 1)] += 1.0;
  const double denom = static_cast<double>(std::max<uint64_t>(n_rows, 1));
  for (double& p : share) p = p / denom;
  out.targets.resize(n_rows * K);
  double sq = 0.0;
  for (uint64_t i = 0; i < n_rows; ++i) {
    const uint64_t c = std::min(class_index(y[i]), K - 1);
    for (uint64_t k = 0; k < K; ++k) {
      // Continuing the example, row 0 gets (2/3, 0, -2/3) and rows 1 and 2 get (-1/3, 0, 1/3). The
      // sum of squares is 8/9 + 2/9 + 2/9 = 4/3.
      const double t = (k == c ? 1.0 : 0.0) - share[k];
      out.targets[i * K + k] = t;
      sq += t * t;
    }
  }
  // sq is divided by the row count, not by rows x K, so the example gives 4/9.
  out.variance = sq / static_cast<double>(n_rows);
  return out;
}

}  // namespace vellox
