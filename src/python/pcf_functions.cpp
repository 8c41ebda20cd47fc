// The module functions pcf_hash_keys, pcf_posterior_apply and
// pcf_posterior_oof_apply: argument conversion around the plain bodies in
// src/pcf, and NumPy results that take over the bodies' buffers.
//
// The input arrays are read in place, never copied. The bound argument objects
// stay referenced by the caller for the whole call, and the interpreter lock
// is held throughout, so no other Python code can write, resize or free an
// array while a body reads it.
#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "pcf/pcf_hash_keys.h"
#include "pcf/pcf_posterior.h"
#include "python/arg_binder.h"
#include "python/convert.h"
#include "python/method_table.h"
#include "python/numpy_api.h"
#include "python/numpy_arrays.h"
#include "python/py_ref.h"
#include "python/results.h"

namespace vellox::py {
namespace {

// ---- argument conversion ----------------------------------------------------

// A 2-D float64 array viewed in place in whatever layout it has (strides may
// be negative or unaligned; the view reads each value with memcpy).
StridedMatrixView borrow_f64_matrix(PyObject* obj) {
  if (!is_f64_array(obj, 2)) raise_not_ndarray(obj);
  PyArrayObject* arr = reinterpret_cast<PyArrayObject*>(obj);
  return StridedMatrixView{reinterpret_cast<const std::byte*>(PyArray_BYTES(arr)),
                           static_cast<size_t>(PyArray_DIM(arr, 0)), static_cast<size_t>(PyArray_DIM(arr, 1)),
                           static_cast<ptrdiff_t>(PyArray_STRIDE(arr, 0)),
                           static_cast<ptrdiff_t>(PyArray_STRIDE(arr, 1))};
}

PyArray_Descr* i64_descr() {
  // Built-in descriptors are immortal singletons; one reference kept for good.
  static PyArray_Descr* descr = PyArray_DescrFromType(NPY_INT64);
  return descr;
}

// A 1-D array whose dtype is equivalent to int64 (long long included, other
// byte orders refused). A non-empty array that is not one dense aligned run
// is passed on as non-contiguous: the body reports that in its own check
// order, after checks on other arguments.
Int64ArrayArg borrow_i64_vector(PyObject* obj) {
  ensure_numpy();
  if (!PyArray_Check(obj)) raise_not_ndarray(obj);
  PyArrayObject* arr = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_NDIM(arr) != 1 || !PyArray_EquivTypes(PyArray_DESCR(arr), i64_descr())) raise_not_ndarray(obj);
  const size_t n = static_cast<size_t>(PyArray_DIM(arr, 0));
  if (n == 0) return Int64ArrayArg{};
  const bool dense = (PyArray_IS_C_CONTIGUOUS(arr) || PyArray_IS_F_CONTIGUOUS(arr)) && PyArray_ISALIGNED(arr);
  if (!dense) return Int64ArrayArg::non_contiguous();
  return Int64ArrayArg(std::span<const int64_t>(static_cast<const int64_t*>(PyArray_DATA(arr)), n));
}

// Converts argument i with `convert`, naming it in a TypeError. Every
// parameter here is required, so binding has filled each slot.
template <class F>
auto arg(const BoundArgs& args, size_t i, F&& convert) {
  return with_argument_name(args.name(i), [&] { return convert(args.get(i)); });
}

PyObject* feature_matrix_result(FeatureMatrix&& m) {
  return new_owned_array(std::move(m.values), {m.rows, m.cols});
}

// ---- pcf_hash_keys(x, cols, hash_bins) --------------------------------------

constexpr ParamSpec kHashParams[] = {{"x"}, {"cols"}, {"hash_bins"}};
constexpr MethodSignature kHash{
    nullptr, "pcf_hash_keys", kHashParams,
    "One int64 key per row of the float64 matrix x from the columns cols. One column gives its "
    "values truncated toward zero; several give a full tuple hash when hash_bins is 0, else a "
    "bucket in [0, hash_bins)."};

PyObject* pcf_hash_keys_body(const BoundArgs& args) {
  const StridedMatrixView x = arg(args, 0, borrow_f64_matrix);
  const std::vector<uint64_t> cols = arg(args, 1, extract_u64_list);
  const int64_t hash_bins = arg(args, 2, extract_i64);
  return new_owned_array(pcf_hash_keys(x, cols, hash_bins));
}

VELLOX_MODULE_FUNCTION(0, kHash, pcf_hash_keys_body);

// ---- pcf_posterior_apply(keys_fit, y_fit, keys_apply, n_classes, alpha, global_prior)

constexpr ParamSpec kApplyParams[] = {{"keys_fit"}, {"y_fit"},  {"keys_apply"},
                                      {"n_classes"}, {"alpha"}, {"global_prior"}};
constexpr MethodSignature kApply{
    nullptr, "pcf_posterior_apply", kApplyParams,
    "Smoothed class-posterior features of keys_apply from the labelled keys (keys_fit, y_fit): a "
    "float64 matrix of shape (len(keys_apply), n_classes + 3)."};

PyObject* pcf_posterior_apply_body(const BoundArgs& args) {
  const Int64ArrayArg keys_fit = arg(args, 0, borrow_i64_vector);
  const Int64ArrayArg y_fit = arg(args, 1, borrow_i64_vector);
  const Int64ArrayArg keys_apply = arg(args, 2, borrow_i64_vector);
  const uint64_t n_classes = arg(args, 3, extract_u64);
  const double alpha = arg(args, 4, extract_f64);
  const std::vector<double> prior = arg(args, 5, extract_f64_list);
  return feature_matrix_result(pcf_posterior_apply(keys_fit, y_fit, keys_apply, n_classes, alpha, prior));
}

VELLOX_MODULE_FUNCTION(1, kApply, pcf_posterior_apply_body);

// ---- pcf_posterior_oof_apply(keys_fit, y_fit, fold_ids, keys_apply, n_classes, alpha, global_prior)

constexpr ParamSpec kOofParams[] = {{"keys_fit"},  {"y_fit"}, {"fold_ids"},    {"keys_apply"},
                                    {"n_classes"}, {"alpha"}, {"global_prior"}};
constexpr MethodSignature kOof{
    nullptr, "pcf_posterior_oof_apply", kOofParams,
    "As pcf_posterior_apply, returning (oof, apply): oof holds for every fit row the features of "
    "its key counted without the rows of its own fold (zeros for a negative fold id)."};

PyObject* pcf_posterior_oof_apply_body(const BoundArgs& args) {
  const Int64ArrayArg keys_fit = arg(args, 0, borrow_i64_vector);
  const Int64ArrayArg y_fit = arg(args, 1, borrow_i64_vector);
  const Int64ArrayArg fold_ids = arg(args, 2, borrow_i64_vector);
  const Int64ArrayArg keys_apply = arg(args, 3, borrow_i64_vector);
  const uint64_t n_classes = arg(args, 4, extract_u64);
  const double alpha = arg(args, 5, extract_f64);
  const std::vector<double> prior = arg(args, 6, extract_f64_list);
  OofPosteriorResult r = pcf_posterior_oof_apply(keys_fit, y_fit, fold_ids, keys_apply, n_classes, alpha, prior);
  PyRef oof(feature_matrix_result(std::move(r.oof)));
  PyRef apply(feature_matrix_result(std::move(r.apply)));
  return tuple_result(std::move(oof), std::move(apply));
}

VELLOX_MODULE_FUNCTION(2, kOof, pcf_posterior_oof_apply_body);

}  // namespace
}  // namespace vellox::py
