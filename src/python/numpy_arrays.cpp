/*
 * Moves data between NumPy arrays and native vectors. ensure_numpy imports the array API lazily.
 * The readers check for a float64 ndarray of the wanted rank, then copy it, or in read_rows view
 * it in place. new_owned_array wraps a moved vector in a new array without copying. The readers
 * reach ensure_numpy through is_f64_array, and new_owned_array calls it directly, while
 * copy_f64_array relies on that earlier check. This macro makes this file define the API table
 * that numpy_api.h otherwise only declares.
 */
#define VELLOX_NUMPY_IMPORTING
#include "python/numpy_arrays.h"

#include <cstring>
#include <string>

#include "python/convert.h"
#include "python/numpy_api.h"
#include "python/py_ref.h"
#include "util/errors.h"

namespace vellox::py {

// PyArray_API stays non-null once imported, so every later call returns at once. On failure
// _import_array leaves an exception pending.
void ensure_numpy() {
  if (PyArray_API) return;
  if (_import_array() < 0) throw PythonErrorSet{};
}

namespace {

// The function-local static is initialised once, on first call.
PyArray_Descr* f64_descr() {
  // Built-in descriptors are immortal singletons; one reference kept for good.
  static PyArray_Descr* descr = PyArray_DescrFromType(NPY_DOUBLE);
  return descr;
}

// Only the three specialised types have a real type number; these match the explicit
// instantiations at the end of the file.
template <class T> constexpr int kTypeNum = 0;
template <> constexpr int kTypeNum<double> = NPY_DOUBLE;
template <> constexpr int kTypeNum<int64_t> = NPY_INT64;
template <> constexpr int kTypeNum<uint64_t> = NPY_UINT64;

constexpr const char* kOwnedBufferName = "vellox.owned_buffer";

// Capsule destructor for the buffer created in new_owned_array. GetPointer needs the same name the
// capsule was created with.
template <class T>
void free_owned_buffer(PyObject* capsule) {
  delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(capsule, kOwnedBufferName));
}

}  // namespace

bool is_f64_array(PyObject* obj, int ndim) {
  ensure_numpy();
  if (!PyArray_Check(obj)) return false;
  PyArrayObject* arr = reinterpret_cast<PyArrayObject*>(obj);
  return PyArray_NDIM(arr) == ndim && PyArray_EquivTypes(PyArray_DESCR(arr), f64_descr());
}

void raise_not_ndarray(PyObject* obj) { raise_not_instance(obj, "ndarray"); }

std::vector<double> copy_f64_array(PyObject* obj) {
  PyArrayObject* arr = reinterpret_cast<PyArrayObject*>(obj);
  const int nd = PyArray_NDIM(arr);
  const npy_intp* shape = PyArray_DIMS(arr);
  const npy_intp* strides = PyArray_STRIDES(arr);
  const size_t n = static_cast<size_t>(PyArray_SIZE(arr));
  std::vector<double> out(n);
  // Returns before the data pointer is read, which matters for empty arrays.
  if (n == 0) return out;
  const char* base = static_cast<const char*>(PyArray_DATA(arr));
  if (PyArray_IS_C_CONTIGUOUS(arr)) {
    std::memcpy(out.data(), base, n * sizeof(double));
    return out;
  }
  // Odometer over the logical index in row-major order; byte offsets follow
  // the strides (which may be negative). memcpy copes with unaligned data.
  std::vector<npy_intp> index(static_cast<size_t>(nd), 0);
  npy_intp offset = 0;
  for (size_t k = 0; k < n; ++k) {
    std::memcpy(&out[k], base + offset, sizeof(double));
    // Trace for shape (2, 3) with Fortran strides (8, 16): offsets run 0, 16, 32. Then the last
    // index wraps, giving 32 − 16·2 = 0, and the carry adds 8. The next read is element [1, 0] at
    // offset 8.
    for (int d = nd - 1; d >= 0; --d) {
      if (++index[d] < shape[d]) {
        offset += strides[d];
        break;
      }
      // Rewinds dimension d to its first element before carrying into dimension d−1.
      offset -= strides[d] * (shape[d] - 1);
      index[d] = 0;
    }
  }
  return out;
}

