// The one include of the interpreter's C API for the binding: Python.h must
// come before any standard header, with the size-type convention fixed.
#ifndef FLOWLOOM_PYTHON_PYTHON_API_H_
#define FLOWLOOM_PYTHON_PYTHON_API_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#endif  // FLOWLOOM_PYTHON_PYTHON_API_H_
