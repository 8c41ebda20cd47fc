// VelloxDataset(x, y, cat_features=..., num_bins=256, max_cat_bins=0,
//               eval_x=None, eval_y=None, split_pessimism=0.0)
// and its read-only properties.
//
// This layer only binds, converts the scalar and list arguments, checks the
// Python types of the arrays and copies them row-major; the value checks and
// the binning are build_dataset's (model/dataset.h), which raises in the
// constructor's order. The binning runs with the interpreter lock held: a
// dataset is built once and other threads simply wait for it.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model/dataset.h"
#include "python/arg_binder.h"
#include "python/convert.h"
#include "python/dataset_object.h"
#include "python/numpy_arrays.h"
#include "python/results.h"

namespace vellox::py {

namespace {

// Positions in kDatasetConstructor.
enum : size_t { kX, kY, kCatFeatures, kNumBins, kMaxCatBins, kEvalX, kEvalY, kSplitPessimism };

// The text raise_not_ndarray would raise, kept for build_dataset to raise
// later, after the training bins exist.
std::string not_ndarray_text(PyObject* obj) {
  if (obj == Py_None) return "'None' is not an instance of 'ndarray'";
  return "'" + type_name_of(obj) + "' object is not an instance of 'ndarray'";
}

// Both evaluation arrays were passed: copies them, or records the TypeError
// of the first one with the wrong type.
void read_eval_arrays(PyObject* eval_x, PyObject* eval_y, DatasetArgs& a) {
  if (!is_f64_array(eval_x, 2)) {
    a.eval_type_error = not_ndarray_text(eval_x);
    return;
  }
  if (!is_f64_array(eval_y, 1)) {
    a.eval_type_error = not_ndarray_text(eval_y);
    return;
  }
  RowMajorMatrix ex = read_f64_matrix(eval_x);
  a.eval_x = std::move(ex.values);
  a.eval_n_rows = ex.rows;
  a.eval_n_cols = ex.cols;
  a.eval_y = copy_f64_array(eval_y);
}

DatasetPayload build_dataset_object(const BoundArgs& args) {
  DatasetArgs a;
  a.cat_features = args.take_or<std::vector<bool>>(kCatFeatures, {});
  a.num_bins = args.take_or<uint64_t>(kNumBins, 256);
  a.max_cat_bins = args.take_or<uint64_t>(kMaxCatBins, 0);
  a.split_pessimism = args.take_or<double>(kSplitPessimism, 0.0);  // normalised by build_dataset

  PyObject* x = args.get(kX);
  PyObject* y = args.get(kY);
  if (!is_f64_array(x, 2)) raise_not_ndarray(x);
  if (!is_f64_array(y, 1)) raise_not_ndarray(y);

  RowMajorMatrix xm = read_f64_matrix(x);
  a.x = std::move(xm.values);
  a.n_rows = xm.rows;
  a.n_cols = xm.cols;
  a.y = copy_f64_array(y);

  // Explicit None was already turned into absence by the binder.
  a.eval_x_given = args.has(kEvalX);
  a.eval_y_given = args.has(kEvalY);
  if (a.eval_x_given && a.eval_y_given) read_eval_arrays(args.get(kEvalX), args.get(kEvalY), a);

  return build_dataset(std::move(a));
}

PyObject* n_rows_body(const DatasetPayload& d) { return int_result(d.n_rows); }
PyObject* n_features_body(const DatasetPayload& d) { return int_result(d.n_features()); }
PyObject* n_features_raw_body(const DatasetPayload& d) { return int_result(d.n_features_raw); }
PyObject* has_eval_body(const DatasetPayload& d) { return bool_result(d.has_eval()); }

}  // namespace

VELLOX_DATASET_CONSTRUCTOR(build_dataset_object);
VELLOX_DATASET_PROPERTY(0, "n_rows", n_rows_body);
VELLOX_DATASET_PROPERTY(1, "n_features", n_features_body);
VELLOX_DATASET_PROPERTY(2, "n_features_raw", n_features_raw_body);
VELLOX_DATASET_PROPERTY(3, "has_eval", has_eval_body);

}  // namespace vellox::py
