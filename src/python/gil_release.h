// Releases the interpreter lock for the lifetime of the guard and takes it
// back when the guard ends, on every path (also when the work inside throws,
// including faults rethrown from worker threads).
//
//   {
//     GilRelease unlocked;
//     run_fit_pipeline(inputs, pool);   // no Python API in here
//   }
//   auto r = without_gil([&] { return predict_rows(ctx); });
//
// While released, the thread is marked so that a call arriving back into
// vellox from inside the section ends the process instead of running without
// the lock. Borrows taken before the guard stay held for the whole section.
// Guards do not nest: release the lock once per entry.
#pragma once

#include <Python.h>

#include <cstdint>
#include <utility>

#include "python/call_boundary.h"

namespace vellox::py {

class GilRelease {
 public:
  GilRelease() noexcept : saved_depth_(enter_released_section()), state_(PyEval_SaveThread()) {}
  ~GilRelease() {
    PyEval_RestoreThread(state_);
    leave_released_section(saved_depth_);
  }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  intptr_t saved_depth_;
  PyThreadState* state_;
};

template <class F>
auto without_gil(F&& f) -> decltype(f()) {
  GilRelease unlocked;
  return std::forward<F>(f)();
}

}  // namespace vellox::py
