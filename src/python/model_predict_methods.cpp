// The predict methods of VelloxModel, leaf_indices and
// set_soft_predict_bandwidth: argument conversion and the Python-side checks
// around the two-phase bodies of model/predict/predict.h.
//
// Shape of every predict method, with a shared borrow held throughout:
//   1. convert the method's own arguments (n_trees, checkpoints, tau, mask);
//   2. copy x (a 2-D float64 array, any layout) row-major; the TypeError
//      names ndarray and carries no argument prefix;
//   3. check init_score's type with the method's text and copy it;
//   4. begin_* (lock held): lengths, training, width, engineered columns;
//   5. run_* with the interpreter lock released, on the process-wide pool;
//   6. build the result with the lock back.
// Nothing after step 4 can fail because of the caller.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "model/model_queries.h"
#include "model/predict/predict.h"
#include "python/arg_binder.h"
#include "python/convert.h"
#include "python/gil_release.h"
#include "python/model_object.h"
#include "python/numpy_api.h"
#include "python/numpy_arrays.h"
#include "python/py_ref.h"
#include "python/results.h"
#include "util/errors.h"

namespace vellox::py {
namespace {

// ---- argument conversion ------------------------------------------------------

// init_score: absent (or None) is no init_score; anything but a 1-D float64
// array is refused with the method's own text.
std::optional<std::vector<double>> read_init_score(const BoundArgs& args, size_t i,
                                                   const char* method) {
  if (!args.has(i)) return std::nullopt;
  PyObject* obj = args.get(i);
  if (!is_f64_array(obj, 1)) {
    throw ValueError(std::string(method) + ": init_score must be a 1-D float64 numpy array");
  }
  return copy_f64_array(obj);
}

// mask: bytes and bytearray byte by byte; any other sequence element by
// element, each a small integer in 0..255.
std::vector<uint8_t> extract_mask(PyObject* obj) {
  if (PyBytes_Check(obj)) {
    const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj));
    return std::vector<uint8_t>(p, p + PyBytes_GET_SIZE(obj));
  }
  if (PyByteArray_Check(obj)) {
    const auto* p = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(obj));
    return std::vector<uint8_t>(p, p + PyByteArray_GET_SIZE(obj));
  }
  if (PyUnicode_Check(obj)) throw TypeError("Can't extract `str` to a list");
  if (!PySequence_Check(obj)) raise_not_instance(obj, "Sequence");
  std::vector<uint8_t> out;
  PyRef it = PyRef::checked(PyObject_GetIter(obj));
  while (PyObject* item = PyIter_Next(it.get())) {
    PyRef item_ref(item);
    out.push_back(extract_small_u8(item));
  }
  if (PyErr_Occurred()) throw PythonErrorSet{};
  return out;
}

template <class F>
auto take_with(const BoundArgs& args, size_t i, F&& convert) {
  return with_argument_name(args.name(i), [&] { return convert(args.get(i)); });
}

// ---- results --------------------------------------------------------------------

std::vector<double> run_unlocked(const PredictCall& call) {
  return without_gil([&] { return run_predict(call); });
}

PyObject* u32_list_result(std::span<const uint32_t> values) {
  PyRef list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (size_t i = 0; i < values.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), check(PyLong_FromUnsignedLong(values[i])));
  }
  return list.release();
}

// ---- predict(x, init_score=None) --------------------------------------------------

constexpr ParamSpec kPredictParams[] = {{"x"}, {"init_score", "None"}};
constexpr MethodSignature kPredict{
    "VelloxModel", "predict", kPredictParams,
    "Raw predictions for the rows of the 2-D float64 array x: the value for regression and rank, "
    "the margin for binary, the exponentiated margin (at most 1e15) for poisson, and n_classes "
    "margins per row (row-major) for multiclass. init_score, when given, is a 1-D float64 array "
    "of one start value per output."};

PyObject* predict_body(const VelloxModel& m, const BoundArgs& args) {
  RowMatrix x = read_rows(args.get(0));
  auto init = read_init_score(args, 1, "predict");
  const PredictCall call = begin_predict(m, std::move(x), std::move(init));
  return new_owned_array(run_unlocked(call));
}

VELLOX_MODEL_METHOD(2, kPredict, predict_body);

// ---- set_soft_predict_bandwidth(bw) -----------------------------------------------

constexpr ParamSpec kBandwidthParams[] = {{"bw"}};
constexpr MethodSignature kBandwidth{
    "VelloxModel", "set_soft_predict_bandwidth", kBandwidthParams,
    "Bandwidth of soft routing for later predict calls, clamped to [0, 10]; 0 turns it off."};

