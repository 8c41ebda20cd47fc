/*
 * Converts one Python argument at a time to a native value. Integer paths go through the index
 * protocol (PyNumber_Index), so floats are refused and objects with __index__ are accepted, and
 * narrower types are range-checked against the machine long. Failures set the pending Python
 * exception and then throw PythonErrorSet, so the call boundary only has to report it. Sequence
 * extractors run one scalar extractor per element through extract_sequence.
 * name_pending_argument_error can then wrap a pending TypeError with the argument's name.
 */
#include "python/convert.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vellox::py {

namespace {

constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

// Being [[noreturn]], it can end a branch in a function that returns a value, with no return
// statement after it.
[[noreturn]] void raise(PyObject* type, const char* msg) {
  PyErr_SetString(type, msg);
  throw PythonErrorSet{};
}

// The interpreter's signed machine integer conversion (index protocol).
long extract_long(PyObject* obj) {
  // PyNumber_Index turns any object with __index__ into an int and raises TypeError for a float.
  PyRef index = PyRef::checked(PyNumber_Index(obj));
  const long v = PyLong_AsLong(index.get());
  // -1 is both a legal value and the error signal, so only PyErr_Occurred tells them apart.
  if (v == -1 && PyErr_Occurred()) throw PythonErrorSet{};
  return v;
}

template <class Int>
Int extract_ranged(PyObject* obj) {
  // The value is read as a long first and then range-checked. For uint8_t, 256 is above 255 and -1
  // is below 0, so both raise OverflowError with kOutOfRange. A value beyond long itself already
  // fails inside PyLong_AsLong.
  const long v = extract_long(obj);
  if (v < static_cast<long>(std::numeric_limits<Int>::min()) ||
      v > static_cast<long>(std::numeric_limits<Int>::max())) {
    raise(PyExc_OverflowError, kOutOfRange);
  }
  return static_cast<Int>(v);
}

// Recognises NumPy's bool type by its __module__ and name, without importing NumPy. Any lookup
// failure is cleared and answered false, so the caller's own TypeError is the one raised.
bool is_numpy_bool_type(PyTypeObject* tp) {
  PyObject* module = PyObject_GetAttrString(reinterpret_cast<PyObject*>(tp), "__module__");
  if (!module) {
    PyErr_Clear();
    return false;
  }
  PyRef module_ref(module);
  if (!PyUnicode_Check(module) || PyUnicode_CompareWithASCIIString(module, "numpy") != 0) return false;
  PyObject* name = PyType_GetName(tp);
  if (!name) {
    PyErr_Clear();
    return false;
  }
  PyRef name_ref(name);
  return PyUnicode_CompareWithASCIIString(name, "bool_") == 0 ||
         PyUnicode_CompareWithASCIIString(name, "bool") == 0;
}

// Iterates a sequence argument, converting each element with `elem`.
template <class T, class Elem>
std::vector<T> extract_sequence(PyObject* obj, Elem&& elem) {
  // A str is itself a sequence of characters, so it is refused first; otherwise "abc" would become
  // three elements.
  if (PyUnicode_Check(obj)) raise(PyExc_TypeError, "Can't extract `str` to a list");
  if (!PySequence_Check(obj)) raise_not_instance(obj, "Sequence");
  Py_ssize_t n = PySequence_Size(obj);
  // A negative size means __len__ failed. The error is cleared and the size taken as 0 because
  // iteration, not the length, decides the elements.
  if (n < 0) {
    PyErr_Clear();
    n = 0;
  }
  std::vector<T> out;
  // The length only sizes the first allocation; a sequence that claims a
  // huge length must not make the reservation itself fail.
  out.reserve(std::min<size_t>(static_cast<size_t>(n), size_t{1} << 16));
  PyRef it = PyRef::checked(PyObject_GetIter(obj));
  // PyIter_Next returns null both at the end and on error; the check after the loop tells them
  // apart. If elem throws, the PyRefs still release the item and the iterator.
  while (PyObject* item = PyIter_Next(it.get())) {
    PyRef item_ref(item);
    out.push_back(elem(item));
  }
  if (PyErr_Occurred()) throw PythonErrorSet{};
  return out;
}

}  // namespace

std::string type_name_of(PyObject* obj) {
  // Returns a name for any object: if the qualified name or its UTF-8 form fails, the error is
  // cleared and the type's tp_name is used.
  PyObject* name = PyType_GetQualName(Py_TYPE(obj));
  if (!name) {
    PyErr_Clear();
    return Py_TYPE(obj)->tp_name;
  }
  PyRef name_ref(name);
  const char* s = PyUnicode_AsUTF8(name);
  if (!s) {
    PyErr_Clear();
    return Py_TYPE(obj)->tp_name;
  }
  return s;
}

