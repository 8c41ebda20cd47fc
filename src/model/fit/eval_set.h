// The evaluation rows of a fit, laid out like the training rows: the same
// columns in the same order, binned with the training edges.
#pragma once

#include <cstdint>
#include <vector>

namespace vellox {

struct EvalSet {
  std::vector<uint16_t> bins;         // feature-major: column f, row r at f * n_eval_rows + r
  std::vector<double> eval_y;         // n_eval_rows labels
  std::vector<double> eval_x;         // raw matrix, row-major; empty once released
  uint64_t n_eval_rows = 0;
  std::vector<uint16_t> lookup_keys;  // feature-major, n_eval_rows per column; may be empty
};

}  // namespace vellox
