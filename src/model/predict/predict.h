// Bodies of the predict methods of VelloxModel, in two phases so that the
// Python layer can release the interpreter lock between them:
//
//   begin_*  (lock held): the argument checks that need only C++ values, in
//            the methods' order, then the engineered rows. Throws ValueError,
//            RuntimeError or NotImplementedError with the methods' texts.
//   run_*    (lock released): binning, then one parallel row loop on the
//            current worker pool. Throws only internal faults.
//
// The Python layer does the checks that need Python objects before begin_*:
// argument binding and borrows, the conversion of x (a 2-D float64 array,
// copied row-major into a RowMatrix) and the type check of init_score.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "model/model_record.h"

namespace vellox {

// A row-major f64 matrix: row r, column c at r * n_cols + c. Its values are
// owned, or borrowed through `view` when `values` is empty and `view` is not:
// the owner of borrowed rows keeps them alive and unchanged until the call
// that received them has run.
struct RowMatrix {
  std::vector<double> values;
  uint64_t n_rows = 0;
  uint64_t n_cols = 0;
  std::span<const double> view = {};

  std::span<const double> data() const {
    return values.empty() && !view.empty() ? view : std::span<const double>(values);
  }
};

enum class PredictMethod : uint8_t { Predict, Truncated, Checkpoints, Pruned, Masked, LeafIndices };

// One predict call between its two phases. Borrows the model, which must stay
// alive and unchanged until the call has run.
struct PredictCall {
  const VelloxModel* model = nullptr;
  PredictMethod method = PredictMethod::Predict;
  RowMatrix raw;                     // the input rows
  bool rows_are_raw = true;          // the model has no engineered columns
  std::vector<double> engineered;    // raw then engineered columns, when the model has them
  uint64_t width = 0;                // columns of the rows the trees see
  std::optional<std::vector<double>> init_score;
  uint64_t n_trees = 0;              // predict_truncated: trees used, clamped to the model
  std::vector<uint64_t> checkpoints; // predict_checkpoints: clamped, caller's order
  double tau = 0.0;                  // predict_pruned
  std::vector<uint8_t> mask;         // predict_with_tree_mask
  bool empty_result = false;         // predict_checkpoints with no checkpoints

  std::span<const double> rows() const {
    return rows_are_raw ? raw.data() : std::span<const double>(engineered);
  }
};

// Checks shared by the bodies (each raises its method's text; `method` is the
// prefix, for example "predict_truncated").
void check_init_score_length(const VelloxModel& m, std::string_view method, uint64_t n_rows,
                             uint64_t length);
void check_trained(const VelloxModel& m);
void check_input_width(const VelloxModel& m, std::string_view method, uint64_t n_cols);

// Number of raw columns the model was fitted on: the lookup-key columns of the
// training bins, which cover the raw columns and the synthesised ones only.
uint64_t fitted_input_width(const VelloxModel& m);

// The learning-rate factor of every tree's multiplier (a tree's dart weight
// times it): the learning rate, scaled for "multiclass" trees.
double tree_factor(const VelloxModel& m);

// predict(x, init_score=None). Checks: init_score length, trained, width.
PredictCall begin_predict(const VelloxModel& m, RowMatrix x,
                          std::optional<std::vector<double>> init_score);
// predict_truncated(x, n_trees, init_score=None).
PredictCall begin_predict_truncated(const VelloxModel& m, RowMatrix x, uint64_t n_trees,
                                    std::optional<std::vector<double>> init_score);
// predict_checkpoints: the multiclass refusal comes before every other check,
// also before the conversion of x; the Python layer calls it first, then
// returns [] at once for an empty list.
void check_checkpoints_supported(const VelloxModel& m);
PredictCall begin_predict_checkpoints(const VelloxModel& m, RowMatrix x,
                                      std::vector<uint64_t> checkpoints,
                                      std::optional<std::vector<double>> init_score);
// predict_pruned(x, tau): trained, width.
PredictCall begin_predict_pruned(const VelloxModel& m, RowMatrix x, double tau);
// predict_with_tree_mask(x, mask): trained, width.
PredictCall begin_predict_with_tree_mask(const VelloxModel& m, RowMatrix x,
                                         std::vector<uint8_t> mask);
// leaf_indices(x): trained, width.
PredictCall begin_leaf_indices(const VelloxModel& m, RowMatrix x);

// The five float-returning methods: predict (n_rows values, n_rows x n_classes
// row-major for "multiclass"), predict_truncated, predict_pruned and
// predict_with_tree_mask (same layout), predict_checkpoints (checkpoint-major:
// checkpoint j of row r at j * n_rows + r).
std::vector<double> run_predict(const PredictCall& call);
// A predict call's values with every "poisson" margin left a margin (the
// other tasks' values are margins already): the mean's cap would hide a
// margin that overflowed, so the fit guard checks these.
std::vector<double> run_predict_margins(const PredictCall& call);
// leaf_indices: entry of row r and tree t at r * n_trees + t.
std::vector<uint32_t> run_leaf_indices(const PredictCall& call);

}  // namespace vellox
