// Test-only extension module that drives the call boundary of src/python from
// pytest: fault conversion (also from worker threads), the borrow guards, the
// argument binder, the argument conversions and the NumPy helpers. Built only
// with the C++ tests; never installed.
#include <Python.h>

#include <chrono>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <oneapi/tbb/global_control.h>

#include "python/arg_binder.h"
#include "python/borrow.h"
#include "python/call_boundary.h"
#include "python/convert.h"
#include "python/dataset_object.h"
#include "python/gil_release.h"
#include "python/method_table.h"
#include "python/model_object.h"
#include "python/numpy_arrays.h"
#include "python/py_ref.h"
#include "python/results.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox::py {
namespace {

MethodTable& probe_table() {
  static MethodTable* table = new MethodTable;
  return *table;
}

#define PROBE_FUNCTION(position, sig, body) \
  static const MethodRegistration VELLOX_PP_CAT(probe_fn_, __LINE__){probe_table(), module_function<sig, body>(position)}

// --- faults -----------------------------------------------------------------

constexpr MethodSignature kFaultOnWorker{nullptr, "fault_on_worker", std::span<const ParamSpec>()};

// Throws std::logic_error from the first task that runs on a worker thread of
// a four-thread pool while the interpreter lock is released. Returns None if
// no task ever ran on a worker (the caller then sees no exception).
PyObject* fault_on_worker(const BoundArgs&) {
  const std::thread::id caller = std::this_thread::get_id();
  {
    GilRelease unlocked;
    // Guarantees worker threads even on a single-CPU machine.
    oneapi::tbb::global_control allow(oneapi::tbb::global_control::max_allowed_parallelism, 4);
    WorkerPool pool(4);
    pool.run([&] {
      parallel_for_each(256, [&](size_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (std::this_thread::get_id() != caller) throw std::logic_error("probe fault on a worker thread");
      });
    });
  }
  return none_result();
}
PROBE_FUNCTION(0, kFaultOnWorker, fault_on_worker);

constexpr ParamSpec kFaultParams[] = {{"kind"}, {"message", "''"}};
constexpr MethodSignature kFault{nullptr, "fault", kFaultParams};

PyObject* fault(const BoundArgs& args) {
  const std::string kind = args.take<std::string>(0);
  const std::string msg = args.take_or<std::string>(1, "");
  if (kind == "value") throw ValueError(msg);
  if (kind == "type") throw TypeError(msg);
  if (kind == "runtime") throw RuntimeError(msg);
  if (kind == "io") throw IOError(msg);
  if (kind == "notimpl") throw NotImplementedError(msg);
  if (kind == "overflow") throw OverflowError(msg);
  if (kind == "internal") throw InternalError(msg);
  if (kind == "logic") throw std::logic_error(msg);
  if (kind == "bad_alloc") throw std::bad_alloc();
  if (kind == "length_error") throw std::length_error("vector::reserve");
  if (kind == "foreign") throw 42;
  if (kind == "null") return nullptr;  // failure value without a pending exception
  return none_result();
}
PROBE_FUNCTION(1, kFault, fault);

// --- argument binding ---------------------------------------------------------

constexpr ParamSpec kBindParams[] = {{"a"}, {"b"}, {"c"}, {"d", "None"}, {"e", "5"}};
constexpr MethodSignature kBind{nullptr, "bind", kBindParams};

// The bound objects, "<absent>" for parameters that were not given.
PyObject* bind(const BoundArgs& args) {
  PyRef out = PyRef::checked(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  for (size_t i = 0; i < args.size(); ++i) {
    PyObject* v = args.has(i) ? Py_NewRef(args.get(i)) : check(PyUnicode_FromString("<absent>"));
    PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), v);
  }
  return out.release();
}
PROBE_FUNCTION(2, kBind, bind);

constexpr ParamSpec kBindTwoParams[] = {{"a"}, {"b"}};
constexpr MethodSignature kBindTwo{nullptr, "bind_two", kBindTwoParams};
PROBE_FUNCTION(3, kBindTwo, bind);

constexpr MethodSignature kBindNone{nullptr, "bind_none", std::span<const ParamSpec>()};
PROBE_FUNCTION(4, kBindNone, bind);

constexpr ParamSpec kMethodLikeParams[] = {{"x"}, {"y"}, {"n_rounds"}, {"eval_x", "None"}};
constexpr MethodSignature kMethodLike{"VelloxModel", "fit", kMethodLikeParams};
PROBE_FUNCTION(5, kMethodLike, bind);

