// Benchmark of the multi-output split search and growers on fixed random
// softmax data (numeric features, 256 bins):
//   node: one node split of all rows, K = 3 and 10 classes, diagonal and
//         full statistics;
//   grow: one depth-6 structure of all rows, K = 10, diagonal statistics,
//         depthwise and oblivious, with grower memory kept between trees;
//   deep: one coupled (full statistics) oblivious structure of depth 12 on
//         2,000 rows, K = 10, with the rise of the resident high-water mark
//         it causes (MB; /proc/self/status VmHWM, reset before the run);
// each on one worker and on `threads` workers. Prints the best of several
// runs: wall and process CPU milliseconds. `only` keeps the cases whose name
// contains it ("node", "depthwise", "oblivious", "deep").
// Usage: bench_multiout [rows] [features] [threads] [repeats] [only]
#include <time.h>

#include <fstream>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tree/grow/grow_multiout_depthwise.h"
#include "tree/grow/grow_multiout_oblivious.h"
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
    // Labels follow features 0 and 1, so a tree keeps splitting.
    const size_t y = u(rng) < 0.6 ? (d.bins.bin_indices[r] * K / n_bins + d.bins.bin_indices[n + r] % 2) % K
                                  : rng() % K;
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

double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

struct Timing {
  double wall = 1e300, cpu = 1e300;
};

// Best wall and CPU time of `repeats` runs of f on a pool of pool_size workers.
template <class F>
Timing time_best(size_t pool_size, int repeats, F&& f) {
  WorkerPool pool(pool_size);
  Timing best;
  for (int i = 0; i < repeats; ++i) {
    const double c0 = cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    pool.run(f);
    const auto t1 = std::chrono::steady_clock::now();
    best.cpu = std::min(best.cpu, cpu_ms() - c0);
    best.wall = std::min(best.wall, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

// VmHWM or VmRSS of this process in MB, 0 when unreadable.
double status_mb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
  }
  return 0.0;
}

// Lowers the high-water mark to the current resident set; false when the
// kernel does not allow it.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

void print_row(const char* what, size_t K, const char* stats, size_t pool_size, Timing t, double result) {
  char dispatch[32];
  std::snprintf(dispatch, sizeof dispatch, pool_size == 1 ? "1 worker" : "%zu workers", pool_size);
  std::printf("%-20s %-3zu %-9s %-11s %10.2f %10.2f %12.4f\n", what, K, stats, dispatch, t.wall, t.cpu, result);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const uint64_t nf = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 32;
  const size_t threads = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : available_processors();
  const int repeats = argc > 4 ? std::atoi(argv[4]) : 5;
  const std::string only = argc > 5 ? argv[5] : "";
  const auto wanted = [&](const char* name) { return std::string(name).find(only) != std::string::npos; };
  const uint64_t n_bins = 256;
  const MultiOutSettings settings{1.0, 0.0, 1e-3, 0.0, 0.0, 0.0};
  std::vector<uint32_t> rows(n);
  for (uint64_t r = 0; r < n; ++r) rows[r] = static_cast<uint32_t>(r);
  std::vector<uint64_t> features(nf);
  for (uint64_t f = 0; f < nf; ++f) features[f] = f;
  const std::vector<uint8_t> mask(nf, 1);

  std::printf("rows %llu, features %llu, bins %llu, best of %d\n", static_cast<unsigned long long>(n),
              static_cast<unsigned long long>(nf), static_cast<unsigned long long>(n_bins), repeats);
  std::printf("%-20s %-3s %-9s %-11s %10s %10s %12s\n", "case", "K", "stats", "dispatch", "wall ms", "cpu ms",
              "gain/nodes");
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
        if (!wanted("node split")) continue;
        MultiOutScanScratch scratch;
        scratch.size_for(K, n_bins, full);
        MultiOutParallelScratch parallel;
        double gain = 0.0;
        const Timing t = time_best(pool_size, repeats, [&] {
          gain = multiout_node_split(data, settings, rows, features, G, H, scratch, 7, full, JitCatPairConfig{}, 0,
                                     &parallel)
                     .gain;
        });
        print_row("node split", K, full ? "full" : "diagonal", pool_size, t, gain);
      }
    }
    if (K != 10) continue;
    MultiOutGrowParams prm;
    prm.K = K;
    prm.max_depth = 6;
    prm.rules.feature_mask = mask;
    prm.rules.seed = 3;
    prm.rules.lambda_reg = 1.0;
    prm.rules.min_child_weight = 1.0;
    MultiOutGrowBuffers buffers;  // kept between trees, as the rounds keep it
    prm.buffers = &buffers;
    for (bool oblivious : {false, true}) {
      for (size_t pool_size : {size_t{1}, threads}) {
        if (!wanted(oblivious ? "grow oblivious" : "grow depthwise")) continue;
        size_t nodes = 0;
        const Timing t = time_best(pool_size, repeats, [&] {
          nodes = (oblivious ? grow_multiout_tree_oblivious : grow_multiout_tree_depthwise)(d.bins, d.g, d.h, d.p,
                                                                                             rows, prm)
                      .n_nodes();
        });
        print_row(oblivious ? "grow oblivious" : "grow depthwise", K, "diagonal", pool_size, t,
                  static_cast<double>(nodes));
      }
    }
  }
  if (wanted("grow deep oblivious")) {
    const size_t K = 10;
    const uint64_t rows_deep = 2000;
    const Data d = make_data(rows_deep, nf, K, n_bins, 5);
    std::vector<uint32_t> deep_rows(rows_deep);
    for (uint64_t r = 0; r < rows_deep; ++r) deep_rows[r] = static_cast<uint32_t>(r);
    MultiOutGrowParams prm;
    prm.K = K;
    prm.max_depth = 12;
    prm.rules.feature_mask = mask;
    prm.rules.seed = 3;
    prm.rules.lambda_reg = 1.0;
    prm.coupled = true;
    const bool reset = reset_peak();
    const double before = status_mb("VmRSS");
    size_t nodes = 0;
    const Timing t = time_best(threads, 1, [&] {
      nodes = grow_multiout_tree_oblivious(d.bins, d.g, d.h, d.p, deep_rows, prm).n_nodes();
    });
    print_row("grow deep oblivious", K, "full", threads, t, static_cast<double>(nodes));
    if (reset) std::printf("  2,000 rows, depth 12: peak rise %.1f MB\n", status_mb("VmHWM") - before);
  }
  return 0;
}
