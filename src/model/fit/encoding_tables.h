// Learned tables of the categorical encodings and the vertical prior that the
// model record owns.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vellox {

// Category key -> one value (ordered statistics, category offsets).
using OrderedCtrMap = std::unordered_map<int64_t, double>;

// Tuple key -> (row count, per-dimension sums) of categorical fold evidence.
using CfeTable = std::unordered_map<int64_t, std::pair<double, std::vector<double>>>;

// Engineered columns of a matrix, one vector of n_rows values per column.
using ColumnList = std::vector<std::vector<double>>;

// Additive per-feature prior of vertical initialisation.
struct VerticalPrior {
  double mean = 0.0;
  std::vector<std::vector<double>> edges;    // ascending, one vector per raw feature
  std::vector<std::vector<double>> effects;  // indexed by the edges strictly below the value
};

}  // namespace vellox
