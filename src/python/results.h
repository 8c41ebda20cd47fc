// Results of method bodies, built with the interpreter's constructors. Each
// returns a new reference or throws PythonErrorSet with the failure pending.
// NumPy results are in numpy_arrays.h.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "python/py_ref.h"

namespace vellox::py {

PyObject* none_result();
PyObject* bool_result(bool v);
PyObject* int_result(uint64_t v);
PyObject* float_result(double v);
PyObject* str_result(std::string_view utf8);
PyObject* float_list_result(std::span<const double> values);
PyObject* int_list_result(std::span<const uint64_t> values);
PyObject* int_tuple_result(std::span<const uint64_t> values);
// A tuple of the given references (moved in).
PyObject* tuple_result(std::span<PyRef> items);
template <class... Refs>
  requires(sizeof...(Refs) > 0 && (std::is_same_v<std::remove_cvref_t<Refs>, PyRef> && ...))
PyObject* tuple_result(Refs&&... items) {
  PyRef refs[] = {std::move(items)...};
  return tuple_result(std::span<PyRef>(refs));
}

}  // namespace vellox::py
