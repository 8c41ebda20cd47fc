#include "python/call_boundary.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "python/py_ref.h"
#include "util/errors.h"

namespace vellox::py {

namespace {

// Nested interpreter-holding calls on this thread; negative while the thread
// runs without the interpreter lock.
thread_local intptr_t t_call_depth = 0;
constexpr intptr_t kLockReleased = -1;

// References dropped by threads that did not hold the interpreter lock.
struct DeferredDrops {
  std::mutex mutex;
  std::vector<PyObject*> objects;
  std::atomic<bool> dirty{false};
};
DeferredDrops& deferred_drops() {
  static DeferredDrops* drops = new DeferredDrops;  // never destroyed: used at exit
  return *drops;
}

void apply_deferred_decrefs() noexcept {
  DeferredDrops& d = deferred_drops();
  if (!d.dirty.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> drop;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    drop.swap(d.objects);
    d.dirty.store(false, std::memory_order_release);
  }
  for (PyObject* o : drop) Py_DECREF(o);
}

void set_error_text(PyObject* type, const char* text) noexcept {
  // Messages may carry bytes from file names; never let decoding fail.
  PyObject* msg = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace");
  if (!msg) return;  // the decoding error (memory) stays pending
  PyErr_SetObject(type, msg);
  Py_DECREF(msg);
}

void raise_internal_fault(const char* text) noexcept {
  PyObject* type = internal_fault_type();
  if (!type) fatal_boundary_fault();
  set_error_text(type, text);
}

}  // namespace

CallScope::CallScope() noexcept {
  if (t_call_depth < 0) fatal_boundary_fault();
  ++t_call_depth;
  apply_deferred_decrefs();
}

CallScope::~CallScope() { --t_call_depth; }

intptr_t enter_released_section() noexcept { return std::exchange(t_call_depth, kLockReleased); }

void leave_released_section(intptr_t saved) noexcept { t_call_depth = saved; }

void defer_decref(PyObject* o) noexcept {
  if (!o) return;
  DeferredDrops& d = deferred_drops();
  try {
    std::lock_guard<std::mutex> lock(d.mutex);
    d.objects.push_back(o);
    d.dirty.store(true, std::memory_order_release);
  } catch (...) {
    fatal_boundary_fault();
  }
}

void fatal_boundary_fault() noexcept {
  static const char kMessage[] = "uncaught panic at ffi boundary\n";
  (void)!write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  std::abort();
}

PyObject* internal_fault_type() noexcept {
  static PyObject* type = nullptr;
  if (!type) {
    PyObject* created = PyErr_NewExceptionWithDoc(
        "vellox.InternalFault",
        "An internal fault inside vellox (a violated invariant). The call was abandoned; "
        "the message is the fault's text.",
        PyExc_BaseException, nullptr);
    if (!created) return nullptr;
    // Creating a class may run Python code and let another thread in; the
    // first type stored is the one every fault uses.
    if (type) {
      Py_DECREF(created);
    } else {
      type = created;
    }
  }
  return type;
}

void set_error_from_current_exception() noexcept {
  try {
    try {
      throw;
    } catch (const PythonErrorSet&) {
      if (!PyErr_Occurred()) raise_internal_fault("failure reported without a Python exception");
    } catch (const ValueError& e) {
      set_error_text(PyExc_ValueError, e.what());
    } catch (const TypeError& e) {
      set_error_text(PyExc_TypeError, e.what());
    } catch (const RuntimeError& e) {
      set_error_text(PyExc_RuntimeError, e.what());
    } catch (const IOError& e) {
      set_error_text(PyExc_OSError, e.what());
    } catch (const NotImplementedError& e) {
      set_error_text(PyExc_NotImplementedError, e.what());
    } catch (const OverflowError& e) {
      set_error_text(PyExc_OverflowError, e.what());
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    } catch (const std::length_error&) {
      // A size past what a container can hold: the same shortage, met early.
      PyErr_NoMemory();
    } catch (const std::exception& e) {
      raise_internal_fault(e.what());
    } catch (...) {
      raise_internal_fault("internal fault of unknown type");
    }
  } catch (...) {
    // A fault while converting a fault (rethrowing, or a throwing what()).
    fatal_boundary_fault();
  }
}

}  // namespace vellox::py
