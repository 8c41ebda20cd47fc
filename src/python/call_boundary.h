// The entry of every call from the interpreter into vellox (methods, new
// slots, properties, module functions, the module's execution step).
//
//   return guarded_call<PyObject*>(nullptr, [&]() -> PyObject* { ... });
//
// In order: counts the call on this thread (a call arriving while this thread
// has released the interpreter lock ends the process), applies reference
// drops deferred by threads without the lock, runs the body, and turns a
// failure into the pending Python exception plus the failure value:
//   PythonErrorSet                          -> the exception already pending
//   vellox::ValueError / TypeError / RuntimeError / IOError (OSError) /
//   NotImplementedError / OverflowError     -> that Python exception, what() as message
//   std::bad_alloc, std::length_error       -> MemoryError (a call that runs out of
//                                              memory fails like one that is refused)
//   any other exception (InternalError, std::logic_error, anything thrown on a
//   worker thread and rethrown here by oneTBB, non-std exceptions)
//                                           -> vellox.InternalFault (a BaseException)
// A second fault while converting the first writes "uncaught panic at ffi
// boundary" to standard error and aborts.
#pragma once

#include <Python.h>

#include <cstdint>

namespace vellox::py {

// Counts nested interpreter-holding calls on the calling thread for the
// lifetime of one entry. A negative count means the thread released the
// interpreter lock (gil_release.h); entering from there ends the process.
class CallScope {
 public:
  CallScope() noexcept;
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
};

// Marks the calling thread as running without the interpreter lock and
// returns the count to restore; used only by GilRelease.
intptr_t enter_released_section() noexcept;
void leave_released_section(intptr_t saved) noexcept;

// Drops a reference without holding the interpreter lock: the drop is applied
// by the next entry on any thread.
void defer_decref(PyObject* o) noexcept;

// Sets the pending Python exception for the exception being handled. Call
// only inside a catch block.
void set_error_from_current_exception() noexcept;

// Ends the process the way an unconvertible fault does.
[[noreturn]] void fatal_boundary_fault() noexcept;

// The vellox.InternalFault type: derived from BaseException, created on first
// use and kept for the life of the process; not part of the module namespace.
// Returns nullptr with an exception pending if it cannot be created.
PyObject* internal_fault_type() noexcept;

template <class R, class F>
R guarded_call(R failure, F&& body) noexcept {
  CallScope scope;
  try {
    return body();
  } catch (...) {
    set_error_from_current_exception();
    return failure;
  }
}

}  // namespace vellox::py
