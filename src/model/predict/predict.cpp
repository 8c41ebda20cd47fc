#include "model/predict/predict.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "model/fit/encoding_driver.h"
#include "model/encodings/engineered_matrix.h"
#include "model/predict/predict_context.h"
#include "model/predict/row_kernels.h"
#include "model/predict/row_kernels_classwise.h"
#include "tree/bins/bin_rows.h"
#include "tree/walk/byte_walk.h"
#include "tree/walk/heap_walk.h"
#include "tree/walk/walk_binned_thresholds.h"
#include "tree/walk/walk_raw.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox {

namespace {

constexpr const char* kNotTrained = "Model not trained yet. Call fit() first.";

bool is_multiclass(const VelloxModel& m) { return m.task == "multiclass"; }

// Expected init_score length: n_rows, times max(n_classes, 1) for
// "multiclass"; a product beyond 64 bits expects the largest u64 (never met).
uint64_t expected_init_length(const VelloxModel& m, uint64_t n_rows) {
  if (!is_multiclass(m)) return n_rows;
  const uint64_t k = std::max<uint64_t>(m.n_classes, 1);
  if (n_rows != 0 && k > std::numeric_limits<uint64_t>::max() / n_rows) {
    return std::numeric_limits<uint64_t>::max();
  }
  return n_rows * k;
}

void check_matrix(const RowMatrix& x) {
  if (x.n_cols != 0 && x.n_rows > std::numeric_limits<uint64_t>::max() / x.n_cols) {
    throw InternalError("predict: row matrix size overflows");
  }
  if (x.data().size() != x.n_rows * x.n_cols) {
    throw InternalError("predict: row matrix holds " + std::to_string(x.data().size()) +
                        " values for " + std::to_string(x.n_rows) + " x " +
                        std::to_string(x.n_cols));
  }
}

// The rows the trees see: the input rows followed by the model's engineered
// columns, which the walks then read with the training edges of those columns.
// Without engineered tables the input rows serve unchanged, for every method
// (a copy would change nothing but the cost).
void attach_rows(const VelloxModel& m, PredictCall& call) {
  call.width = call.raw.n_cols;
  call.rows_are_raw = true;
  if (!has_engineered_columns(m)) return;
  EngineeredMatrix rows = build_engineered_matrix(m, call.raw.data(), call.raw.n_rows, call.raw.n_cols);
  call.engineered = std::move(rows.values);
  call.width = rows.width;
  call.rows_are_raw = false;
}

PredictCall start_call(const VelloxModel& m, PredictMethod method, RowMatrix x) {
  check_matrix(x);
  PredictCall call;
  call.model = &m;
  call.method = method;
  call.raw = std::move(x);
  return call;
}

// Trained, width, then the rows: the checks every method ends with.
void finish_begin(const VelloxModel& m, std::string_view method, PredictCall& call) {
  check_trained(m);
  check_input_width(m, method, call.raw.n_cols);
  attach_rows(m, call);
}

// Fields common to every float method.
PredictContext base_context(const PredictCall& call) {
  const VelloxModel& m = *call.model;
  PredictContext c;
  c.rows = call.rows();
  c.width = call.width;
  c.raw_rows = call.raw.data();
  c.raw_width = call.raw.n_cols;
  c.n_rows = call.raw.n_rows;
  c.trees = m.trees;
  c.n_trees_used = m.trees.size();
  c.tree_factor = tree_factor(m);
  c.binned = &*m.binned;
  c.base_score = m.base_score;
  c.vertical_prior = &m.vertical_prior;
  c.class_base_scores = m.class_base_scores;
  c.n_classes = m.n_classes;
  c.trees_per_class = std::max<uint64_t>(m.multiclass_trees_per_class, 1);
  c.prob_avg = c.trees_per_class > 1 && m.prob_avg;
  return c;
}

void set_init_score(PredictContext& c, const PredictCall& call) {
  c.has_init_score = call.init_score.has_value();
  if (c.has_init_score) c.init_score = *call.init_score;
  c.use_vertical_prior = !c.has_init_score && !call.model->vertical_prior.effects.empty();
}

// Bins of one call; the context holds views into them.
struct CallBins {
  std::vector<uint16_t> bins;  // row-major or feature-major, as the context's form says
  std::vector<uint16_t> keys;  // feature-major lookup keys; empty unless needed
};

// Whether a copy has the shape of a symmetric tree: complete, in
// breadth-first order, one slot and threshold per level. Byte copies of
// other shapes are never symmetric, so they need not be made to find out.
bool symmetric_shape(const ThresholdTree& t) {
  if (t.depth > kMaxSymmetricDepth) return false;
  const size_t internal = (size_t{1} << t.depth) - 1;
  if (t.nodes.size() != 2 * internal + 1) return false;
  for (size_t first = 0; first < internal; first = 2 * first + 1) {
    const ThresholdNode& level = t.nodes[first];
    for (size_t i = first; i <= 2 * first; ++i) {
      const ThresholdNode& nd = t.nodes[i];
      if (nd.left != 2 * i + 1 || nd.slot != level.slot || !(nd.threshold == level.threshold)) {
        return false;
      }
    }
  }
  return true;
}

// Byte copies of the symmetric copies among those walked (not following a
// route group); empty entries for the others. Symmetric trees walk on byte
// codes by level bits; the others keep their threshold walk on the value
// block, which measures faster for them than a byte walk once the cost of
// the codes is counted. The codes are cut by the symmetric trees'
// thresholds only (byte_cols), so they stay few.
std::vector<ByteTree> symmetric_byte_copies(std::span<const ThresholdTree> copies,
                                            const RouteGroups& groups, uint64_t n_columns,
                                            ByteColumns& byte_cols) {
  const uint64_t n = copies.size();
  std::vector<ByteTree> bytes(n);
  std::vector<uint8_t> shaped(n, 0);
  std::vector<ThresholdTree> walked;
  bool any = false;
  for (uint64_t i = 0; i < n; ++i) {
    if (groups.follows(i)) continue;
    shaped[i] = symmetric_shape(copies[i]) ? 1 : 0;
    any = any || shaped[i];
    if (!groups.empty()) walked.push_back(copies[i]);
  }
  byte_cols = ByteColumns{};
  if (!any) return bytes;
  {
    // A tree whose columns have too many cuts among all walked trees keeps
    // its other walk.
    const ByteColumns all = byte_columns_of(groups.empty() ? copies : walked, n_columns);
    parallel_for_each(n, [&](size_t i) {
      if (!shaped[i]) return;
      ByteTree b = compile_byte_tree(copies[i], all);
      if (b.symmetric) bytes[i] = std::move(b);
    });
  }
  std::vector<ThresholdTree> symmetric;
  for (uint64_t i = 0; i < n; ++i) {
    if (!bytes[i].empty()) symmetric.push_back(copies[i]);
  }
  byte_cols = byte_columns_of(symmetric, n_columns);
  parallel_for_each(n, [&](size_t i) {
    if (!bytes[i].empty()) bytes[i] = compile_byte_tree(copies[i], byte_cols);
  });
  return bytes;
}

// Kept codes of the threshold columns that category nodes can read (empty
// for the others).
std::vector<std::vector<double>> category_codes_of(const BinnedData& d, const ThresholdColumns& cols,
                                                   const std::vector<uint8_t>& category_usable) {
  std::vector<std::vector<double>> out(cols.columns.size());
  for (size_t j = 0; j < out.size(); ++j) {
    const uint32_t f = cols.columns[j];
    if (f < category_usable.size() && category_usable[f]) out[j] = d.bin_edges[f];
  }
  return out;
}

// Threshold copies of the first n trees when every one of them can be copied
// (numeric splits on usable edges; categorical splits too where the heap
// walk runs, which alone walks them), so the rows need no bins; the copies
// route every row as its row-major bins would. Small calls keep the bins.
// Class-wise calls also find the route groups among the copies.
// `categorical`: the columns new rows bin by their codes.
bool use_thresholds(PredictContext& c, uint64_t n, bool class_wise,
                    const std::vector<bool>& categorical) {
  constexpr uint64_t kMinRows = 32;
  const BinnedData& d = *c.binned;
  if (c.n_rows < kMinRows || d.bin_edges.size() < c.width) return false;
  n = std::min<uint64_t>(n, c.trees.size());
  const std::vector<uint8_t> usable = threshold_usable_columns(d, c.width);
  const std::vector<uint8_t> category_usable =
      heap_walk_available() ? category_usable_columns(d, categorical, c.width) : std::vector<uint8_t>{};
  ThresholdColumns cols = threshold_columns_of(c.trees.first(n), c.width);
  std::vector<ThresholdTree> copies(n);
  std::vector<uint8_t> ok(n, 0);
  parallel_for_each(n, [&](size_t i) {
    copies[i] = compile_threshold_tree(c.trees[i], d, usable, cols, category_usable);
    ok[i] = copies[i].empty() ? 0 : 1;
  });
  for (const uint8_t b : ok) {
    if (b == 0) return false;
  }
  // The followers of route groups ride on their leaders: no copies of their
  // own, no part in the cut lists (theirs are the leaders').
  RouteGroups groups;
  if (class_wise) groups = find_route_groups(copies, c.n_classes, c.trees_per_class);
  ByteColumns byte_cols;
  std::vector<ByteTree> bytes = symmetric_byte_copies(copies, groups, cols.columns.size(), byte_cols);
  // General trees of depth at most 6 take the heap walk where it runs.
  std::vector<uint8_t> general(n, 0);
  if (heap_walk_available()) {
    for (uint64_t i = 0; i < n; ++i) general[i] = bytes[i].empty() && !groups.follows(i) ? 1 : 0;
  }
  c.heap = heap_set_of(copies, cols.columns.size(), general,
                       category_codes_of(d, cols, category_usable));
  for (uint64_t i = 0; i < n; ++i) {
    if (copies[i].has_categories() && c.heap.index[i] < 0) return false;
  }
  c.value_block_needed = false;
  c.byte_block_needed = false;
  c.heap_block_needed = false;
  for (uint64_t i = 0; i < n; ++i) {
    if (groups.follows(i)) continue;
    const bool heap = c.heap.index[i] >= 0;
    c.value_block_needed = c.value_block_needed || (bytes[i].empty() && !heap);
    c.byte_block_needed = c.byte_block_needed || !bytes[i].empty();
    c.heap_block_needed = c.heap_block_needed || heap;
  }
  fill_route_values(groups, copies, c.heap, bytes);
  c.route_groups = std::move(groups);
  c.byte_trees = std::move(bytes);
  c.byte_cols = std::move(byte_cols);
  c.threshold_trees = std::move(copies);
  c.threshold_cols = std::move(cols);
  c.form = RowForm::Thresholds;
  return true;
}

// Chooses how rows reach the walks of the first n trees and bins them: row-major
// bins when every such tree allows it, else feature-major bins (with lookup
// keys when the model fits lookup tables), raw rows when the width differs
// from the training bins (always with synthesised columns).
void choose_rows(PredictContext& c, const PredictCall& call, uint64_t n, bool raw_flags,
                 CallBins& storage) {
  const VelloxModel& m = *call.model;
  const BinnedData& d = *m.binned;
  const bool all_row_major = set_tree_flags(c, n, true, raw_flags);
  if (c.width == 0 || c.width != d.n_features) {
    c.form = RowForm::Raw;
    return;
  }
  const std::vector<bool> categorical = new_row_categorical(d, m.cat_features, call.raw.n_cols);
  if (all_row_major && use_thresholds(c, n, is_multiclass(m), categorical)) return;
  if (all_row_major) {
    storage.bins = bin_rows_parallel(c.rows, c.n_rows, c.width, d.bin_edges, categorical);
    c.form = RowForm::RowBins;
    c.row_bins = storage.bins;
    return;
  }
  storage.bins = bin_columns_parallel(c.rows, c.n_rows, c.width, d.bin_edges, categorical);
  if (m.cat_lookup_smooth > 0.0) {
    storage.keys = cat_lookup_keys(c.rows, c.n_rows, c.width, m.cat_features, d.is_categorical,
                                   d.bin_edges);
  }
  c.form = RowForm::ColumnBins;
  c.column_bins = storage.bins;
  c.lookup_keys = storage.keys;
}

// `means`: a "poisson" margin becomes its capped mean, as predict returns it.
std::vector<double> run_plain_predict(const PredictCall& call, bool means) {
  const VelloxModel& m = *call.model;
  PredictContext c = base_context(call);
  set_init_score(c, call);
  c.use_tree_weights = !m.dart_tree_weights.empty();
  c.dart_tree_weights = m.dart_tree_weights;
  c.soft = m.soft_predict_bandwidth > 0.0;
  c.soft_bandwidth = m.soft_predict_bandwidth;
  CallBins bins;
  if (c.soft) {
    set_tree_flags(c, c.n_trees_used, false, false);
    c.soft_scales = soft_scales_for(*m.binned, c.width);
  } else {
    choose_rows(c, call, c.n_trees_used, true, bins);
  }
  prepare_plain_trees(c);
  if (is_multiclass(m)) return predict_row_classwise_par_loop(c);
  c.apply_cat_offsets = m.task == "binary" && !m.cat_offset_maps.empty();
  c.cat_offset_maps = m.cat_offset_maps;
  c.exp_output = means && m.task == "poisson";
  return predict_row_par_loop(c);
}

std::vector<double> run_truncated(const PredictCall& call) {
  const VelloxModel& m = *call.model;
  PredictContext c = base_context(call);
  set_init_score(c, call);
  c.use_tree_weights = !m.dart_tree_weights.empty();
  c.dart_tree_weights = m.dart_tree_weights;
  c.n_trees_used = call.n_trees;
  CallBins bins;
  choose_rows(c, call, c.n_trees_used, false, bins);
  prepare_plain_trees(c);
  if (is_multiclass(m)) return predict_row_truncated_classwise_par_loop(c);
  c.exp_output = m.task == "poisson";
  return predict_row_truncated_par_loop(c);
}

std::vector<double> run_checkpoints(const PredictCall& call) {
  if (call.empty_result) return {};
  const VelloxModel& m = *call.model;
  PredictContext c = base_context(call);
  set_init_score(c, call);
  c.use_tree_weights = !m.dart_tree_weights.empty();
  c.dart_tree_weights = m.dart_tree_weights;
  c.tree_factor = m.learning_rate;
  c.checkpoints = call.checkpoints;
  c.n_trees_used = call.n_trees;
  CallBins bins;
  choose_rows(c, call, c.n_trees_used, false, bins);
  prepare_plain_trees(c);
  c.exp_output = m.task == "poisson";
  return predict_row_checkpoints_par_loop(c);
}

std::vector<double> run_pruned(const PredictCall& call) {
  const VelloxModel& m = *call.model;
  PredictContext c = base_context(call);
  set_init_score(c, call);
  c.tau = call.tau;
  set_tree_flags(c, c.n_trees_used, false, false);
  prepare_plain_trees(c);
  if (is_multiclass(m)) return predict_row_pruned_classwise_par_loop(c);
  return predict_row_pruned_par_loop(c);
}

std::vector<double> run_masked(const PredictCall& call) {
  const VelloxModel& m = *call.model;
  PredictContext c = base_context(call);
  set_init_score(c, call);
  c.tree_mask = call.mask;
  set_tree_flags(c, c.n_trees_used, false, false);
  prepare_plain_trees(c);
  if (is_multiclass(m)) return predict_row_masked_classwise_par_loop(c);
  return predict_row_masked_par_loop(c);
}

}  // namespace

