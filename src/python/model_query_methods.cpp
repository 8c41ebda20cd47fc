// The inspection and editing methods of VelloxModel: getters with a shared
// borrow that copy what they return, and the two editors (set_tree_weights,
// add_leaf_corrections) with an exclusive borrow. The bodies are in
// model/model_queries.h; none needs a trained model.
#include <Python.h>

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "model/model_queries.h"
#include "python/arg_binder.h"
#include "python/convert.h"
#include "python/model_object.h"
#include "python/py_ref.h"
#include "python/results.h"

namespace vellox::py {
namespace {

// Empty parameter list shared by every signature here whose method takes no arguments.
constexpr std::span<const ParamSpec> kNoParams{};

// Shared by split_op_counts and lookup_op_counts, each of which reports exactly five counts and
// returns them as one tuple of ints.
PyObject* five_ints(const std::array<uint64_t, 5>& counts) { return int_tuple_result(counts); }

// ---- tree_info() ---------------------------------------------------------------

constexpr MethodSignature kTreeInfo{"VelloxModel", "tree_info", kNoParams,
                                    "Per tree, in order: (leaf count, split-node count)."};

// Builds one 2-tuple per tree, in tree order. For example, a tree with 3 leaves and 2 splits
// followed by a single-leaf tree gives [(3, 2), (1, 0)]. The list is created at full length and
// each slot is filled in place. PyRef::checked throws if the list cannot be created.
PyObject* tree_info_body(const VelloxModel& m) {
  const std::vector<std::pair<uint64_t, uint64_t>> info = tree_info(m);
  PyRef list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(info.size())));
  for (size_t i = 0; i < info.size(); ++i) {
    // Copies the pair into a plain two-element array so that int_tuple_result, the helper used for
    // the five-count tuples, also builds this 2-tuple.
    const uint64_t pair[2] = {info[i].first, info[i].second};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), int_tuple_result(pair));
  }
  // Hands the list's only reference to the caller, so the PyRef no longer releases it.
  return list.release();
}

VELLOX_MODEL_METHOD(6, kTreeInfo, tree_info_body);

// ---- tree_weights() / set_tree_weights(weights) ------------------------------------

constexpr MethodSignature kTreeWeights{
    "VelloxModel", "tree_weights", kNoParams,
    "Per-tree weights; an empty list means every tree weighs 1.0."};

// The weights come back as a Python list of floats, copied from what tree_weights returns.
PyObject* tree_weights_body(const VelloxModel& m) { return float_list_result(tree_weights(m)); }

VELLOX_MODEL_METHOD(7, kTreeWeights, tree_weights_body);

constexpr ParamSpec kSetWeightsParams[] = {{"weights"}};
constexpr MethodSignature kSetWeights{
    "VelloxModel", "set_tree_weights", kSetWeightsParams,
    "One finite, non-negative weight per tree, or an empty list to clear them. "
    "predict_pruned and predict_with_tree_mask do not apply tree weights."};

// Takes a non-const model because it edits it. The body itself only converts argument 0 into a
// vector of doubles and returns None. It does no checking of its own, so the weight count and
// values are checked inside set_tree_weights or not at all.
PyObject* set_tree_weights_body(VelloxModel& m, const BoundArgs& args) {
  set_tree_weights(m, args.take<std::vector<double>>(0));
  return none_result();
}

VELLOX_MODEL_METHOD(8, kSetWeights, set_tree_weights_body);

// ---- task_name() / n_classes() -----------------------------------------------------

constexpr MethodSignature kTaskName{"VelloxModel", "task_name", kNoParams};
PyObject* task_name_body(const VelloxModel& m) { return str_result(task_name(m)); }
VELLOX_MODEL_METHOD(9, kTaskName, task_name_body);

constexpr MethodSignature kNClasses{"VelloxModel", "n_classes", kNoParams};
PyObject* n_classes_body(const VelloxModel& m) { return int_result(n_classes(m)); }
VELLOX_MODEL_METHOD(10, kNClasses, n_classes_body);

