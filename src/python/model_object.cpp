#include "python/model_object.h"

#include <new>
#include <string>

#include "model/params.h"
#include "python/convert.h"
#include "python/py_ref.h"

namespace vellox::py {

namespace {

void model_dealloc(PyObject* self) {
  auto* m = reinterpret_cast<ModelObject*>(self);
  m->record.~VelloxModel();
  m->borrow.~BorrowFlag();
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);  // instances of heap types hold a reference to their type
}

PyTypeObject* create_model_type() {
  // CPython copies the docstring; the text signature comes from the
  // parameter table so that inspect.signature shows all 147 parameters.
  const std::string doc = constructor_signature() + "\n--\n\n";
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(model_dealloc)},
      {Py_tp_new, reinterpret_cast<void*>(model_new)},
      {Py_tp_methods, model_method_table().finish()},
      {Py_tp_doc, const_cast<char*>(doc.c_str())},
      {0, nullptr},
  };
  PyType_Spec type_spec = {"vellox.VelloxModel", static_cast<int>(sizeof(ModelObject)), 0,
                      Py_TPFLAGS_DEFAULT, slots};
  return reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&type_spec)));
}

}  // namespace

PyTypeObject* model_type() {
  // Created under the interpreter lock and kept for the life of the process.
  static PyTypeObject* type = nullptr;
  if (!type) {
    PyTypeObject* created = create_model_type();
    // Creating a type may run Python code and let another thread in; keep
    // the first one stored.
    if (type) {
      Py_DECREF(created);
    } else {
      type = created;
    }
  }
  return type;
}

ModelObject& model_receiver(PyObject* self) {
  if (!PyObject_TypeCheck(self, model_type())) raise_not_instance(self, "VelloxModel");
  return *reinterpret_cast<ModelObject*>(self);
}

PyObject* new_model_object(PyTypeObject* type, VelloxModel&& record) {
  static_assert(alignof(ModelObject) <= 16, "the object allocator aligns to 16 bytes");
  PyObject* obj = PyType_GenericAlloc(type, 0);
  if (!obj) throw PythonErrorSet{};
  auto* m = reinterpret_cast<ModelObject*>(obj);
  try {
    new (&m->record) VelloxModel(std::move(record));
  } catch (...) {
    // Nothing was constructed in the object: free the memory only.
    type->tp_free(obj);
    Py_DECREF(type);
    throw;
  }
  new (&m->borrow) BorrowFlag(0);
  return obj;
}

MethodTable& model_method_table() {
  static MethodTable* table = new MethodTable;  // read when the type is created
  return *table;
}

}  // namespace vellox::py
