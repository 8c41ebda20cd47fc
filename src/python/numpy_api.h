// Include this instead of the NumPy headers. The array-API table is shared by
// all of the module's files and imported on first use (ensure_numpy), never
// at module import.
#pragma once

#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL vellox_numpy_array_api
#ifndef VELLOX_NUMPY_IMPORTING
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace vellox::py {

// Imports NumPy's array API if it is not imported yet; throws PythonErrorSet
// (ImportError pending) when NumPy cannot be imported.
void ensure_numpy();

}  // namespace vellox::py
