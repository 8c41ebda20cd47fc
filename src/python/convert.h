// Conversion of one Python argument to a native value.
//
// extract<T>(obj) accepts, by T:
//   double                 a float, or anything the interpreter converts to float
//   uint64_t               through the index protocol (floats refused, NumPy
//                          integers accepted); negative or too large: the
//                          interpreter's OverflowError
//   uint8_t                a small option 0..255 through the signed machine
//                          integer conversion; else OverflowError "out of range
//                          integral type conversion attempted"
//   bool                   exactly bool, or a NumPy bool through its truth slot
//   std::string            a str (or subclass), read as UTF-8
//   std::vector<double>    a sequence of floats
//   std::vector<bool>      a sequence of bools (bool rule per element)
//   std::vector<int8_t>    a sequence of ints in -128..127
//   std::vector<uint32_t>  a sequence of ints in 0..4294967295
// A str is refused as a sequence (TypeError "Can't extract `str` to a list"),
// a non-sequence raises "'{}' object is not an instance of 'Sequence'".
// Failures leave the Python exception pending and throw PythonErrorSet.
//
// convert_argument<T>(name, obj) is extract<T> that re-raises a failure whose
// type is exactly TypeError as TypeError "argument '{name}': {message}" with the
// original as its __cause__; other exception types pass unchanged.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "python/py_ref.h"
#include "util/errors.h"

namespace vellox::py {

// Raises TypeError "'{type}' object is not an instance of '{wanted}'" (or
// "'None' is not an instance of '{wanted}'").
[[noreturn]] void raise_not_instance(PyObject* obj, const char* wanted);

// The qualified name of an object's type as Python shows it ("int", "ndarray").
std::string type_name_of(PyObject* obj);

double extract_f64(PyObject* obj);
uint64_t extract_u64(PyObject* obj);
// The index protocol to a signed 64-bit value; out of range raises OverflowError.
int64_t extract_i64(PyObject* obj);
uint8_t extract_small_u8(PyObject* obj);
bool extract_bool(PyObject* obj);
std::string extract_str(PyObject* obj);
std::vector<double> extract_f64_list(PyObject* obj);
std::vector<bool> extract_bool_list(PyObject* obj);
std::vector<int8_t> extract_i8_list(PyObject* obj);
std::vector<uint32_t> extract_u32_list(PyObject* obj);
// Index-protocol elements (column indices and the like).
std::vector<uint64_t> extract_u64_list(PyObject* obj);

template <class T>
T extract(PyObject* obj);
template <> inline double extract<double>(PyObject* o) { return extract_f64(o); }
template <> inline uint64_t extract<uint64_t>(PyObject* o) { return extract_u64(o); }
template <> inline uint8_t extract<uint8_t>(PyObject* o) { return extract_small_u8(o); }
template <> inline bool extract<bool>(PyObject* o) { return extract_bool(o); }
template <> inline std::string extract<std::string>(PyObject* o) { return extract_str(o); }
template <> inline std::vector<double> extract<std::vector<double>>(PyObject* o) { return extract_f64_list(o); }
template <> inline std::vector<bool> extract<std::vector<bool>>(PyObject* o) { return extract_bool_list(o); }
template <> inline std::vector<int8_t> extract<std::vector<int8_t>>(PyObject* o) { return extract_i8_list(o); }
template <> inline std::vector<uint32_t> extract<std::vector<uint32_t>>(PyObject* o) { return extract_u32_list(o); }

// Rewrites the pending exception as described above when it is exactly a
// TypeError. Call with an exception pending.
void name_pending_argument_error(const char* name) noexcept;

template <class F>
auto with_argument_name(const char* name, F&& convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (const PythonErrorSet&) {
    name_pending_argument_error(name);
    throw;
  } catch (const TypeError& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
    name_pending_argument_error(name);
    throw PythonErrorSet{};
  }
}

template <class T>
T convert_argument(const char* name, PyObject* obj) {
  return with_argument_name(name, [&] { return extract<T>(obj); });
}

}  // namespace vellox::py
