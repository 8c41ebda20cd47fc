// The Python VelloxDataset object.
//
// Layout: the interpreter's object header, one DatasetPayload
// (dataset_payload.h), the borrow flag (borrow.h). The type is created once,
// on first need, and kept. Until a constructor is registered the type cannot
// be instantiated (the interpreter's "cannot create ... instances" TypeError).
//
// Registering the constructor (binds kDatasetConstructor, then builds the
// payload with the interpreter lock held; the object is allocated only after
// the payload is built):
//
//   DatasetPayload build_dataset(const BoundArgs& args) { ... }
//   VELLOX_DATASET_CONSTRUCTOR(build_dataset);
//
// Read-only properties, shared borrow of the dataset (positions: n_rows 0,
// n_features 1, n_features_raw 2, has_eval 3):
//
//   PyObject* n_rows_body(const DatasetPayload& d) { return int_result(...); }
//   VELLOX_DATASET_PROPERTY(0, "n_rows", n_rows_body);
//
// Another method taking a dataset argument checks and borrows it with
//   DatasetObject& d = as_dataset(obj);  SharedBorrow b(d.borrow);
#pragma once

#include <Python.h>

#include <new>
#include <utility>

#include "python/arg_binder.h"
#include "python/borrow.h"
#include "python/call_boundary.h"
#include "python/dataset_payload.h"
#include "python/method_table.h"
#include "python/py_ref.h"

namespace vellox::py {

struct DatasetObject {
  PyObject_HEAD
  DatasetPayload payload;
  BorrowFlag borrow;
};

// VelloxDataset(x, y, cat_features=..., num_bins=256, max_cat_bins=0,
//               eval_x=None, eval_y=None, split_pessimism=0.0)
extern const MethodSignature kDatasetConstructor;

// The VelloxDataset type object (created on first call). Throws PythonErrorSet.
PyTypeObject* dataset_type();

// obj as a dataset object (VelloxDataset or a subclass); TypeError
// (not-an-instance naming VelloxDataset) otherwise.
DatasetObject& as_dataset(PyObject* obj);

// A new dataset object holding `payload`, borrow flag free.
PyObject* new_dataset_object(PyTypeObject* type, DatasetPayload&& payload);

using DatasetBuild = DatasetPayload (*)(const BoundArgs&);
using DatasetPropertyBody = PyObject* (*)(const DatasetPayload&);

struct DatasetPropertyEntry {
  int position;
  const char* name;
  getter get;
};
void add_dataset_property(DatasetPropertyEntry entry);
void set_dataset_constructor(newfunc tp_new);

template <DatasetBuild Build>
PyObject* dataset_new_trampoline(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guarded_call<PyObject*>(nullptr, [&]() -> PyObject* {
    const BoundArgs bound = bind_tuple_dict(kDatasetConstructor, args, kwargs);
    DatasetPayload payload = Build(bound);
    return new_dataset_object(type, std::move(payload));
  });
}

template <DatasetPropertyBody Body>
PyObject* dataset_property_trampoline(PyObject* self, void* /*closure*/) noexcept {
  return guarded_call<PyObject*>(nullptr, [&]() -> PyObject* {
    DatasetObject& d = as_dataset(self);
    SharedBorrow borrow(d.borrow);
    return check(Body(std::as_const(d.payload)));
  });
}

struct DatasetRegistration {
  explicit DatasetRegistration(newfunc tp_new) { set_dataset_constructor(tp_new); }
  explicit DatasetRegistration(DatasetPropertyEntry entry) { add_dataset_property(entry); }
};

#define VELLOX_DATASET_CONSTRUCTOR(build)                                                       \
  static const ::vellox::py::DatasetRegistration VELLOX_PP_CAT(vellox_dataset_new_, __LINE__){ \
      ::vellox::py::dataset_new_trampoline<build>}

#define VELLOX_DATASET_PROPERTY(position, name, body)                                            \
  static const ::vellox::py::DatasetRegistration VELLOX_PP_CAT(vellox_dataset_prop_, __LINE__){ \
      ::vellox::py::DatasetPropertyEntry{position, name,                                         \
                                         ::vellox::py::dataset_property_trampoline<body>}}

}  // namespace vellox::py
