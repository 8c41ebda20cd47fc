// Benchmark of one multi-output node split: 100,000 rows x 32 numeric
// features (256 bins, fixed random softmax data), K = 3 and 10 classes,
// diagonal and full statistics, sequential (one worker) and parallel
// dispatch. Prints the best of several runs in milliseconds.
// Usage: bench_multiout [rows] [features] [threads] [repeats]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "tree/split/multiout/multiout_node_split.h"
#include "util/parallel.h"

using namespace vellox;

namespace {

struct Data {
  BinnedData bins;
  std::vector<double> g, h, p;
};

Data make_data(uint64_t n, uint64_t nf, size_t K, uint64_t n_bins, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Data d;
  d.bins.n_rows = n;
  d.bins.n_features = nf;
  d.bins.n_raw_features = nf;
  d.bins.bin_indices.resize(n * nf);
  for (uint64_t f = 0; f < nf; ++f) {
    d.bins.bin_edges.push_back(std::vector<double>(n_bins, 0.0));
    d.bins.is_categorical.push_back(false);
    for (uint64_t r = 0; r < n; ++r) d.bins.bin_indices[f * n + r] = static_cast<uint16_t>(rng() % n_bins);
  }
  d.g.resize(K * n);
  d.h.resize(K * n);
  d.p.resize(n * K);
  std::vector<double> e(K);
  for (uint64_t r = 0; r < n; ++r) {
    const size_t y = u(rng) < 0.5 ? d.bins.bin_indices[r] * K / n_bins : rng() % K;
    double z = 0.0;
    for (size_t k = 0; k < K; ++k) z += (e[k] = std::exp(u(rng)));
    for (size_t k = 0; k < K; ++k) {
      const double p = e[k] / z;
      d.p[r * K + k] = p;
      d.g[k * n + r] = p - (k == y ? 1.0 : 0.0);
      d.h[k * n + r] = p * (1.0 - p);
    }
  }
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const uint64_t nf = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 32;
  const size_t threads = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : available_processors();
  const int repeats = argc > 4 ? std::atoi(argv[4]) : 5;
  const uint64_t n_bins = 256;
  const MultiOutSettings settings{1.0, 0.0, 1e-3, 0.0, 0.0, 0.0};
  std::vector<uint32_t> rows(n);
  for (uint64_t r = 0; r < n; ++r) rows[r] = static_cast<uint32_t>(r);
  std::vector<uint64_t> features(nf);
  for (uint64_t f = 0; f < nf; ++f) features[f] = f;

  std::printf("rows %llu, features %llu, bins %llu, best of %d\n", static_cast<unsigned long long>(n),
              static_cast<unsigned long long>(nf), static_cast<unsigned long long>(n_bins), repeats);
  std::printf("%-3s %-9s %-12s %10s %10s\n", "K", "stats", "dispatch", "ms", "gain");
  for (size_t K : {size_t{3}, size_t{10}}) {
    const Data d = make_data(n, nf, K, n_bins, 11);
    const MultiOutData data{d.bins, d.g, d.h, d.p, K, n};
    std::vector<double> G(K, 0.0), H(K, 0.0);
    for (size_t k = 0; k < K; ++k)
      for (uint64_t r = 0; r < n; ++r) {
        G[k] += d.g[k * n + r];
        H[k] += d.h[k * n + r];
      }
    for (bool full : {false, true}) {
      for (size_t pool_size : {size_t{1}, threads}) {
        WorkerPool pool(pool_size);
        MultiOutScanScratch scratch;
        scratch.size_for(K, n_bins, full);
        MultiOutParallelScratch parallel;
        double best_ms = 1e300, gain = 0.0;
        for (int i = 0; i < repeats; ++i) {
          const auto t0 = std::chrono::steady_clock::now();
          const SplitCandidate c = pool.run([&] {
            return multiout_node_split(data, settings, rows, features, G, H, scratch, 7, full, JitCatPairConfig{}, 0,
                                       &parallel);
          });
          const auto t1 = std::chrono::steady_clock::now();
          best_ms = std::min(best_ms, std::chrono::duration<double, std::milli>(t1 - t0).count());
          gain = c.gain;
        }
        char dispatch[32];
        std::snprintf(dispatch, sizeof dispatch, pool_size == 1 ? "sequential" : "parallel/%zu", pool_size);
        std::printf("%-3zu %-9s %-12s %10.2f %10.4f\n", K, full ? "full" : "diagonal", dispatch, best_ms, gain);
      }
    }
  }
  return 0;
}
