// Tables of Python-visible callables that files under src/python fill at
// load time, each entry with its position in the final table. The type or
// module that owns a table reads it once, sorted by position, when it is
// created; entries added later are not seen.
//
// Callables are declared with their MethodSignature (arg_binder.h) and body;
// the trampolines here run the call boundary (call_boundary.h), bind the
// arguments, and hand the BoundArgs to the body. See model_object.h for
// VelloxModel methods and dataset_object.h for VelloxDataset properties.
//
// Module function (pcf_hash_keys is position 0, pcf_posterior_apply 1,
// pcf_posterior_oof_apply 2):
//
//   constexpr ParamSpec kHashParams[] = {{"x"}, {"cols"}, {"hash_bins"}};
//   constexpr MethodSignature kHash{nullptr, "pcf_hash_keys", kHashParams};
//   PyObject* pcf_hash_keys_body(const BoundArgs& args) { ... }
//   VELLOX_MODULE_FUNCTION(0, kHash, pcf_hash_keys_body);
#pragma once

#include <Python.h>

#include <deque>
#include <string>
#include <vector>

#include "python/arg_binder.h"
#include "python/call_boundary.h"
#include "python/py_ref.h"

namespace vellox::py {

struct MethodEntry {
  int position;
  PyMethodDef def;   // def.ml_doc is set from doc when the entry is added
  std::string doc;
};

class MethodTable {
 public:
  void add(MethodEntry entry);
  // The entries sorted by position, followed by the terminating empty entry.
  // The array lives as long as the process.
  PyMethodDef* finish();
  bool empty() const { return entries_.empty(); }

 private:
  std::deque<MethodEntry> entries_;  // stable addresses for the doc strings
  std::vector<PyMethodDef> defs_;
  bool finished_ = false;
};

MethodTable& module_function_table();

struct MethodRegistration {
  MethodRegistration(MethodTable& table, MethodEntry entry) { table.add(std::move(entry)); }
};

template <class Fn>
PyCFunction as_pycfunction(Fn fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

template <const MethodSignature& Sig, PyObject* (*Body)(const BoundArgs&)>
PyObject* module_function_trampoline(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) noexcept {
  return guarded_call<PyObject*>(nullptr, [&]() -> PyObject* {
    BoundArgs bound = bind_fastcall(Sig, args, nargs, kwnames);
    return check(Body(bound));
  });
}

template <const MethodSignature& Sig, PyObject* (*Body)(const BoundArgs&)>
MethodEntry module_function(int position) {
  return {position,
          {Sig.name, as_pycfunction(module_function_trampoline<Sig, Body>),
           METH_FASTCALL | METH_KEYWORDS, nullptr},
          text_signature(Sig, false)};
}

#define VELLOX_PP_CAT2(a, b) a##b
#define VELLOX_PP_CAT(a, b) VELLOX_PP_CAT2(a, b)

#define VELLOX_MODULE_FUNCTION(position, sig, body)                                   \
  static const ::vellox::py::MethodRegistration VELLOX_PP_CAT(vellox_function_, __LINE__){ \
      ::vellox::py::module_function_table(), ::vellox::py::module_function<sig, body>(position)}

}  // namespace vellox::py