void raise_not_instance(PyObject* obj, const char* wanted) {
  if (obj == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", wanted);
  } else {
    const std::string name = type_name_of(obj);
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", name.c_str(), wanted);
  }
  throw PythonErrorSet{};
}

double extract_f64(PyObject* obj) {
  // An exact float is read directly; subclasses and ints go through PyFloat_AsDouble.
  if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
  const double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) throw PythonErrorSet{};
  return v;
}

uint64_t extract_u64(PyObject* obj) {
  PyRef index = PyRef::checked(PyNumber_Index(obj));
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // -1 cast to unsigned is the all-ones error signal; a negative int raises OverflowError here.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonErrorSet{};
  return static_cast<uint64_t>(v);
}

int64_t extract_i64(PyObject* obj) {
  PyRef index = PyRef::checked(PyNumber_Index(obj));
  const long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) throw PythonErrorSet{};
  return static_cast<int64_t>(v);
}

uint8_t extract_small_u8(PyObject* obj) { return extract_ranged<uint8_t>(obj); }

bool extract_bool(PyObject* obj) {
  // PyBool_Check matches only True and False, so an int such as 1 falls through to the TypeError
  // below.
  if (PyBool_Check(obj)) return obj == Py_True;
  PyTypeObject* tp = Py_TYPE(obj);
  if (is_numpy_bool_type(tp)) {
    if (tp->tp_as_number && tp->tp_as_number->nb_bool) {
      // nb_bool returns a negative value on error with the exception pending.
      const int truth = tp->tp_as_number->nb_bool(obj);
      if (truth < 0) throw PythonErrorSet{};
      return truth != 0;
    }
    PyErr_Format(PyExc_TypeError, "object of type '%s' does not define a '__bool__' conversion",
                 tp->tp_name);
    throw PythonErrorSet{};
  }
  raise_not_instance(obj, "bool");
}

std::string extract_str(PyObject* obj) {
  if (!PyUnicode_Check(obj)) raise_not_instance(obj, "str");
  Py_ssize_t len = 0;
  // The explicit length keeps embedded NUL characters; a str that cannot be encoded as UTF-8 fails
  // with the exception pending.
  const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
  if (!s) throw PythonErrorSet{};
  return std::string(s, static_cast<size_t>(len));
}

std::vector<double> extract_f64_list(PyObject* obj) {
  return extract_sequence<double>(obj, extract_f64);
}

std::vector<bool> extract_bool_list(PyObject* obj) {
  return extract_sequence<bool>(obj, extract_bool);
}

std::vector<int8_t> extract_i8_list(PyObject* obj) {
  return extract_sequence<int8_t>(obj, extract_ranged<int8_t>);
}

std::vector<uint32_t> extract_u32_list(PyObject* obj) {
  return extract_sequence<uint32_t>(obj, extract_ranged<uint32_t>);
}

std::vector<uint64_t> extract_u64_list(PyObject* obj) {
  return extract_sequence<uint64_t>(obj, extract_u64);
}

void name_pending_argument_error(const char* name) noexcept {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  // Only an exception whose type is exactly TypeError is rewritten; subclasses and other types are
  // restored untouched.
  PyErr_Fetch(&type, &value, &tb);
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, value, tb);
    return;
  }
  // Normalising makes value an exception instance, and attaching the traceback keeps it on the
  // __cause__.
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb) PyException_SetTraceback(value, tb);
  PyObject* renamed = nullptr;
  if (PyObject* text = PyObject_Str(value)) {
    // For name "num_bins" and text "'str' object cannot be interpreted as an integer", the new
    // message is "argument 'num_bins': 'str' object cannot be interpreted as an integer".
    if (PyObject* msg = PyUnicode_FromFormat("argument '%s': %U", name, text)) {
      renamed = PyObject_CallOneArg(PyExc_TypeError, msg);
      Py_DECREF(msg);
    }
    Py_DECREF(text);
  }
  if (!renamed) {
    // Building the new exception failed: keep the original one.
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    return;
  }
  PyException_SetCause(renamed, value);  // steals value
  // The traceback reference can be dropped because value already holds it; the renamed exception
  // is restored with no traceback of its own.
  Py_XDECREF(tb);
  PyErr_Restore(type, renamed, nullptr);  // steals type and renamed
}

}  // namespace vellox::py
