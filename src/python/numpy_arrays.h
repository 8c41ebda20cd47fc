// NumPy inputs and results of method bodies.
//
// Inputs: a float64 argument is a NumPy array whose dtype is equivalent to
// float64, with the number of dimensions the method wants; any memory layout
// (strides, negative strides, Fortran order, unaligned) is accepted and the
// values are copied out in logical row-major order, NaN and infinities as
// they are. Copies are made with the interpreter lock held, before a body
// releases it.
//
//   RowMajorMatrix x = read_f64_matrix(args.get(0));     // TypeError names ndarray
//   if (!is_f64_array(obj, 1)) throw ValueError("init_score must be a 1-D float64 numpy array");
//   std::vector<double> s = copy_f64_array(obj);
//
// Results: new_owned_array moves a native vector into a new NumPy array
// without copying; the array's base object frees the buffer when the array
// is released.
//
//   return new_owned_array(std::move(predictions));               // 1-D
//   return new_owned_array(std::move(values), {rows, cols});      // 2-D row-major
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "model/predict/predict.h"

namespace vellox::py {

// Row-major copy: value of row r, column c at r * cols + c.
struct RowMajorMatrix {
  std::vector<double> values;
  size_t rows = 0;
  size_t cols = 0;
};

// True when obj is a NumPy array with exactly `ndim` dimensions and a dtype
// equivalent to float64.
bool is_f64_array(PyObject* obj, int ndim);

// Raises TypeError "'{}' object is not an instance of 'ndarray'".
[[noreturn]] void raise_not_ndarray(PyObject* obj);

// Copies a float64 array (precondition: is_f64_array(obj, ndim) for its ndim)
// in logical row-major order.
std::vector<double> copy_f64_array(PyObject* obj);

// A 2-D float64 array copied row-major; otherwise the not-an-instance
// TypeError naming ndarray (no argument-name prefix).
RowMajorMatrix read_f64_matrix(PyObject* obj);
// A 2-D float64 array read in place when it is C-contiguous, aligned and not
// empty (the caller keeps the array alive while the view is used), else
// copied row-major; otherwise the same TypeError.
RowMatrix read_rows(PyObject* x);

// A 1-D float64 array copied; otherwise the same TypeError.
std::vector<double> read_f64_vector(PyObject* obj);

// A new NumPy array of the given shape (default: 1-D of values.size()) that
// owns `values`. The shape's product must equal values.size().
template <class T>
PyObject* new_owned_array(std::vector<T>&& values, std::initializer_list<size_t> shape = {});

extern template PyObject* new_owned_array<double>(std::vector<double>&&, std::initializer_list<size_t>);
extern template PyObject* new_owned_array<int64_t>(std::vector<int64_t>&&, std::initializer_list<size_t>);
extern template PyObject* new_owned_array<uint64_t>(std::vector<uint64_t>&&, std::initializer_list<size_t>);

}  // namespace vellox::py