RowMajorMatrix read_f64_matrix(PyObject* obj) {
  if (!is_f64_array(obj, 2)) raise_not_ndarray(obj);
  PyArrayObject* arr = reinterpret_cast<PyArrayObject*>(obj);
  RowMajorMatrix m;
  m.rows = static_cast<size_t>(PyArray_DIM(arr, 0));
  m.cols = static_cast<size_t>(PyArray_DIM(arr, 1));
  m.values = copy_f64_array(obj);
  return m;
}

RowMatrix read_rows(PyObject* x) {
  if (is_f64_array(x, 2)) {
    auto* arr = reinterpret_cast<PyArrayObject*>(x);
    const size_t n = static_cast<size_t>(PyArray_SIZE(arr));
    // Only a dense, aligned, non-empty array is viewed without copying. Every other 2-D float64
    // array is copied.
    if (n > 0 && PyArray_IS_C_CONTIGUOUS(arr) && PyArray_ISALIGNED(arr)) {
      RowMatrix out;
      out.n_rows = static_cast<uint64_t>(PyArray_DIM(arr, 0));
      out.n_cols = static_cast<uint64_t>(PyArray_DIM(arr, 1));
      out.view = std::span<const double>(static_cast<const double*>(PyArray_DATA(arr)), n);
      return out;
    }
  }
  // Also reached by non-array inputs, which raise the TypeError inside read_f64_matrix.
  RowMajorMatrix m = read_f64_matrix(x);
  return RowMatrix{std::move(m.values), m.rows, m.cols};
}

std::vector<double> read_f64_vector(PyObject* obj) {
  if (!is_f64_array(obj, 1)) raise_not_ndarray(obj);
  return copy_f64_array(obj);
}

// An empty shape means 1-D. With shape {2, 3}, six values give dims [2, 3], while five values
// throw InternalError.
template <class T>
PyObject* new_owned_array(std::vector<T>&& values, std::initializer_list<size_t> shape) {
  ensure_numpy();
  npy_intp dims[NPY_MAXDIMS];
  int nd = 0;
  if (shape.size() == 0) {
    dims[nd++] = static_cast<npy_intp>(values.size());
  } else {
    if (shape.size() > NPY_MAXDIMS) throw InternalError("array result has too many dimensions");
    size_t count = 1;
    for (size_t d : shape) {
      count *= d;
      dims[nd++] = static_cast<npy_intp>(d);
    }
    if (count != values.size()) {
      throw InternalError("array result shape does not match its " + std::to_string(values.size()) +
                          " values");
    }
  }
  // No buffer needs owning, so NumPy allocates the empty array itself and no capsule is made.
  if (values.empty()) return check(PyArray_SimpleNew(nd, dims, kTypeNum<T>));

  // Ownership of the vector passes in steps: this function owns it until the capsule exists, then
  // the capsule owns it, and once the base is set, the array owns the capsule.
  auto* owner = new std::vector<T>(std::move(values));
  PyObject* capsule = PyCapsule_New(owner, kOwnedBufferName, free_owned_buffer<T>);
  if (!capsule) {
    delete owner;
    throw PythonErrorSet{};
  }
  PyObject* arr = PyArray_SimpleNewFromData(nd, dims, kTypeNum<T>, owner->data());
  if (!arr) {
    // Dropping the capsule runs free_owned_buffer, which deletes owner.
    Py_DECREF(capsule);
    throw PythonErrorSet{};
  }
  // Steals the capsule reference, also on failure.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), capsule) < 0) {
    // The capsule was already stolen, so releasing the array is the only cleanup needed.
    Py_DECREF(arr);
    throw PythonErrorSet{};
  }
  return arr;
}

template PyObject* new_owned_array<double>(std::vector<double>&&, std::initializer_list<size_t>);
template PyObject* new_owned_array<int64_t>(std::vector<int64_t>&&, std::initializer_list<size_t>);
template PyObject* new_owned_array<uint64_t>(std::vector<uint64_t>&&, std::initializer_list<size_t>);

}  // namespace vellox::py
