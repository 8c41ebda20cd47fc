// Shared fixtures of the saved-model tests: a small trained-looking model that
// uses every kind of saved value, and helpers that edit compact JSON text.
#pragma once

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/model_file.h"
#include "model/model_record.h"

namespace vellox::io_test {

// 4 rows, 4 features: f0 numeric, f1 categorical, f2 numeric with a missing
// row, f3 synthesised (a ratio of f0 and f1).
inline BinnedData make_bins() {
  BinnedData b;
  b.n_features = 4;
  b.n_rows = 4;
  b.bin_indices = {0, 1, 2, 2,  0, 2, 1, 3,  0, MISSING_BIN, 1, 0,  0, 0, 1, 1};
  b.bin_edges = {{1.0, 2.0, 3.0}, {2.0, 5.0, 9.0}, {-0.5, 1e-7}, {0.25, 1e16}};
  b.is_categorical = {false, true, false, false};
  b.feature_has_missing = {false, false, true, false};
  b.feature_non_missing_count = {4, 4, 3, 4};
  b.non_missing_offsets = {0, 0, 0, 3, 3};
  b.non_missing_row_indices = {0, 2, 3};
  b.non_missing_bin_values = {0, 1, 0};
  b.cll_hash_bins = {0, 0, 0, 0,  0, 2, 1, 3,  0, 0, 0, 0,  0, 0, 0, 0};
  b.cll_is_categorical = {false, true, false, false};
  b.cll_n_bins = {0, 4, 0, 1};
  b.n_raw_features = 3;
  b.virtual_first_id = 3;
  b.virtual_defs = {vdef::Ratio{0, 1, 0.001}};
  b.split_pessimism = 0.5;
  b.cat_prototype_bins = 7;
  b.cat_audit_strength = 0.25;
  b.split_contrast_penalty = 1.5;
  b.signal_gate = 0.125;
  return b;
}

// A tree with a numeric root, a categorical node, an oblique node, a
// categorical-pair node and a score node, leaf terms and one lookup table.
inline DecisionTree make_tree(double scale) {
  DecisionTree t;
  const uint32_t N = NO_FEATURE;
  // 0: numeric f0 -> 1, 2; 1: categorical f1 -> 3, 4; 2: oblique (0, 2) -> 5, 6;
  // 5: categorical pair (f1, f0) -> 7, 8; 6: score -> 9, 10; the rest leaves.
  t.split_features = {0, 1, 0, N, N, 1, SCORE_FEATURE, N, N, N, N};
  const size_t n = t.split_features.size();
  t.split_bins = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (size_t i = 0; i < n; ++i) t.values.push_back(scale * (static_cast<double>(i) - 4.5));
  t.left_children = {1, 3, 5, 0, 0, 7, 9, 0, 0, 0, 0};
  t.right_children = {2, 4, 6, 0, 0, 8, 10, 0, 0, 0, 0};
  t.missing_goes_left = {true, false, true, true, true, false, true, true, true, true, true};
  t.is_oblique_split = {false, false, true, false, false, false, false, false, false, false, false};
  t.is_cat_split = {false, true, false, false, false, false, false, false, false, false, false};
  t.cat_left_masks.assign(n, {});
  t.cat_left_masks[1] = {0b1010, std::numeric_limits<uint64_t>::max()};
  t.oblique_features.assign(2 * n, N);
  t.oblique_features[4] = 0;
  t.oblique_features[5] = 2;
  t.oblique_weights.assign(2 * n, 0.0f);
  t.oblique_weights[4] = 0.5f;
  t.oblique_weights[5] = -1e-7f;
  t.oblique_thresholds.assign(n, 0.0f);
  t.oblique_thresholds[2] = 2.0f;
  t.oblique_thresholds[6] = 1e13f;
  t.cat_lookups.assign(n, std::nullopt);
  t.cat_lookups[3] = CatLookup{1, N, N, {0.5, -0.25, 3.0}, 0.125, false, 0, 0, 0};
  t.cat_lookups[8] = CatLookup{0, 2, N, {1.0}, -1.0, true, 16, 4, 0};
  t.ramp_k = 2;
  t.ramp_slopes.assign(2 * n, 0.0);
  t.ramp_features.assign(2 * n, N);
  t.ramp_slopes[8] = 0.75;
  t.ramp_features[8] = 2;
  t.leaf_pair_slopes.assign(n, 0.0);
  t.leaf_pair_slopes[4] = -2.5;
  t.leaf_pair_features.assign(2 * n, N);
  t.leaf_pair_features[8] = 0;
  t.leaf_pair_features[9] = 1;
  t.quad_n_interactions = 1;
  t.quad_pairs = {{0, 2}};
  t.quad_slopes.assign(n, 0.0);
  t.quad_slopes[7] = 1e-6;
  for (size_t i = 0; i < n; ++i) {
    t.node_h_sum.push_back(static_cast<double>(n - i) * 0.5);
    t.node_count.push_back(static_cast<uint32_t>(n - i));
  }
  t.cat_pair_feat2.assign(n, N);
  t.cat_pair_feat2[5] = 0;
  t.cat_pair_bucket_map_a.assign(n, {});
  t.cat_pair_bucket_map_b.assign(n, {});
  t.cat_pair_bucket_map_a[5] = {0, 1, 1, 0};
  t.cat_pair_bucket_map_b[5] = {1, 0, 255};
  t.cat_pair_cell_mask.assign(n, 0);
  t.cat_pair_cell_mask[5] = 0b0110;
  t.cat_pair_k_buckets.assign(n, 0);
  t.cat_pair_k_buckets[5] = 2;
  return t;
}

inline VelloxModel make_model() {
  VelloxModel m;
  m.task = "binary";
  m.eval_metric = "a \"quoted\" \\ path\nwith \xc3\xa9 and \x01";
  m.seed = std::numeric_limits<uint64_t>::max();
  m.jit_catpair_k_buckets = 255;
  m.complement_debias_mode = 200;
  m.monotone_constraints = {1, -1, 0};
  m.cat_features = {false, true, false};
  m.feature_view_groups = {0, 4294967295u};
  m.class_base_scores = {0.5, -3.0};
  m.base_score = -0.000015;
  m.vertical_prior = VerticalPrior{0.5, {{1.0, 2.0}, {}}, {{0.1, 0.2, 0.3}, {}}};
  m.cfe_tuples = {{1, 2}, {}};
  m.cfe_tables = {CfeTable{{12, {0.5, {1.0, 2.0}}}, {-4, {3.0, {}}}}};
  m.cat_offset_maps = {OrderedCtrMap{{-3, 0.5}, {7, 1.25}}, OrderedCtrMap{}};
  // Tables that produce no engineered column (no single-feature entry, no
  // pair or triple table, no fold-evidence dimension), so the four bins
  // stay the raw columns and the synthesised one.
  m.ordered_ctr_maps = {OrderedCtrMap{{std::numeric_limits<int64_t>::min(), 1.0},
                                      {std::numeric_limits<int64_t>::max(), -1.0}}};
  m.ordered_ctr_pair_features = {{0, 1}};
  m.ordered_ctr_triple_features = {{0, 1, 2}};
  m.val_losses = {0.7, 0.65, 0.6};
  m.best_round = 2;
  m.trees = {make_tree(1.0), make_tree(-0.1)};
  m.dart_tree_weights = {1.0, 0.5};
  m.binned = make_bins();
  m.n_features = 4;
  m.tree_in_sample = {{5, std::numeric_limits<uint64_t>::max()}, {}};
  m.sumdiff_pairs = {{0, 1}};
  m.sumdiff_edges = {{1.0}, {2.0}};
  return m;
}

// The text of one JSON value starting at text[pos]; pos moves past it.
inline std::string_view scan_value(std::string_view text, size_t& pos) {
  const size_t start = pos;
  int depth = 0;
  bool in_string = false;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (in_string) {
      if (c == '\\') ++pos;
      else if (c == '"') {
        in_string = false;
        if (depth == 0) { ++pos; break; }
      }
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') ++depth;
    else if (c == ']' || c == '}') {
      if (depth == 0) break;
      if (--depth == 0) { ++pos; break; }
    } else if (c == ',' && depth == 0) break;
  }
  return text.substr(start, pos - start);
}

struct Entry {
  std::string key;
  std::string value;
};

// Top-level entries of a compact JSON object.
inline std::vector<Entry> entries_of(std::string_view obj) {
  std::vector<Entry> out;
  size_t pos = 1;
  while (pos < obj.size() && obj[pos] != '}') {
    const size_t key_end = obj.find('"', pos + 1);
    Entry e;
    e.key = std::string(obj.substr(pos + 1, key_end - pos - 1));
    pos = key_end + 2;  // past the quote and the colon
    e.value = std::string(scan_value(obj, pos));
    out.push_back(std::move(e));
    if (obj[pos] == ',') ++pos;
  }
  return out;
}

inline std::string object_of(const std::vector<Entry>& entries) {
  std::string s = "{";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) s += ',';
    s += '"' + entries[i].key + "\":" + entries[i].value;
  }
  return s + "}";
}

inline std::string array_of(const std::vector<Entry>& entries) {
  std::string s = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) s += ',';
    s += entries[i].value;
  }
  return s + "]";
}

inline const std::string kEnvelopeHead = "{\"format_version\":1,\"model\":";

inline std::string envelope(const std::string& model_text) { return kEnvelopeHead + model_text + "}"; }

// The model object of a saved file's text.
inline std::string model_object(const std::string& file_text) {
  return file_text.substr(kEnvelopeHead.size(), file_text.size() - kEnvelopeHead.size() - 1);
}

inline std::string with_value(const std::string& model_obj, std::string_view key, std::string value) {
  auto entries = entries_of(model_obj);
  for (auto& e : entries)
    if (e.key == key) e.value = std::move(value);
  return object_of(entries);
}

inline std::string& value_of(std::vector<Entry>& entries, std::string_view key) {
  for (auto& e : entries)
    if (e.key == key) return e.value;
  static std::string none;
  return none;
}

// The message of the RuntimeError that loading text raises, or "" if it loads.
inline std::string load_error(const std::string& text, const std::string& path = "m.json") {
  try {
    deserialize_model(text, path);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace vellox::io_test