void check_init_score_length(const VelloxModel& m, std::string_view method, uint64_t n_rows,
                             uint64_t length) {
  const uint64_t expected = expected_init_length(m, n_rows);
  if (length != expected) {
    throw ValueError(std::string(method) + ": init_score length (" + std::to_string(length) +
                     ") must equal expected length (" + std::to_string(expected) + ")");
  }
}

void check_trained(const VelloxModel& m) {
  if (!m.is_trained()) throw RuntimeError(kNotTrained);
}

uint64_t fitted_input_width(const VelloxModel& m) {
  if (!m.binned) return 0;
  const uint64_t keyed = m.binned->cll_is_categorical.size();
  const uint64_t synthesised = m.binned->virtual_defs.size();
  return keyed >= synthesised ? keyed - synthesised : 0;
}

double tree_factor(const VelloxModel& m) {
  return is_multiclass(m) ? m.learning_rate * m.multiclass_tree_lr_scale : m.learning_rate;
}

void check_input_width(const VelloxModel& m, std::string_view method, uint64_t n_cols) {
  const uint64_t expected = fitted_input_width(m);
  if (n_cols != expected) {
    throw ValueError(std::string(method) + ": x has " + std::to_string(n_cols) +
                     " columns but the model was fitted on " + std::to_string(expected));
  }
}

