// Prediction throughput: a random 200-tree depth-6 ensemble over 50 numeric
// features (255 bins each), predicted on 1,000,000 rows on the process-wide
// pool, or on a pool of the thread count given as the first argument (0: the
// process-wide pool); then
// the same with symmetric trees (one feature and threshold per depth). Then
// a model with categorical fold evidence over 20 tuples (10 categorical
// columns and 10 of their pairs, 25 engineered columns): the engineered
// matrix build beside the binning and walk of the same call. Last, the
// first ensemble's shape over the 50 columns and 4 synthesised features
// (ratio, hinge, Walsh pair, per-category mean over 128 levels), which the
// walk evaluates from each raw row. Then an ensemble over 5 categorical
// columns of 100 codes and 20 numeric ones whose trees mix category and
// numeric splits (the shape of the categorical set of compare.py). Last,
// three "multiclass" ensembles of 10 classes and 200 rounds on 200,000 rows:
// per-class trees, and one structure per round copied per class (general
// and symmetric), as multi-output rounds store them.
// With "general" as the second argument, only the first ensemble is timed;
// with "categorical", only the categorical one; with "multiclass", only the
// multiclass ones.
// Reports wall time and process CPU time per call on stderr (CPU time is the
// steadier figure on a shared machine).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include "model/encodings/cat_fold_evidence.h"
#include "model/encodings/engineered_matrix.h"
#include "model/predict/predict.h"
#include "tree/bins/binning.h"
#include "tree/bins/bin_rows.h"
#include "tree/tree_builder.h"
#include "tree/walk/virtual_feature_def.h"
#include "util/parallel.h"

namespace {

using namespace vellox;

constexpr size_t kRows = 1'000'000;
constexpr size_t kCols = 50;
constexpr size_t kBins = 255;
constexpr size_t kTrees = 200;
constexpr size_t kDepth = 6;

// A complete depth-kDepth tree with random values; draw_split(depth) gives
// each internal node's split, drawn before the node's value.
template <class DrawSplit>
DecisionTree grow_random_tree(std::mt19937_64& rng, DrawSplit&& draw_split) {
  TreeBuilder b = tree_builder_with_capacity(size_t{2} << kDepth);
  add_node(b);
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
    SplitCandidate c = draw_split(depth);
    const auto [l, r] = apply_split_to_node(b, node, std::move(c), val(rng));
    todo.push_back({r, depth + 1});
    todo.push_back({l, depth + 1});
  }
  return tree_from_builder(std::move(b));
}

// A random depth-kDepth tree over features [0, n_features), split bins below
// each feature's edge count.
// With `symmetric`, every node of a depth takes that depth's split.
DecisionTree random_tree(std::mt19937_64& rng, const std::vector<std::vector<double>>& edges,
                         bool symmetric = false) {
  std::uniform_int_distribution<size_t> feat(0, edges.size() - 1);
  const auto draw = [&] {
    SplitCandidate c;
    c.gain = 1.0;
    c.feature = feat(rng);
    c.threshold_bin = std::uniform_int_distribution<size_t>(0, std::max<size_t>(edges[c.feature].size(), 1) - 1)(rng);
    c.missing_goes_left = (rng() & 1u) != 0;
    return c;
  };
  std::vector<SplitCandidate> level(kDepth);
  for (SplitCandidate& c : level) c = draw();
  return grow_random_tree(rng, [&](size_t depth) { return symmetric ? level[depth] : draw(); });
}

VelloxModel random_model(std::mt19937_64& rng, bool symmetric = false) {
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
  for (size_t t = 0; t < kTrees; ++t) m.trees.push_back(random_tree(rng, m.binned->bin_edges, symmetric));
  return m;
}


constexpr size_t kCatColumns = 5;
constexpr size_t kCatCodes = 100;
constexpr size_t kCatNumeric = 20;

// A random depth-kDepth tree whose splits are category splits (a random half
// of the codes go left) on the first kCatColumns columns three times in five,
// else numeric splits on the others.
DecisionTree random_category_tree(std::mt19937_64& rng, const std::vector<std::vector<double>>& edges) {
  return grow_random_tree(rng, [&](size_t) {
    SplitCandidate c;
    c.gain = 1.0;
    c.missing_goes_left = (rng() & 1u) != 0;
    if (rng() % 5 < 3) {
      c.feature = rng() % kCatColumns;
      c.is_cat = true;
      c.cat_mask = {rng(), rng() & ((uint64_t{1} << (kCatCodes - 64)) - 1)};
    } else {
      c.feature = kCatColumns + rng() % kCatNumeric;
      c.threshold_bin = rng() % edges[c.feature].size();
    }
    return c;
  });
}

