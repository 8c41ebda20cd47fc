// The vellox extension module: multi-phase initialisation with one execution
// step and no module state. Importing creates the two classes and the module
// functions and nothing else; NumPy, cached types and environment switches
// are set up on first use.
#include <Python.h>

#include "python/call_boundary.h"
#include "python/convert.h"
#include "python/dataset_object.h"
#include "python/method_table.h"
#include "python/model_object.h"
#include "python/py_ref.h"

namespace vellox::py {
namespace {

void add_type(PyObject* module, const char* name, PyTypeObject* type) {
  check_status(PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)));
}

int exec_module(PyObject* module) noexcept {
  return guarded_call<int>(-1, [&]() -> int {
    if (!PyModule_Check(module)) raise_not_instance(module, "module");
    add_type(module, "VelloxModel", model_type());
    add_type(module, "VelloxDataset", dataset_type());
    check_status(PyModule_AddFunctions(module, module_function_table().finish()));
    return 0;
  });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "vellox",
    "Gradient-boosted decision trees on tabular NumPy data.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace vellox::py

PyMODINIT_FUNC PyInit_vellox(void) { return PyModuleDef_Init(&vellox::py::module_def); }
