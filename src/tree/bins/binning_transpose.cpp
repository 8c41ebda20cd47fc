#include "tree/bins/binning_transpose.h"

#include <algorithm>
#include <memory>

#include "util/parallel.h"

namespace vellox {

void for_each_column(std::span<const double> x, uint64_t n_rows, uint64_t n_cols,
                     const std::function<void(uint64_t, std::span<const double>)>& f) {
  if (n_cols == 0) return;
  const uint64_t group = std::min(n_cols, kColumnGroup);
  // Column g of the group at g * n_rows. Left uninitialised: every entry is
  // written before it is read, and the row blocks touch its pages in parallel.
  const std::unique_ptr<double[]> buf(new double[group * n_rows]);
  constexpr size_t kRowsPerTask = 8192;
  for (uint64_t c0 = 0; c0 < n_cols; c0 += group) {
    const uint64_t g_n = std::min(group, n_cols - c0);
    parallel_chunks(n_rows, kRowsPerTask, [&](size_t begin, size_t end) {
      for (size_t r = begin; r < end; ++r) {
        const double* row = x.data() + r * n_cols + c0;
        for (uint64_t g = 0; g < g_n; ++g) buf[g * n_rows + r] = row[g];
      }
    });
    parallel_for_each(g_n, [&](size_t g) {
      f(c0 + g, std::span<const double>(buf.get() + g * n_rows, n_rows));
    });
  }
}

}  // namespace vellox