// --- borrows --------------------------------------------------------------------

BorrowFlag g_flag{0};

constexpr ParamSpec kHoldParams[] = {{"kind"}, {"callback", "None"}, {"seconds", "0.0"}};
constexpr MethodSignature kHold{nullptr, "hold", kHoldParams};

// Takes a borrow of the probe's flag, then calls `callback` (lock held) and
// sleeps `seconds` with the interpreter lock released; returns the callback's
// result.
PyObject* hold(const BoundArgs& args) {
  const std::string kind = args.take<std::string>(0);
  const double seconds = args.take_or<double>(2, 0.0);
  auto body = [&]() -> PyObject* {
    PyRef result = PyRef::borrowed(Py_None);
    if (args.has(1)) result = PyRef::checked(PyObject_CallNoArgs(args.get(1)));
    if (seconds > 0) {
      GilRelease unlocked;
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    return result.release();
  };
  if (kind == "exclusive") {
    ExclusiveBorrow b(g_flag);
    return body();
  }
  SharedBorrow b(g_flag);
  return body();
}
PROBE_FUNCTION(6, kHold, hold);

constexpr MethodSignature kBorrowState{nullptr, "borrow_state", std::span<const ParamSpec>()};
PyObject* borrow_state(const BoundArgs&) { return check(PyLong_FromSsize_t(g_flag.load())); }
PROBE_FUNCTION(7, kBorrowState, borrow_state);

// Calls `callback` from inside a section that released the interpreter lock
// (taking the lock back through the thread-state API): entering vellox from
// there must end the process.
constexpr ParamSpec kReenterParams[] = {{"callback"}};
constexpr MethodSignature kReenter{nullptr, "reenter_released", kReenterParams};
PyObject* reenter_released(const BoundArgs& args) {
  PyObject* callback = args.get(0);
  GilRelease unlocked;
  PyGILState_STATE st = PyGILState_Ensure();
  PyObject* r = PyObject_CallNoArgs(callback);
  Py_XDECREF(r);
  PyErr_Clear();
  PyGILState_Release(st);
  return nullptr;  // not reached when the boundary works
}
PROBE_FUNCTION(8, kReenter, reenter_released);

// --- conversions --------------------------------------------------------------------

constexpr ParamSpec kConvertParams[] = {{"kind"}, {"value"}};
constexpr MethodSignature kConvert{nullptr, "convert", kConvertParams};

// Converts `value` by the rule `kind` and returns the native value as Python sees it.
PyObject* convert(const BoundArgs& args) {
  const std::string kind = args.take<std::string>(0);
  if (kind == "f64") return float_result(args.take<double>(1));
  if (kind == "u64") return int_result(args.take<uint64_t>(1));
  if (kind == "u8") return int_result(args.take<uint8_t>(1));
  if (kind == "bool") return bool_result(args.take<bool>(1));
  if (kind == "str") return str_result(args.take<std::string>(1));
  if (kind == "vec_f64") return float_list_result(args.take<std::vector<double>>(1));
  if (kind == "vec_bool") {
    const std::vector<bool> v = args.take<std::vector<bool>>(1);
    return float_list_result(std::vector<double>(v.begin(), v.end()));
  }
  if (kind == "vec_i8") {
    const std::vector<int8_t> v = args.take<std::vector<int8_t>>(1);
    return float_list_result(std::vector<double>(v.begin(), v.end()));
  }
  if (kind == "vec_u32") {
    const std::vector<uint32_t> v = args.take<std::vector<uint32_t>>(1);
    return int_list_result(std::vector<uint64_t>(v.begin(), v.end()));
  }
  throw ValueError("unknown kind " + kind);
}
PROBE_FUNCTION(9, kConvert, convert);

// --- NumPy helpers ----------------------------------------------------------------

constexpr ParamSpec kArrayParams[] = {{"x"}};
constexpr MethodSignature kMatrix{nullptr, "roundtrip_matrix", kArrayParams};
PyObject* roundtrip_matrix(const BoundArgs& args) {
  RowMajorMatrix m = read_f64_matrix(args.get(0));
  return new_owned_array(std::move(m.values), {m.rows, m.cols});
}
PROBE_FUNCTION(10, kMatrix, roundtrip_matrix);

constexpr MethodSignature kVector{nullptr, "roundtrip_vector", kArrayParams};
PyObject* roundtrip_vector(const BoundArgs& args) { return new_owned_array(read_f64_vector(args.get(0))); }
PROBE_FUNCTION(11, kVector, roundtrip_vector);

constexpr MethodSignature kIsVector{nullptr, "is_f64_vector", kArrayParams};
PyObject* is_f64_vector(const BoundArgs& args) { return bool_result(is_f64_array(args.get(0), 1)); }
PROBE_FUNCTION(12, kIsVector, is_f64_vector);

constexpr ParamSpec kTuplesParams[] = {{"n"}};
constexpr MethodSignature kCounts{nullptr, "counting_results", kTuplesParams};
// (int64 array 0..n-1, uint64 array, tuple of ints, list of ints) from native buffers.
PyObject* counting_results(const BoundArgs& args) {
  const uint64_t n = args.take<uint64_t>(0);
  std::vector<int64_t> s(n);
  std::vector<uint64_t> u(n);
  for (uint64_t i = 0; i < n; ++i) {
    s[i] = static_cast<int64_t>(i) - 1;
    u[i] = i;
  }
  const std::vector<uint64_t> copy = u;
  return tuple_result(PyRef(new_owned_array(std::move(s))), PyRef(new_owned_array(std::move(u))),
                      PyRef(int_tuple_result(copy)), PyRef(int_list_result(copy)));
}
PROBE_FUNCTION(13, kCounts, counting_results);

// --- model and dataset objects ---------------------------------------------------
// The probe carries its own copy of the two types (same code as vellox); these
// methods exercise the model-method and dataset trampolines on them.

constexpr MethodSignature kNewModel{nullptr, "new_model", std::span<const ParamSpec>()};
PyObject* new_model(const BoundArgs&) { return new_model_object(model_type(), VelloxModel{}); }
PROBE_FUNCTION(14, kNewModel, new_model);

constexpr MethodSignature kDatasetType{nullptr, "dataset_type", std::span<const ParamSpec>()};
PyObject* get_dataset_type(const BoundArgs&) {
  return Py_NewRef(reinterpret_cast<PyObject*>(dataset_type()));
}
PROBE_FUNCTION(15, kDatasetType, get_dataset_type);

constexpr ParamSpec kCallbackParams[] = {{"callback", "None"}};
constexpr MethodSignature kModelExclusive{"VelloxModel", "probe_exclusive", kCallbackParams};
constexpr MethodSignature kModelShared{"VelloxModel", "probe_shared", kCallbackParams};
constexpr MethodSignature kModelNoArgs{"VelloxModel", "probe_max_depth", std::span<const ParamSpec>()};
constexpr ParamSpec kStaticParams[] = {{"max_depth"}};
constexpr MethodSignature kModelStatic{"VelloxModel", "probe_build", kStaticParams};

PyObject* call_back(const BoundArgs& args) {
  if (!args.has(0)) return none_result();
  return check(PyObject_CallNoArgs(args.get(0)));
}
PyObject* model_exclusive(VelloxModel& m, const BoundArgs& args) {
  m.max_depth += 1;
  return call_back(args);
}
PyObject* model_shared(const VelloxModel&, const BoundArgs& args) { return call_back(args); }
PyObject* model_max_depth(const VelloxModel& m) { return int_result(m.max_depth); }
PyObject* model_build(const BoundArgs& args) {
  VelloxModel m;
  m.max_depth = args.take<uint64_t>(0);
  return new_model_object(model_type(), std::move(m));
}
VELLOX_MODEL_METHOD(100, kModelExclusive, model_exclusive);
VELLOX_MODEL_METHOD(101, kModelShared, model_shared);
VELLOX_MODEL_METHOD(102, kModelNoArgs, model_max_depth);
VELLOX_MODEL_METHOD(103, kModelStatic, model_build);

int exec_probe(PyObject* module) noexcept {
  return guarded_call<int>(-1, [&]() -> int {
    check_status(PyModule_AddFunctions(module, probe_table().finish()));
    return 0;
  });
}

PyModuleDef_Slot probe_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_probe)},
    {0, nullptr},
};

PyModuleDef probe_def = {
    PyModuleDef_HEAD_INIT, "vellox_probe", "Test probe of the vellox call boundary.", 0, nullptr,
    probe_slots,           nullptr,        nullptr,                                   nullptr,
};

}  // namespace
}  // namespace vellox::py

PyMODINIT_FUNC PyInit_vellox_probe(void) { return PyModuleDef_Init(&vellox::py::probe_def); }
