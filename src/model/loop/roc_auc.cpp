#include "model/loop/roc_auc.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "model/task_kind.h"

namespace vellox {

double roc_auc(std::span<const double> labels, std::span<const double> margins, size_t n) {
  // (margin, positive) pairs in ascending margin order. The sort is stable
  // and `<` leaves a NaN margin unordered against everything, i.e. equal.
  std::vector<std::pair<double, bool>> rows(n);
  size_t n_pos = 0;
  for (size_t i = 0; i < n; ++i) {
    rows[i] = {margins[i], is_positive_label(labels[i])};
    n_pos += rows[i].second ? 1 : 0;
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  // Rank sum of the positives; a tie group spans the positions within 1e-12
  // of its first member and takes the mean of its 1-based ranks.
  double rank_sum = 0.0;
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && std::fabs(rows[j].first - rows[i].first) <= 1e-12) ++j;
    const double avg_rank = (static_cast<double>(i + 1) + static_cast<double>(j)) / 2.0;
    for (size_t k = i; k < j; ++k) {
      if (rows[k].second) rank_sum += avg_rank;
    }
    i = j;
  }
  const double pos = static_cast<double>(n_pos);
  const double neg = static_cast<double>(n - n_pos);
  const double auc = (rank_sum - pos * (pos + 1.0) / 2.0) / (pos * neg);
  return std::clamp(auc, 0.0, 1.0);
}

}  // namespace vellox
