// Owning references and the marker for "a Python exception is pending".
//
// Code under src/python reports a failure that already set the interpreter's
// error indicator by throwing PythonErrorSet; the call boundary then returns
// the failure value with that exception pending. Every other failure is a C++
// exception that the boundary converts (call_boundary.h).
#pragma once

#include <Python.h>

#include <utility>

namespace vellox::py {

// Thrown after a CPython call failed and left its exception pending. Not a
// std::exception, so nothing below the boundary mistakes it for a fault.
struct PythonErrorSet {};

// Throws PythonErrorSet when a CPython call returned its failure value.
inline PyObject* check(PyObject* o) {
  if (!o) throw PythonErrorSet{};
  return o;
}
inline void check_status(int status) {
  if (status < 0) throw PythonErrorSet{};
}

// One strong reference, released when the holder goes out of scope.
class PyRef {
 public:
  PyRef() = default;
  explicit PyRef(PyObject* owned) noexcept : p_(owned) {}
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyRef& operator=(PyRef&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~PyRef() { Py_XDECREF(p_); }

  static PyRef borrowed(PyObject* o) noexcept { return PyRef(Py_XNewRef(o)); }
  // Takes ownership of a new reference returned by a CPython call, throwing
  // PythonErrorSet when the call failed.
  static PyRef checked(PyObject* owned) { return PyRef(check(owned)); }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

}  // namespace vellox::py
