/*
 * Builds and owns the VelloxDataset type. Static registrations record the constructor and
 * properties in a process-lifetime DatasetTypeParts before the type exists. The first
 * dataset_type() call freezes that record: it sorts the properties by position, builds the getset
 * table and creates the type, and any later registration throws InternalError. new_dataset_object
 * constructs the payload and borrow flag in place inside the allocated object, and dataset_dealloc
 * destroys them in place before freeing it.
 */
#include "python/dataset_object.h"

#include <algorithm>
#include <string>
#include <vector>

#include "python/convert.h"
#include "util/errors.h"

namespace vellox::py {

namespace {

// The order must match the kX..kSplitPessimism positions that build_dataset_object reads by index.
constexpr ParamSpec kDatasetParams[] = {
    {"x"},
    {"y"},
    {"cat_features", "..."},
    {"num_bins", "256"},
    {"max_cat_bins", "0"},
    {"eval_x", "None"},
    {"eval_y", "None"},
    {"split_pessimism", "0.0"},
};

struct DatasetTypeParts {
  newfunc tp_new = nullptr;
  // A second constructor is only recorded here and reported when the type is first created.
  bool duplicate_constructor = false;  // reported when the type is created
  std::vector<DatasetPropertyEntry> properties;
  // The type points into this vector, so once type_created is set the vector is never appended to
  // again.
  std::vector<PyGetSetDef> getset;  // built once, lives with the type
  bool type_created = false;
};
DatasetTypeParts& parts() {
  // Allocated and never freed, so the getset table the type points to stays valid to the end of
  // the process.
  static DatasetTypeParts* p = new DatasetTypeParts;
  return *p;
}

void dataset_dealloc(PyObject* self) {
  auto* d = reinterpret_cast<DatasetObject*>(self);
  // tp_free only releases memory, so the members built with placement new are destroyed explicitly
  // first.
  d->payload.~DatasetPayload();
  d->borrow.~BorrowFlag();
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  // An instance of a heap type holds a reference to its type, which is dropped last.
  Py_DECREF(tp);
}

PyTypeObject* create_dataset_type() {
  DatasetTypeParts& p = parts();
  if (p.duplicate_constructor) throw InternalError("dataset constructor registered twice");
  if (!p.type_created) {  // the property table is built once and never moves
    std::stable_sort(p.properties.begin(), p.properties.end(),
                     [](const DatasetPropertyEntry& a, const DatasetPropertyEntry& b) {
                       return a.position < b.position;
                     });
    // After sorting, equal positions are adjacent. For positions 0, 1, 1, the error names both
    // properties at 1.
    for (size_t i = 1; i < p.properties.size(); ++i)
      if (p.properties[i].position == p.properties[i - 1].position)
        throw InternalError(std::string("properties '") + p.properties[i - 1].name + "' and '" +
                            p.properties[i].name + "' registered at one position");
    for (const DatasetPropertyEntry& e : p.properties) {
      p.getset.push_back({e.name, e.get, nullptr, nullptr, nullptr});  // no setter: read-only
    }
    // The all-null entry ends the getset array.
    p.getset.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    p.type_created = true;
  }

  const std::string doc = text_signature(kDatasetConstructor, false, "VelloxDataset");
  std::vector<PyType_Slot> slots = {
      {Py_tp_dealloc, reinterpret_cast<void*>(dataset_dealloc)},
      {Py_tp_getset, p.getset.data()},
      {Py_tp_doc, const_cast<char*>(doc.c_str())},
  };
  unsigned long flags = Py_TPFLAGS_DEFAULT;
  // Without a constructor the type cannot be instantiated, so VelloxDataset(...) raises the
  // interpreter's TypeError.
  if (p.tp_new) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(p.tp_new)});
  } else {
    flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  }
  slots.push_back({0, nullptr});
  // The basic size covers the payload and borrow flag that follow the object header.
  PyType_Spec type_spec = {"vellox.VelloxDataset", static_cast<int>(sizeof(DatasetObject)), 0,
                      static_cast<unsigned int>(flags), slots.data()};
  return reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&type_spec)));
}

}  // namespace

const MethodSignature kDatasetConstructor{
    "VelloxDataset", "__new__", kDatasetParams,
    "Pre-binned training data. The bins of x (and of the optional evaluation set) are built "
    "once, here, and cached, so that many model configurations can train against identical "
    "bins."};

PyTypeObject* dataset_type() {
  // Created under the interpreter lock and kept for the life of the process.
  static PyTypeObject* type = nullptr;
  if (!type) {
    // Creating a type may run Python code and let another thread in; only the first type stored is
    // kept.
    PyTypeObject* created = create_dataset_type();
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

DatasetObject& as_dataset(PyObject* obj) {
  // PyObject_TypeCheck accepts subclasses as well.
  if (!PyObject_TypeCheck(obj, dataset_type())) raise_not_instance(obj, "VelloxDataset");
  return *reinterpret_cast<DatasetObject*>(obj);
}

PyObject* new_dataset_object(PyTypeObject* type, DatasetPayload&& payload) {
  static_assert(alignof(DatasetObject) <= 16, "the object allocator aligns to 16 bytes");
  PyObject* obj = PyType_GenericAlloc(type, 0);
  if (!obj) throw PythonErrorSet{};
  auto* d = reinterpret_cast<DatasetObject*>(obj);
  try {
    new (&d->payload) DatasetPayload(std::move(payload));
  } catch (...) {
    // dealloc would destroy a payload that was never built, so the memory is freed directly and
    // the type reference taken by the allocation is dropped.
    type->tp_free(obj);
    Py_DECREF(type);
    throw;
  }
  // Built after the payload so that the failure path above has no flag to destroy; 0 means free.
  new (&d->borrow) BorrowFlag(0);
  return obj;
}

void add_dataset_property(DatasetPropertyEntry entry) {
  // Once the type exists its getset table is fixed, so a late property could never appear.
  if (parts().type_created) throw InternalError(std::string("property '") + entry.name + "' added too late");
  parts().properties.push_back(entry);
}

void set_dataset_constructor(newfunc tp_new) {
  if (parts().type_created) throw InternalError("dataset constructor added too late");
  if (parts().tp_new) parts().duplicate_constructor = true;
  parts().tp_new = tp_new;
}

}  // namespace vellox::py
