// The AVX2 paths of the histogram kernels and the split-scan gains against
// their baseline paths, bit for bit. Skipped on CPUs without AVX2.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "tree/split/histogram_kernels.h"
#include "tree/split/split_scan_detail.h"
#include "util/cpu_features.h"

namespace vellox {
namespace {

#define SKIP_WITHOUT_AVX2() \
  if (!cpu_has_avx2()) GTEST_SKIP() << "this CPU has no AVX2"

// Same bits, NaN payloads included.
void expect_same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i)
    EXPECT_EQ(0, std::memcmp(&a[i], &b[i], sizeof(double))) << "entry " << i << ": " << a[i] << " vs " << b[i];
}

// Values with cancellations, signed zeros, tiny and huge magnitudes and
// non-finite entries, so any reordering or fused operation would show.
std::vector<double> awkward_values(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> nd;
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) {
    switch (rng() % 16) {
      case 0: v[i] = -0.0; break;
      case 1: v[i] = 1e-310 * nd(rng); break;
      case 2: v[i] = 1e300 * nd(rng); break;
      case 3: v[i] = std::numeric_limits<double>::infinity(); break;
      default: v[i] = nd(rng) * std::exp(nd(rng)); break;
    }
  }
  return v;
}

TEST(SimdPaths, ElementwiseKernelsMatchBaselineForEveryLength) {
  SKIP_WITHOUT_AVX2();
  // Lengths around the vector widths, so every tail shape runs.
  for (size_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 255, 256, 257}) {
    const std::vector<double> p = awkward_values(n, 1 + n), c = awkward_values(n, 1000 + n);
    std::vector<double> o1(n + 1, 7.0), o2(n + 1, 7.0);
    hist::subtract_span_baseline(p.data(), c.data(), o1.data(), n);
    hist::subtract_span_avx2(p.data(), c.data(), o2.data(), n);
    expect_same_bits(o1, o2);  // the slot past the end stays untouched

    // An interleaved accumulator of n bins plus the missing pair.
    const std::vector<double> acc = awkward_values(2 * n + 2, 2000 + n);
    std::vector<double> g1(n + 1, 7.0), h1(n + 1, 7.0), g2(n + 1, 7.0), h2(n + 1, 7.0);
    hist::unpack_accumulator_baseline(acc.data(), n, g1.data(), h1.data());
    hist::unpack_accumulator_avx2(acc.data(), n, g2.data(), h2.data());
    expect_same_bits(g1, g2);
    expect_same_bits(h1, h2);

    std::vector<double> og1 = awkward_values(n + 1, 3000 + n), oh1 = awkward_values(n + 1, 4000 + n);
    std::vector<double> og2 = og1, oh2 = oh1;
    hist::fold_accumulator_baseline(acc.data(), n, og1.data(), oh1.data());
    hist::fold_accumulator_avx2(acc.data(), n, og2.data(), oh2.data());
    expect_same_bits(og1, og2);
    expect_same_bits(oh1, oh2);
  }
}

// Left sums as a scan forms them, for bins with the given sums.
void prefix(const std::vector<double>& gs, const std::vector<double>& hs, std::vector<double>& gl,
            std::vector<double>& hl) {
  gl.resize(gs.size());
  hl.resize(hs.size());
  double g = 0.0, h = 0.0;
  for (size_t i = 0; i < gs.size(); ++i) {
    g += gs[i];
    h += hs[i];
    gl[i] = g;
    hl[i] = h;
  }
}

TEST(SimdPaths, SplitGainsMatchBaseline) {
  SKIP_WITHOUT_AVX2();
  std::mt19937_64 rng(21);
  std::normal_distribution<double> nd;
  struct Case {
    double lambda, l1, gamma, min_child_weight;
    GradHessSum add_l, add_r;
  };
  // Plain, L1 (the soft threshold), gamma, a weight bar that rejects some
  // sides, and missing sums on either side.
  const Case cases[] = {
      {1.0, 0.0, 0.0, 1.0, {}, {}},
      {0.5, 0.7, 0.3, 1.0, {}, {}},
      {0.0, 2.0, 0.0, 0.0, {1.5, 2.0}, {}},
      {1.0, 0.0, 0.1, 15.0, {}, {-0.75, 3.0}},
      {1e-3, 1e-6, 0.0, 1e-3, {1e-300, 1e-300}, {}},
  };
  for (const Case& c : cases) {
    for (size_t m : {1, 2, 3, 4, 5, 63, 64}) {
      std::vector<double> gs(m), hs(m);
      for (size_t i = 0; i < m; ++i) {
        gs[i] = nd(rng) * 3.0;
        hs[i] = (i % 5 == 0) ? 0.0 : std::abs(nd(rng)) * 2.0;  // empty bins too
      }
      std::vector<double> gl, hl;
      prefix(gs, hs, gl, hl);
      scan::FeatureGain fg;
      fg.lambda = c.lambda;
      fg.l1 = c.l1;
      fg.gamma = c.gamma;
      fg.parent_term = 0.25;
      const GradHessSum nm{gl.back() + 0.5, hl.back() + 4.0};
      std::vector<double> a(m + 1, 7.0), w(m + 1, 7.0);
      scan::base_gains_baseline(fg, gl.data(), hl.data(), m, nm, c.add_l, c.add_r, c.min_child_weight, a.data());
      scan::base_gains_avx2(fg, gl.data(), hl.data(), m, nm, c.add_l, c.add_r, c.min_child_weight, w.data());
      expect_same_bits(a, w);
    }
  }
}

}  // namespace
}  // namespace vellox