PyObject* set_soft_predict_bandwidth_body(VelloxModel& m, const BoundArgs& args) {
  set_soft_predict_bandwidth(m, args.take<double>(0));
  return none_result();
}

VELLOX_MODEL_METHOD(3, kBandwidth, set_soft_predict_bandwidth_body);

// ---- predict_pruned(x, tau) -------------------------------------------------------

constexpr ParamSpec kPrunedParams[] = {{"x"}, {"tau"}};
constexpr MethodSignature kPruned{"VelloxModel", "predict_pruned", kPrunedParams};

PyObject* predict_pruned_body(const VelloxModel& m, const BoundArgs& args) {
  const double tau = args.take<double>(1);
  RowMatrix x = read_rows(args.get(0));
  const PredictCall call = begin_predict_pruned(m, std::move(x), tau);
  return float_list_result(run_unlocked(call));
}

VELLOX_MODEL_METHOD(4, kPruned, predict_pruned_body);

// ---- predict_with_tree_mask(x, mask) ----------------------------------------------

constexpr ParamSpec kMaskedParams[] = {{"x"}, {"mask"}};
constexpr MethodSignature kMasked{
    "VelloxModel", "predict_with_tree_mask", kMaskedParams,
    "Margins from the trees whose mask entry is non-zero; mask is bytes or a sequence of ints in "
    "0..255, one per tree, and trees beyond its end are used. Tree weights are not applied."};

PyObject* predict_with_tree_mask_body(const VelloxModel& m, const BoundArgs& args) {
  std::vector<uint8_t> mask = take_with(args, 1, extract_mask);
  RowMatrix x = read_rows(args.get(0));
  const PredictCall call = begin_predict_with_tree_mask(m, std::move(x), std::move(mask));
  return float_list_result(run_unlocked(call));
}

VELLOX_MODEL_METHOD(5, kMasked, predict_with_tree_mask_body);

// ---- leaf_indices(x) ---------------------------------------------------------------

constexpr ParamSpec kLeafParams[] = {{"x"}};
constexpr MethodSignature kLeaf{
    "VelloxModel", "leaf_indices", kLeafParams,
    "The leaf each row reaches in each tree, row-major: entry r * n_trees + t."};

PyObject* leaf_indices_body(const VelloxModel& m, const BoundArgs& args) {
  RowMatrix x = read_rows(args.get(0));
  const PredictCall call = begin_leaf_indices(m, std::move(x));
  const std::vector<uint32_t> leaves = without_gil([&] { return run_leaf_indices(call); });
  return u32_list_result(leaves);
}

VELLOX_MODEL_METHOD(18, kLeaf, leaf_indices_body);

// ---- predict_truncated(x, n_trees, init_score=None) --------------------------------

constexpr ParamSpec kTruncatedParams[] = {{"x"}, {"n_trees"}, {"init_score", "None"}};
constexpr MethodSignature kTruncated{"VelloxModel", "predict_truncated", kTruncatedParams};

PyObject* predict_truncated_body(const VelloxModel& m, const BoundArgs& args) {
  const uint64_t n_trees = args.take<uint64_t>(1);
  RowMatrix x = read_rows(args.get(0));
  auto init = read_init_score(args, 2, "predict_truncated");
  const PredictCall call = begin_predict_truncated(m, std::move(x), n_trees, std::move(init));
  return float_list_result(run_unlocked(call));
}

VELLOX_MODEL_METHOD(19, kTruncated, predict_truncated_body);

// ---- predict_checkpoints(x, checkpoints, init_score=None) -------------------------

constexpr ParamSpec kCheckpointsParams[] = {{"x"}, {"checkpoints"}, {"init_score", "None"}};
constexpr MethodSignature kCheckpoints{
    "VelloxModel", "predict_checkpoints", kCheckpointsParams,
    "Margins after each tree count in checkpoints, from one pass over the trees, "
    "checkpoint-major: the n_rows values of the first checkpoint, then those of the next. "
    "Not available for multiclass models."};

PyObject* predict_checkpoints_body(const VelloxModel& m, const BoundArgs& args) {
  std::vector<uint64_t> checkpoints = take_with(args, 1, extract_u64_list);
  check_checkpoints_supported(m);
  // No checkpoints: nothing to compute, whatever x and the model hold.
  if (checkpoints.empty()) return float_list_result({});
  RowMatrix x = read_rows(args.get(0));
  auto init = read_init_score(args, 2, "predict_checkpoints");
  const PredictCall call =
      begin_predict_checkpoints(m, std::move(x), std::move(checkpoints), std::move(init));
  return float_list_result(run_unlocked(call));
}

VELLOX_MODEL_METHOD(22, kCheckpoints, predict_checkpoints_body);

}  // namespace
}  // namespace vellox::py
