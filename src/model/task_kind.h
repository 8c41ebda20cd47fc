// The training task named by the `task` option. The text is compared exactly
// (case matters); any text that names no task trains the squared-error
// objective and is scored by mean squared error.
#pragma once

#include <string_view>

namespace vellox {

enum class TaskKind { Regression, Binary, Poisson, Rank, Multiclass, Other };

inline TaskKind parse_task(std::string_view task) {
  if (task == "regression") return TaskKind::Regression;
  if (task == "binary") return TaskKind::Binary;
  if (task == "poisson") return TaskKind::Poisson;
  if (task == "rank") return TaskKind::Rank;
  if (task == "multiclass") return TaskKind::Multiclass;
  return TaskKind::Other;
}

// A row of a two-class task is positive when its label exceeds 0.5; a NaN
// label is negative.
inline bool is_positive_label(double y) { return y > 0.5; }

}  // namespace vellox
