// Times save_model_file and load_model_file on a synthetic model of
// 1,000,000 training rows, 50 features and 200 trees.
// Usage: bench_save_load [path]   (default: $TMPDIR or /tmp, file removed after)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "io/model_file.h"
#include "model/model_record.h"

namespace {

using namespace vellox;

// Small deterministic generator: next adds a fixed increment to the state and scrambles the sum
// with shifts and multiplies, so a given seed always yields the same sequence and make_model
// builds the same model on every run.
struct SplitMix {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
  // Keeps the top 53 bits of next and scales them by 2^-53, giving a double in [0, 1); for example
  // next() >> 11 equal to 2^52 gives 0.5.
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

constexpr uint64_t kRows = 1'000'000;
constexpr uint64_t kFeatures = 50;
constexpr uint64_t kCategorical = 5;    // features 0..4, 20 codes each
constexpr uint64_t kWithMissing = 10;   // features 5..14, about 10% missing
constexpr size_t kTrees = 200;
constexpr int kDepth = 6;

// Bin indices are stored feature-major, row r of feature f at f * kRows + r, so all 50 million
// entries fill one vector; cll_hash_bins copies the bins of the categorical features and stays
// zero elsewhere.
BinnedData make_bins(SplitMix& rng) {
  BinnedData b;
  b.n_features = kFeatures;
  b.n_rows = kRows;
  b.n_raw_features = kFeatures;
  b.bin_indices.resize(kFeatures * kRows);
  b.cll_hash_bins.assign(kFeatures * kRows, 0);
  b.non_missing_offsets.push_back(0);
  for (uint64_t f = 0; f < kFeatures; ++f) {
    const bool categorical = f < kCategorical;
    const bool missing = f >= kCategorical && f < kCategorical + kWithMissing;
    std::vector<double> edges;
    const int n_edges = categorical ? 20 : 255;
    // Categorical edges are the codes 0..19; numeric edges step by 0.173 from about -21.97 at e =
    // 0 to about 21.97 at e = 254, and the jitter, under 0.01, leaves them ascending.
    for (int e = 0; e < n_edges; ++e) edges.push_back(categorical ? e : (e - 127) * 0.173 + rng.unit() * 0.01);
    uint32_t present = 0;
    for (uint64_t r = 0; r < kRows; ++r) {
      uint16_t bin = static_cast<uint16_t>(rng.next() % static_cast<uint64_t>(n_edges));
      // Only features 5..14 draw MISSING_BIN, about one row in ten, and only their non-missing
      // rows and bins go into the shared sparse lists.
      if (missing && rng.next() % 10 == 0) bin = MISSING_BIN;
      b.bin_indices[f * kRows + r] = bin;
      if (categorical) b.cll_hash_bins[f * kRows + r] = bin;
      if (bin != MISSING_BIN) {
        ++present;
        if (missing) {
          b.non_missing_row_indices.push_back(static_cast<uint32_t>(r));
          b.non_missing_bin_values.push_back(bin);
        }
      }
    }
    // One offset per feature after the leading 0, so non_missing_offsets ends with kFeatures + 1
    // entries and each feature without missing values adds an empty range.
    b.non_missing_offsets.push_back(b.non_missing_row_indices.size());
    b.bin_edges.push_back(std::move(edges));
    b.is_categorical.push_back(categorical);
    b.feature_has_missing.push_back(missing);
    b.feature_non_missing_count.push_back(present);
    b.cll_is_categorical.push_back(categorical);
    b.cll_n_bins.push_back(categorical ? 21 : 0);
  }
  return b;
}

// Builds a complete depth-6 tree in heap order: 127 nodes, the first 63 internal with children 2v
// + 1 and 2v + 2, the last 64 leaves with NO_FEATURE and child 0. Every per-node array gets one
// entry per node and the oblique feature and weight arrays two, keeping their lengths in step.
DecisionTree make_tree(SplitMix& rng) {
  DecisionTree t;
  const size_t n = (size_t{1} << (kDepth + 1)) - 1;
  const size_t internal = (size_t{1} << kDepth) - 1;
  for (size_t v = 0; v < n; ++v) {
    const bool leaf = v >= internal;
    t.split_features.push_back(leaf ? NO_FEATURE : static_cast<uint32_t>(rng.next() % kFeatures));
    t.split_bins.push_back(leaf ? 0 : static_cast<uint16_t>(rng.next() % 255));
    t.values.push_back(rng.unit() - 0.5);
    t.left_children.push_back(leaf ? 0 : static_cast<uint32_t>(2 * v + 1));
    t.right_children.push_back(leaf ? 0 : static_cast<uint32_t>(2 * v + 2));
    t.missing_goes_left.push_back(rng.next() % 2 == 0);
    t.is_oblique_split.push_back(false);
    t.is_cat_split.push_back(false);
    t.cat_left_masks.emplace_back();
    t.oblique_features.insert(t.oblique_features.end(), {NO_FEATURE, NO_FEATURE});
    t.oblique_weights.insert(t.oblique_weights.end(), {0.0f, 0.0f});
    t.oblique_thresholds.push_back(0.0f);
    t.cat_lookups.emplace_back();
    t.node_h_sum.push_back(rng.unit() * 1000.0);
    t.node_count.push_back(static_cast<uint32_t>(rng.next() % kRows));
    t.cat_pair_feat2.push_back(NO_FEATURE);
    t.cat_pair_bucket_map_a.emplace_back();
    t.cat_pair_bucket_map_b.emplace_back();
    t.cat_pair_cell_mask.push_back(0);
    t.cat_pair_k_buckets.push_back(0);
  }
  return t;
}

// Each tree also gets a validation loss and an in-sample bitset of (kRows + 63) / 64 = 15625
// words, one bit per training row; best_round points at the last tree.
VelloxModel make_model() {
  SplitMix rng{42};
  VelloxModel m;
  m.binned = make_bins(rng);
  m.n_features = kFeatures;
  for (size_t i = 0; i < kTrees; ++i) {
    m.trees.push_back(make_tree(rng));
    m.val_losses.push_back(rng.unit());
    std::vector<uint64_t> in_sample((kRows + 63) / 64);
    for (auto& word : in_sample) word = rng.next();
    m.tree_in_sample.push_back(std::move(in_sample));
  }
  m.best_round = kTrees - 1;
  return m;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  const bool own_file = argc < 2;
  if (own_file) {
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    path = std::string(tmp && *tmp ? tmp : "/tmp") + "/vellox_bench_save_load.json";
  } else {
    path = argv[1];
  }
  const VelloxModel model = make_model();

  auto t0 = std::chrono::steady_clock::now();
  save_model_file(model, path);
  const double save_s = seconds_since(t0);

  t0 = std::chrono::steady_clock::now();
  const VelloxModel loaded = load_model_file(path);
  const double load_s = seconds_since(t0);

  // The size comes from seeking to the end; if the file cannot be opened it stays 0.
  FILE* f = std::fopen(path.c_str(), "rb");
  long size = 0;
  if (f) {
    std::fseek(f, 0, SEEK_END);
    size = std::ftell(f);
    std::fclose(f);
  }
  // A path given on the command line is kept; only the default file is removed.
  if (own_file) std::remove(path.c_str());
  // The reload check compares only the tree count and the bin indices; a mismatch makes the exit
  // status 1.
  const bool same = loaded.trees.size() == model.trees.size() &&
                    loaded.binned->bin_indices == model.binned->bin_indices;
  std::printf("rows %llu, features %llu, trees %zu, file %.1f MB\n", static_cast<unsigned long long>(kRows),
              static_cast<unsigned long long>(kFeatures), kTrees, size / 1e6);
  std::printf("save %.3f s (goal < 3 s), load %.3f s (goal < 3 s), reloaded %s\n", save_s, load_s,
              same ? "equal" : "DIFFERENT");
  return same ? 0 : 1;
}