// ---- split_op_counts() / lookup_op_counts() ---------------------------------------

constexpr MethodSignature kSplitOps{
    "VelloxModel", "split_op_counts", kNoParams,
    "Split nodes by kind: (numeric, categorical, categorical-on-numeric, oblique, "
    "categorical-pair)."};
// The tuple order follows set_tree_weights' sibling docstring: numeric, categorical,
// categorical-on-numeric, oblique, categorical-pair.
PyObject* split_op_counts_body(const VelloxModel& m) { return five_ints(split_op_counts(m)); }
VELLOX_MODEL_METHOD(11, kSplitOps, split_op_counts_body);

constexpr MethodSignature kLookupOps{
    "VelloxModel", "lookup_op_counts", kNoParams,
    "Leaf lookup tables by kind and their cells: (single, pair, triple, numeric, cells)."};
// The first four entries count tables by kind, while the fifth counts their cells, so it is not
// part of a total over the kinds.
PyObject* lookup_op_counts_body(const VelloxModel& m) { return five_ints(lookup_op_counts(m)); }
VELLOX_MODEL_METHOD(14, kLookupOps, lookup_op_counts_body);

// ---- val_loss_history() / best_tree_count() ---------------------------------------

constexpr MethodSignature kValLoss{"VelloxModel", "val_loss_history", kNoParams};
PyObject* val_loss_history_body(const VelloxModel& m) {
  return float_list_result(val_loss_history(m));
}
VELLOX_MODEL_METHOD(15, kValLoss, val_loss_history_body);

constexpr MethodSignature kBestTrees{"VelloxModel", "best_tree_count", kNoParams};
PyObject* best_tree_count_body(const VelloxModel& m) { return int_result(best_tree_count(m)); }
VELLOX_MODEL_METHOD(16, kBestTrees, best_tree_count_body);

// ---- add_leaf_corrections(tree_idx, node_idx, delta) ------------------------------

constexpr ParamSpec kCorrectionsParams[] = {{"tree_idx"}, {"node_idx"}, {"delta"}};
constexpr MethodSignature kCorrections{
    "VelloxModel", "add_leaf_corrections", kCorrectionsParams,
    "Adds delta[i] to leaf node_idx[i] of tree tree_idx[i]. Every entry is checked before any "
    "is applied, so a failing call changes nothing."};

PyObject* add_leaf_corrections_body(VelloxModel& m, const BoundArgs& args) {
  const std::vector<uint32_t> tree_idx = args.take<std::vector<uint32_t>>(0);
  const std::vector<uint32_t> node_idx = args.take<std::vector<uint32_t>>(1);
  const std::vector<double> delta = args.take<std::vector<double>>(2);
  add_leaf_corrections(m, tree_idx, node_idx, delta);
  return none_result();
}

VELLOX_MODEL_METHOD(17, kCorrections, add_leaf_corrections_body);

// ---- n_trees() / feature_split_counts() -------------------------------------------

constexpr MethodSignature kNTrees{"VelloxModel", "n_trees", kNoParams};
PyObject* n_trees_body(const VelloxModel& m) { return int_result(n_trees(m)); }
VELLOX_MODEL_METHOD(20, kNTrees, n_trees_body);

constexpr MethodSignature kFeatureSplits{
    "VelloxModel", "feature_split_counts", kNoParams,
    "Per feature, the number of split nodes that use it (both features of an oblique split)."};
// Returned as a list of floats. An oblique split counts once for each of its two features, so
// three numeric splits plus one oblique split sum to 5.
PyObject* feature_split_counts_body(const VelloxModel& m) {
  return float_list_result(feature_split_counts(m));
}
VELLOX_MODEL_METHOD(21, kFeatureSplits, feature_split_counts_body);

}  // namespace
}  // namespace vellox::py
