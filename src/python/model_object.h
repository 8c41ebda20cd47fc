// The Python VelloxModel object and the way method bodies attach to it.
//
// Layout: the interpreter's object header, one VelloxModel record, the borrow
// flag (borrow.h). The type is created once, on first need, and kept.
//
// Adding a method (position = row of the method table, fit 0 ... predict_checkpoints 22):
//
//   constexpr ParamSpec kPredictParams[] = {{"x"}, {"init_score", "None"}};
//   constexpr MethodSignature kPredict{"VelloxModel", "predict", kPredictParams};
//   PyObject* predict_body(const VelloxModel& model, const BoundArgs& args) {
//     RowMajorMatrix x = read_f64_matrix(args.get(0));       // numpy_arrays.h
//     ...checks, with the interpreter lock held...
//     std::vector<double> out = without_gil([&] { return ...; });   // gil_release.h
//     return new_owned_array(std::move(out));
//   }
//   VELLOX_MODEL_METHOD(2, kPredict, predict_body);
//
// The body's parameter types choose the calling kind and the borrow:
//   PyObject* (const VelloxModel&, const BoundArgs&)  arguments, shared borrow
//   PyObject* (VelloxModel&, const BoundArgs&)        arguments, exclusive borrow
//   PyObject* (const VelloxModel&)                    no arguments, shared borrow
//   PyObject* (const BoundArgs&)                      static method, no borrow
// Order of a call: bind the arguments, check the receiver, take the borrow,
// run the body (which converts its arguments: args.take<uint64_t>(2), ...),
// release the borrow. The docstring is the text signature generated from the
// MethodSignature ("$self" for instance methods) plus its notes. Bodies report
// failures by throwing (util/errors.h types, or PythonErrorSet with a Python
// exception pending) and return a new reference (results.h).
#pragma once

#include <Python.h>

#include <type_traits>
#include <utility>

#include "model/model_record.h"
#include "python/arg_binder.h"
#include "python/borrow.h"
#include "python/call_boundary.h"
#include "python/method_table.h"

namespace vellox::py {

struct ModelObject {
  PyObject_HEAD
  VelloxModel record;
  BorrowFlag borrow;
};

// The VelloxModel type object (created on first call). Throws PythonErrorSet.
PyTypeObject* model_type();

// The receiver as a model object; TypeError (not-an-instance naming
// VelloxModel) when it is not one.
ModelObject& model_receiver(PyObject* self);

// A new model object holding `record`, borrow flag free (constructor, load_model).
PyObject* new_model_object(PyTypeObject* type, VelloxModel&& record);

MethodTable& model_method_table();

// The constructor (the type's new slot), model_new.cpp.
PyObject* model_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept;

using SharedArgsBody = PyObject* (*)(const VelloxModel&, const BoundArgs&);
using ExclusiveArgsBody = PyObject* (*)(VelloxModel&, const BoundArgs&);
using SharedNoArgsBody = PyObject* (*)(const VelloxModel&);
using StaticArgsBody = PyObject* (*)(const BoundArgs&);

template <const MethodSignature& Sig, auto Body>
PyObject* model_fastcall_trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) noexcept {
  return guarded_call<PyObject*>(nullptr, [&]() -> PyObject* {
    BoundArgs bound = bind_fastcall(Sig, args, nargs, kwnames);
    if constexpr (std::is_same_v<decltype(Body), StaticArgsBody>) {
      return check(Body(bound));
    } else {
      ModelObject& m = model_receiver(self);
      if constexpr (std::is_same_v<decltype(Body), ExclusiveArgsBody>) {
        ExclusiveBorrow borrow(m.borrow);
        return check(Body(m.record, bound));
      } else {
        SharedBorrow borrow(m.borrow);
        return check(Body(std::as_const(m.record), bound));
      }
    }
  });
}

template <auto Body>
PyObject* model_noargs_trampoline(PyObject* self, PyObject* /*unused*/) noexcept {
  return guarded_call<PyObject*>(nullptr, [&]() -> PyObject* {
    ModelObject& m = model_receiver(self);
    SharedBorrow borrow(m.borrow);
    return check(Body(std::as_const(m.record)));
  });
}

template <const MethodSignature& Sig, auto Body>
MethodEntry model_method(int position) {
  using B = decltype(Body);
  static_assert(std::is_same_v<B, SharedArgsBody> || std::is_same_v<B, ExclusiveArgsBody> ||
                    std::is_same_v<B, SharedNoArgsBody> || std::is_same_v<B, StaticArgsBody>,
                "unsupported method body type");
  if constexpr (std::is_same_v<B, SharedNoArgsBody>) {
    return {position,
            {Sig.name, as_pycfunction(model_noargs_trampoline<Body>), METH_NOARGS, nullptr},
            text_signature(Sig, true)};
  } else if constexpr (std::is_same_v<B, StaticArgsBody>) {
    return {position,
            {Sig.name, as_pycfunction(model_fastcall_trampoline<Sig, Body>),
             METH_FASTCALL | METH_KEYWORDS | METH_STATIC, nullptr},
            text_signature(Sig, false)};
  } else {
    return {position,
            {Sig.name, as_pycfunction(model_fastcall_trampoline<Sig, Body>),
             METH_FASTCALL | METH_KEYWORDS, nullptr},
            text_signature(Sig, true)};
  }
}

#define VELLOX_MODEL_METHOD(position, sig, body)                                          \
  static const ::vellox::py::MethodRegistration VELLOX_PP_CAT(vellox_model_method_, __LINE__){ \
      ::vellox::py::model_method_table(), ::vellox::py::model_method<sig, body>(position)}

}  // namespace vellox::py
