// ModuleState: what the module keeps between calls, one per process.
//
// The module object exists once per process (a second interpreter is
// refused at import), so its state is process-wide: the class, the fault
// exception type and the interpreter's json.dumps / json.loads, looked up
// once at import. Ownership: every pointer is a strong reference held for
// the life of the process and never released. Thread safety: written once
// during the first import, before any method or node job can run; read-only
// afterwards, on threads that hold the interpreter lock.
#ifndef FLOWLOOM_PYTHON_MODULE_STATE_H_
#define FLOWLOOM_PYTHON_MODULE_STATE_H_

#include "python_api.h"

namespace flowloom::python {

struct ModuleState {
  PyObject* module = nullptr;       // the one module object
  PyObject* engine_type = nullptr;  // PyTarnEngine
  PyObject* fault_type = nullptr;   // internal failures; derived from BaseException
  PyObject* json_dumps = nullptr;
  PyObject* json_loads = nullptr;
};

// The state, or null before the first import completed.
const ModuleState* module_state();

// Publishes the state of the first import (once).
void publish_module_state(const ModuleState& state);

}  // namespace flowloom::python

#endif  // FLOWLOOM_PYTHON_MODULE_STATE_H_
