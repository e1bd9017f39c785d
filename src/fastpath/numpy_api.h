// numpy's C API (PyArray_Zeros and the rest): calls through the table of
// functions that numpy publishes, which the core imports once per process,
// when the first module loads. Only the files that import or call the API
// include this header; reading an array's fields needs numpy's types alone.
#pragma once

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
// The table itself is defined in numpy_api.cpp, hidden inside the core;
// every other file refers to it.
#define PY_ARRAY_UNIQUE_SYMBOL velmora_numpy_api
#ifndef VELMORA_NUMPY_API_DEFINED_HERE
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace velmora::fastpath {

// Imports the table unless an earlier load has; throws the import's error
// (numpy's core cannot be imported, or is older than the headers built
// against), and a later load tries again.
void import_numpy_api();

}  // namespace velmora::fastpath
