/*
 * Wraps C++ scalars, strings and spans of numbers or references as Python objects. The list and
 * tuple builders allocate the container at full length through PyRef::checked, fill every slot in
 * index order with a reference the container steals, and hand the container to the caller with
 * release.
 */
#include "python/results.h"

#include "python/py_ref.h"

namespace vellox::py {

// Py_RETURN_NONE adds a reference to None before returning it, so the caller owns a reference here
// as with every other result.
PyObject* none_result() { Py_RETURN_NONE; }

PyObject* bool_result(bool v) { return PyBool_FromLong(v ? 1 : 0); }

PyObject* int_result(uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }

PyObject* float_result(double v) { return check(PyFloat_FromDouble(v)); }

PyObject* str_result(std::string_view utf8) {
  // The length is passed explicitly, so the view need not be NUL-terminated and embedded NULs are
  // kept; bytes that are not valid UTF-8 make the constructor fail.
  return check(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
}

PyObject* float_list_result(std::span<const double> values) {
  PyRef list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (size_t i = 0; i < values.size(); ++i) {
    // PyList_SET_ITEM steals the new float's reference and checks neither bounds nor NULL; i stays
    // below the length given to PyList_New.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), check(PyFloat_FromDouble(values[i])));
  }
  return list.release();
}

PyObject* int_list_result(std::span<const uint64_t> values) {
  PyRef list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (size_t i = 0; i < values.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    check(PyLong_FromUnsignedLongLong(values[i])));
  }
  return list.release();
}

PyObject* int_tuple_result(std::span<const uint64_t> values) {
  PyRef tuple = PyRef::checked(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
  for (size_t i = 0; i < values.size(); ++i) {
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i),
                     check(PyLong_FromUnsignedLongLong(values[i])));
  }
  return tuple.release();
}

PyObject* tuple_result(std::span<PyRef> items) {
  PyRef tuple = PyRef::checked(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  for (size_t i = 0; i < items.size(); ++i) {
    // Ownership of each item passes to the tuple through release, so the caller's PyRefs give up
    // their objects.
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), items[i].release());
  }
  return tuple.release();
}

}  // namespace vellox::py
