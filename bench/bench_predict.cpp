// Prediction throughput: a random 200-tree depth-6 ensemble over 50 numeric
// features (255 bins each), predicted on 1,000,000 rows on the process-wide
// pool, or on a pool of the thread count given as the first argument.
// Reports wall time and process CPU time per call on stderr (CPU time is the
// steadier figure on a shared machine).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <vector>

#include "model/predict.h"
#include "tree/bins/bin_rows.h"
#include "tree/tree_builder.h"
#include "util/parallel.h"

namespace {

using namespace vellox;

constexpr size_t kRows = 1'000'000;
constexpr size_t kCols = 50;
constexpr size_t kBins = 255;
constexpr size_t kTrees = 200;
constexpr size_t kDepth = 6;

DecisionTree random_tree(std::mt19937_64& rng) {
  TreeBuilder b = tree_builder_with_capacity(size_t{2} << kDepth);
  add_node(b);
  std::uniform_int_distribution<size_t> feat(0, kCols - 1), bin(0, kBins - 1);
  std::uniform_real_distribution<double> val(-1.0, 1.0);
  std::vector<std::pair<uint32_t, size_t>> todo{{0u, 0u}};
  while (!todo.empty()) {
    const auto [node, depth] = todo.back();
    todo.pop_back();
    b.node_count[node] = 1u << (kDepth - depth);
    if (depth == kDepth) {
      b.values[node] = val(rng);
      continue;
    }
    SplitCandidate c;
    c.gain = 1.0;
    c.feature = feat(rng);
    c.threshold_bin = bin(rng);
    c.missing_goes_left = (rng() & 1u) != 0;
    const auto [l, r] = apply_split_to_node(b, node, std::move(c), val(rng));
    todo.push_back({r, depth + 1});
    todo.push_back({l, depth + 1});
  }
  return tree_from_builder(std::move(b));
}

VelloxModel random_model(std::mt19937_64& rng) {
  VelloxModel m;
  m.learning_rate = 0.1;
  BinnedData d;
  d.n_features = d.n_raw_features = kCols;
  d.bin_edges.resize(kCols);
  for (auto& e : d.bin_edges) {
    for (size_t i = 0; i < kBins; ++i) e.push_back(static_cast<double>(i + 1) / kBins);
  }
  d.is_categorical.assign(kCols, false);
  d.cll_is_categorical.assign(kCols, false);
  d.cll_n_bins.assign(kCols, 0);
  m.binned = std::move(d);
  m.n_features = kCols;
  for (size_t t = 0; t < kTrees; ++t) m.trees.push_back(random_tree(rng));
  return m;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec) + double(u.ru_stime.tv_sec) +
         1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

std::optional<WorkerPool> pool;
double last_cpu = 0.0;

// Wall seconds of f; its process CPU seconds go to last_cpu.
template <class F>
double seconds(F&& f) {
  const double cpu0 = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  if (pool) {
    pool->run([&] { f(); });
  } else {
    f();
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  last_cpu = cpu_seconds() - cpu0;
  return wall;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) pool.emplace(static_cast<size_t>(std::atoi(argv[1])));
  std::mt19937_64 rng(42);
  const VelloxModel model = random_model(rng);
  RowMatrix x{std::vector<double>(kRows * kCols), kRows, kCols};
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (double& v : x.values) v = u(rng) < 0.01 ? std::nan("") : u(rng);

  double checksum = 0.0;
  for (int rep = 0; rep < 3; ++rep) {
    RowMatrix copy = x;
    std::vector<double> out;
    const double s = seconds([&] { out = run_predict(begin_predict(model, std::move(copy), std::nullopt)); });
    checksum += out[rep];
    std::fprintf(stderr,
                 "predict %zu x %zu, %zu trees of depth %zu: %.3f s (%.2f ns per row-tree), "
                 "cpu %.3f s\n",
                 kRows, kCols, kTrees, kDepth, s, s * 1e9 / (double(kRows) * kTrees), last_cpu);
  }
  // Binning alone (row-major bins with the training edges), part of the above.
  {
    std::vector<uint16_t> bins;
    const double s = seconds([&] {
      bins = bin_rows_parallel(x.values, kRows, kCols, model.binned->bin_edges,
                               model.binned->is_categorical);
    });
    checksum += bins[0];
    std::fprintf(stderr, "binning alone: %.3f s, cpu %.3f s\n", s, last_cpu);
  }
  // The same ensemble walked on raw rows (the masked variant takes no bins).
  {
    RowMatrix copy = x;
    std::vector<double> out;
    const double s = seconds(
        [&] { out = run_predict(begin_predict_with_tree_mask(model, std::move(copy), {})); });
    checksum += out[0];
    std::fprintf(stderr, "predict_with_tree_mask (raw rows): %.3f s, cpu %.3f s\n", s, last_cpu);
  }
  std::fprintf(stderr, "checksum %.17g\n", checksum);
  return 0;
}