VelloxModel category_model(std::mt19937_64& rng) {
  VelloxModel m;
  m.learning_rate = 0.1;
  const size_t width = kCatColumns + kCatNumeric;
  BinnedData d;
  d.n_features = d.n_raw_features = width;
  d.bin_edges.resize(width);
  d.is_categorical.assign(width, false);
  for (size_t c = 0; c < width; ++c) {
    const bool cat = c < kCatColumns;
    d.is_categorical[c] = cat;
    for (size_t i = 0; i < (cat ? kCatCodes : kBins); ++i) {
      d.bin_edges[c].push_back(cat ? static_cast<double>(i) : static_cast<double>(i + 1) / kBins);
    }
  }
  d.cll_is_categorical = d.is_categorical;
  d.cll_n_bins.assign(width, 0);
  m.binned = std::move(d);
  m.n_features = width;
  m.cat_features = m.binned->is_categorical;
  for (size_t t = 0; t < kTrees; ++t) m.trees.push_back(random_category_tree(rng, m.binned->bin_edges));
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

constexpr size_t kCatCols = 10;        // columns 0..9 categorical (50 codes), 10..19 numeric
constexpr size_t kEngCols = 2 * kCatCols;
constexpr size_t kFitRows = 100'000;   // rows the tables are fitted on

std::vector<double> engineered_rows(std::mt19937_64& rng, size_t n_rows) {
  std::vector<double> x(n_rows * kEngCols);
  std::uniform_int_distribution<int> code(0, 49);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (size_t r = 0; r < n_rows; ++r) {
    for (size_t c = 0; c < kEngCols; ++c) x[r * kEngCols + c] = c < kCatCols ? code(rng) : u(rng);
  }
  return x;
}

// Fold evidence fitted on kFitRows rows (10 single columns and 10 pairs),
// bins over the raw and training columns, and random trees over all of them.
VelloxModel engineered_model(std::mt19937_64& rng) {
  const std::vector<double> x = engineered_rows(rng, kFitRows);
  std::vector<double> y(kFitRows);
  for (size_t r = 0; r < kFitRows; ++r) {
    const double* row = x.data() + r * kEngCols;
    y[r] = std::fmod(row[0] * 7.0 + row[1] * 3.0, 11.0) + row[2] * 0.1 + row[kCatCols];
  }
  VelloxModel m;
  m.learning_rate = 0.1;
  m.cat_fold_evidence = true;
  m.cat_features.assign(kCatCols, true);
  m.cfe_max_pairs = 10;
  m.cfe_max_triples = 0;
  m.cfe_max_quads = 0;
  const ColumnList cols = fit_cat_fold_evidence(m, x, y, kFitRows, kEngCols);
  const size_t width = kEngCols + cols.size();
  std::vector<double> full(kFitRows * width);
  for (size_t r = 0; r < kFitRows; ++r) {
    std::copy_n(x.data() + r * kEngCols, kEngCols, full.data() + r * width);
    for (size_t c = 0; c < cols.size(); ++c) full[r * width + kEngCols + c] = cols[c][r];
  }
  BinnedData d = binned_data_from_columns(full, kFitRows, width, kBins, {}, 0);
  d.cll_is_categorical.resize(kEngCols);
  d.cll_n_bins.resize(kEngCols);
  d.cll_hash_bins.resize(kEngCols * kFitRows);
  m.binned = std::move(d);
  m.n_features = width;
  for (size_t t = 0; t < kTrees; ++t) m.trees.push_back(random_tree(rng, m.binned->bin_edges));
  return m;
}

double engineered_case(std::mt19937_64& rng) {
  const VelloxModel model = engineered_model(rng);
  const std::vector<double> x = engineered_rows(rng, kRows);
  double checksum = 0.0;
  for (int rep = 0; rep < 3; ++rep) {
    RowMatrix rows{x, kRows, kEngCols};
    PredictCall call;
    std::vector<double> out;
    const double build = seconds([&] { call = begin_predict(model, std::move(rows), std::nullopt); });
    const double build_cpu = last_cpu;
    const double walk = seconds([&] { out = run_predict(call); });
    checksum += out[rep];
    std::fprintf(stderr,
                 "fold evidence: %zu tuples, %llu engineered columns, %zu rows: build %.3f s "
                 "(cpu %.3f s), bin and walk %zu trees %.3f s (cpu %.3f s)\n",
                 model.cfe_tuples.size(),
                 static_cast<unsigned long long>(call.width - kEngCols), kRows, build, build_cpu,
                 kTrees, walk, last_cpu);
  }
  return checksum;
}

// The random ensemble's shape over kCols raw columns and four synthesised
// features with 32 edges each; trees draw their split features from all 54.
VelloxModel synthesised_model(std::mt19937_64& rng) {
  VelloxModel m;
  m.learning_rate = 0.1;
  BinnedData d;
  d.n_raw_features = kCols;
  d.bin_edges.resize(kCols);
  for (auto& e : d.bin_edges) {
    for (size_t i = 0; i < kBins; ++i) e.push_back(static_cast<double>(i + 1) / kBins);
  }
  vdef::CatMeanBy by_category{3, 4, {}, {}, 0.0};
  for (size_t l = 0; l < 128; ++l) {
    by_category.levels.push_back(static_cast<double>(l) / 128.0);
    by_category.values.push_back(static_cast<double>(l % 7));
  }
  d.virtual_defs = {vdef::Ratio{0, 1, 1e-3}, vdef::HingePos{2, 0.5},
                    vdef::Walsh2{5, 0.5, 6, 0.25}, std::move(by_category)};
  d.virtual_first_id = kCols;
  for (size_t k = 0; k < d.virtual_defs.size(); ++k) {
    std::vector<double> e;
    for (size_t i = 0; i < 32; ++i) e.push_back(static_cast<double>(i) / 16.0 - 0.5);
    d.bin_edges.push_back(std::move(e));
  }
  d.n_features = d.bin_edges.size();
  d.is_categorical.assign(d.n_features, false);
  d.cll_is_categorical.assign(d.n_features, false);
  d.cll_n_bins.assign(d.n_features, 0);
  m.binned = std::move(d);
  m.n_features = m.binned->n_features;
  for (size_t t = 0; t < kTrees; ++t) m.trees.push_back(random_tree(rng, m.binned->bin_edges));
  return m;
}

double category_case(std::mt19937_64& rng) {
  const size_t width = kCatColumns + kCatNumeric;
  RowMatrix x{std::vector<double>(kRows * width), kRows, width};
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (size_t r = 0; r < kRows; ++r) {
    for (size_t c = 0; c < width; ++c) {
      x.values[r * width + c] = c < kCatColumns ? static_cast<double>(rng() % kCatCodes) : u(rng);
    }
  }
  const VelloxModel model = category_model(rng);
  double checksum = 0.0;
  for (int rep = 0; rep < 3; ++rep) {
    RowMatrix copy = x;
    std::vector<double> out;
    const double s = seconds([&] { out = run_predict(begin_predict(model, std::move(copy), std::nullopt)); });
    checksum += out[rep];
    std::fprintf(stderr,
                 "category trees: predict %zu x %zu (%zu categorical), %zu trees of depth %zu: "
                 "%.3f s (%.2f ns per row-tree), cpu %.3f s\n",
                 kRows, width, kCatColumns, kTrees, kDepth, s, s * 1e9 / (double(kRows) * kTrees),
                 last_cpu);
  }
  return checksum;
}

// Three timed predict calls on copies of x; returns a checksum of the outputs.
double timed_predicts(const VelloxModel& model, const RowMatrix& x, const char* label) {
  double checksum = 0.0;
  for (int rep = 0; rep < 3; ++rep) {
    RowMatrix copy = x;
    std::vector<double> out;
    const double s = seconds([&] { out = run_predict(begin_predict(model, std::move(copy), std::nullopt)); });
    checksum += out[rep];
    std::fprintf(stderr,
                 "%s %zu x %zu, %zu trees of depth %zu over %llu features: %.3f s "
                 "(%.2f ns per row-tree), cpu %.3f s\n",
                 label, kRows, kCols, kTrees, kDepth, static_cast<unsigned long long>(model.n_features),
                 s, s * 1e9 / (double(kRows) * kTrees), last_cpu);
  }
  return checksum;
}

// A "multiclass" ensemble of kClasses classes over the first ensemble's bins:
// kClassRounds rounds of one depth-kDepth tree per class, each its own
// structure (per-class trees) or, with `shared`, one structure per round
// copied once per class with fresh leaf values, as multi-output rounds
// store it (symmetric structures with `symmetric`).
constexpr size_t kClasses = 10;
constexpr size_t kClassRounds = 200;
constexpr size_t kClassRows = 200'000;

VelloxModel class_model(std::mt19937_64& rng, bool shared, bool symmetric) {
  VelloxModel m = random_model(rng);
  m.trees.clear();
  m.task = "multiclass";
  m.n_classes = kClasses;
  std::uniform_real_distribution<double> val(-1.0, 1.0);
  for (size_t r = 0; r < kClassRounds; ++r) {
    const DecisionTree structure = random_tree(rng, m.binned->bin_edges, symmetric);
    for (size_t k = 0; k < kClasses; ++k) {
      m.trees.push_back(shared ? structure : random_tree(rng, m.binned->bin_edges, symmetric));
      if (shared && k > 0) {
        for (double& v : m.trees.back().values) v = val(rng);
      }
    }
  }
  return m;
}

double multiclass_cases(std::mt19937_64& rng, const RowMatrix& x) {
  const RowMatrix rows{std::vector<double>(x.values.begin(), x.values.begin() + kClassRows * kCols),
                       kClassRows, kCols};
  double checksum = 0.0;
  const struct {
    const char* label;
    bool shared, symmetric;
  } cases[] = {{"per-class trees", false, false},
               {"multi-output structures", true, false},
               {"multi-output symmetric structures", true, true}};
  for (const auto& cs : cases) {
    const VelloxModel model = class_model(rng, cs.shared, cs.symmetric);
    for (int rep = 0; rep < 3; ++rep) {
      RowMatrix copy = rows;
      std::vector<double> out;
      const double s =
          seconds([&] { out = run_predict(begin_predict(model, std::move(copy), std::nullopt)); });
      checksum += out[rep];
      std::fprintf(stderr,
                   "multiclass, %s: %zu x %zu, %zu classes x %zu rounds of depth %zu: %.3f s, "
                   "cpu %.3f s\n",
                   cs.label, kClassRows, kCols, kClasses, kClassRounds, kDepth, s, last_cpu);
    }
  }
  return checksum;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::atoi(argv[1]) > 0) pool.emplace(static_cast<size_t>(std::atoi(argv[1])));
  // A second argument "general" stops after the first ensemble;
  // "categorical" and "multiclass" time only those ensembles.
  const bool general_only = argc > 2 && std::string_view(argv[2]) == "general";
  const bool multiclass_only = argc > 2 && std::string_view(argv[2]) == "multiclass";
  std::mt19937_64 rng(42);
  if (argc > 2 && std::string_view(argv[2]) == "categorical") {
    std::fprintf(stderr, "checksum %.17g\n", category_case(rng));
    return 0;
  }
  const VelloxModel model = random_model(rng);
  RowMatrix x{std::vector<double>(kRows * kCols), kRows, kCols};
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (double& v : x.values) v = u(rng) < 0.01 ? std::nan("") : u(rng);
  if (multiclass_only) {
    std::fprintf(stderr, "checksum %.17g\n", multiclass_cases(rng, x));
    return 0;
  }

  double checksum = timed_predicts(model, x, "predict");
  if (general_only) {
    std::fprintf(stderr, "checksum %.17g\n", checksum);
    return 0;
  }
  const VelloxModel symmetric = random_model(rng, true);
  checksum += timed_predicts(symmetric, x, "predict, symmetric trees,");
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
  checksum += category_case(rng);
  checksum += engineered_case(rng);
  checksum += timed_predicts(synthesised_model(rng), x, "synthesised splits: predict");
  checksum += multiclass_cases(rng, x);
  std::fprintf(stderr, "checksum %.17g\n", checksum);
  return 0;
}