PredictCall begin_predict(const VelloxModel& m, RowMatrix x,
                          std::optional<std::vector<double>> init_score) {
  PredictCall call = start_call(m, PredictMethod::Predict, std::move(x));
  if (init_score) check_init_score_length(m, "predict", call.raw.n_rows, init_score->size());
  call.init_score = std::move(init_score);
  finish_begin(m, "predict", call);
  return call;
}

PredictCall begin_predict_truncated(const VelloxModel& m, RowMatrix x, uint64_t n_trees,
                                    std::optional<std::vector<double>> init_score) {
  PredictCall call = start_call(m, PredictMethod::Truncated, std::move(x));
  if (init_score) {
    check_init_score_length(m, "predict_truncated", call.raw.n_rows, init_score->size());
  }
  call.init_score = std::move(init_score);
  finish_begin(m, "predict_truncated", call);
  call.n_trees = std::min<uint64_t>(n_trees, m.trees.size());
  return call;
}

void check_checkpoints_supported(const VelloxModel& m) {
  if (is_multiclass(m)) {
    throw ValueError("predict_checkpoints: multiclass not supported (use predict_truncated)");
  }
}

PredictCall begin_predict_checkpoints(const VelloxModel& m, RowMatrix x,
                                      std::vector<uint64_t> checkpoints,
                                      std::optional<std::vector<double>> init_score) {
  check_checkpoints_supported(m);
  if (checkpoints.empty()) {
    PredictCall call;
    call.model = &m;
    call.method = PredictMethod::Checkpoints;
    call.empty_result = true;
    return call;
  }
  PredictCall call = start_call(m, PredictMethod::Checkpoints, std::move(x));
  if (init_score) {
    check_init_score_length(m, "predict_checkpoints", call.raw.n_rows, init_score->size());
  }
  call.init_score = std::move(init_score);
  finish_begin(m, "predict_checkpoints", call);
  uint64_t most = 0;
  for (uint64_t& cp : checkpoints) {
    cp = std::min<uint64_t>(cp, m.trees.size());
    most = std::max(most, cp);
  }
  call.checkpoints = std::move(checkpoints);
  call.n_trees = most;
  return call;
}

