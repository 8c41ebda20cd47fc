// The new-row binners (which the predict methods also use) against a plain
// std::lower_bound statement of the rule, over edge counts that exercise every
// tail of the sixteen-lane lockstep search and values on, between and beyond
// the edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "tree/bins/bin_rows.h"
#include "tree/bins/binned_data.h"

namespace vellox {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

uint16_t reference_bin(double v, const std::vector<double>& e, bool categorical) {
  if (e.empty() || std::isnan(v)) return MISSING_BIN;
  const size_t i = static_cast<size_t>(std::lower_bound(e.begin(), e.end(), v) - e.begin());
  if (!categorical) return static_cast<uint16_t>(std::min(i, e.size() - 1));
  return i < e.size() && e[i] == v ? static_cast<uint16_t>(i) : MISSING_BIN;
}

TEST(BinRowsReference, EveryLayoutMatchesTheLowerBoundRule) {
  const size_t edge_counts[] = {0, 1, 2, 3, 7, 15, 16, 17, 31, 33, 255, 256, 1000};
  const size_t n_cols = std::size(edge_counts) * 2;  // each count numeric, then categorical
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);

  std::vector<std::vector<double>> edges(n_cols);
  std::vector<bool> categorical(n_cols);
  for (size_t k = 0; k < std::size(edge_counts); ++k) {
    std::vector<double> e(edge_counts[k]);
    for (double& v : e) v = u(rng);
    std::sort(e.begin(), e.end());
    e.erase(std::unique(e.begin(), e.end()), e.end());
    edges[2 * k] = e;
    edges[2 * k + 1] = e;
    categorical[2 * k + 1] = true;
  }

  // 37 rows: two full lanes of sixteen and a tail.
  const size_t n_rows = 37;
  std::vector<double> x(n_rows * n_cols);
  for (size_t r = 0; r < n_rows; ++r) {
    for (size_t c = 0; c < n_cols; ++c) {
      const std::vector<double>& e = edges[c];
      double v = u(rng) * 1.5;
      switch (r % 9) {
        case 0: v = e.empty() ? 0.0 : e[rng() % e.size()]; break;  // on an edge
        case 1: v = kNaN; break;
        case 2: v = (r & 1) ? kInf : -kInf; break;
        case 3: v = -0.0; break;
        case 4: v = e.empty() ? 1.0 : e.back(); break;
        default: break;
      }
      x[r * n_cols + c] = v;
    }
  }

  const std::vector<uint16_t> rm = bin_rows_parallel(x, n_rows, n_cols, edges, categorical);
  const std::vector<uint16_t> fm = bin_columns_parallel(x, n_rows, n_cols, edges, categorical);
  for (size_t c = 0; c < n_cols; ++c) {
    const std::vector<uint16_t> one = apply_feature_bins(x, n_rows, n_cols, edges, categorical, c);
    for (size_t r = 0; r < n_rows; ++r) {
      const uint16_t want = reference_bin(x[r * n_cols + c], edges[c], categorical[c]);
      ASSERT_EQ(rm[r * n_cols + c], want) << "row-major, row " << r << " column " << c;
      ASSERT_EQ(fm[c * n_rows + r], want) << "feature-major, row " << r << " column " << c;
      ASSERT_EQ(one[r], want) << "one column, row " << r << " column " << c;
    }
  }
}

}  // namespace
}  // namespace vellox
