// What the labels of a "multiclass" fit must be, checked before training
// starts, and the class-indicator target of the supervised bin merge.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vellox {

// Labels are class indices: finite, non-negative whole numbers below 65,536.
inline constexpr uint64_t kMulticlassLabelLimit = 65536;

// ValueError "{name}[{i}] = {value} is not a class label (a whole number
// from 0 to 65535)" for the first label that is not one.
void check_multiclass_labels(std::span<const double> labels, const std::string& name);

// ValueError "{name}[{i}] = {value} is not a class of the training labels
// (n_classes {K})" for the first label at or above n_classes (the labels
// are already class labels).
void check_labels_below(std::span<const double> labels, const std::string& name,
                        uint64_t n_classes);

// Training rows are addressed by 32-bit row lists: ValueError beyond them.
void check_multiclass_row_count(uint64_t n_rows);

// Target of the supervised bin merge: K = max(2, L + 1) columns (L the
// largest label class), row i holding indicator(class of y_i, capped at
// K - 1) minus the class shares; and the mean of the squared entries.
struct MergeTargets {
  uint64_t n_classes = 2;
  std::vector<double> targets;  // row-major n_rows x K
  double variance = 0.0;
};
MergeTargets multiclass_merge_targets(std::span<const double> y, uint64_t n_rows);

}  // namespace vellox