PredictCall begin_predict_pruned(const VelloxModel& m, RowMatrix x, double tau) {
  PredictCall call = start_call(m, PredictMethod::Pruned, std::move(x));
  finish_begin(m, "predict_pruned", call);
  call.tau = tau;
  return call;
}

PredictCall begin_predict_with_tree_mask(const VelloxModel& m, RowMatrix x,
                                         std::vector<uint8_t> mask) {
  PredictCall call = start_call(m, PredictMethod::Masked, std::move(x));
  finish_begin(m, "predict_with_tree_mask", call);
  call.mask = std::move(mask);
  return call;
}

PredictCall begin_leaf_indices(const VelloxModel& m, RowMatrix x) {
  PredictCall call = start_call(m, PredictMethod::LeafIndices, std::move(x));
  finish_begin(m, "leaf_indices", call);
  return call;
}

std::vector<double> run_predict(const PredictCall& call) {
  if (call.model == nullptr) throw InternalError("predict: call without a model");
  switch (call.method) {
    case PredictMethod::Predict:
      return run_plain_predict(call, true);
    case PredictMethod::Truncated:
      return run_truncated(call);
    case PredictMethod::Checkpoints:
      return run_checkpoints(call);
    case PredictMethod::Pruned:
      return run_pruned(call);
    case PredictMethod::Masked:
      return run_masked(call);
    case PredictMethod::LeafIndices:
      break;
  }
  throw InternalError("run_predict: leaf_indices returns integers; use run_leaf_indices");
}

std::vector<double> run_predict_margins(const PredictCall& call) {
  if (call.model == nullptr || call.method != PredictMethod::Predict) {
    throw InternalError("run_predict_margins: not a predict call");
  }
  return run_plain_predict(call, false);
}

std::vector<uint32_t> run_leaf_indices(const PredictCall& call) {
  if (call.model == nullptr || call.method != PredictMethod::LeafIndices) {
    throw InternalError("run_leaf_indices: not a leaf_indices call");
  }
  const VelloxModel& m = *call.model;
  const BinnedData& d = *m.binned;
  const auto rows = call.rows();
  const uint64_t n_rows = call.raw.n_rows;
  const uint64_t width = call.width;
  const uint64_t n_trees = m.trees.size();
  std::vector<uint32_t> out(n_rows * n_trees);
  constexpr size_t kRowChunk = 256;
  parallel_chunks(n_rows, kRowChunk, [&](size_t b, size_t e) {
    for (size_t r = b; r < e; ++r) {
      const auto x = rows.subspan(r * width, width);
      for (uint64_t t = 0; t < n_trees; ++t) out[r * n_trees + t] = leaf_index_raw(m.trees[t], d, x);
    }
  });
  return out;
}

}  // namespace vellox
