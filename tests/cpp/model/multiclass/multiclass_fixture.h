// Labels for the multiclass loop tests.
#pragma once

#include <cstdint>
#include <vector>

#include "tree/bins/binned_data.h"

namespace vellox::multiclass_fixture {

// Labels of K classes read from the bins of features 0 and 1.
inline std::vector<double> labels_of(const BinnedData& d, uint64_t K) {
  std::vector<double> y(d.n_rows);
  for (uint64_t r = 0; r < d.n_rows; ++r) {
    y[r] = static_cast<double>((d.bin_indices[r] + d.bin_indices[d.n_rows + r] / 4) % K);
  }
  return y;
}

}  // namespace vellox::multiclass_fixture
