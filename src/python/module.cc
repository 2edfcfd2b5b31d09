// Module initialisation of flowloom_tarn_core.
//
// The module object is created once per process and retained by the
// extension: a later initialisation in the same interpreter (for example
// after the module was removed from sys.modules) returns that same object.
// Node callbacks take the interpreter lock with PyGILState_Ensure, which
// serves one interpreter only, so initialisation under any interpreter but
// the first one fails with ImportError.
#include "python_api.h"

#include <atomic>
#include <cstdint>

#include "engine_object.h"
#include "errors.h"
#include "interpreter_lock.h"
#include "module_state.h"
#include "py_ref.h"

namespace flowloom::python {
namespace {

constexpr int64_t kNoInterpreter = -1;

// The interpreter of the first initialisation; written once, under the
// interpreter lock of that interpreter.
std::atomic<int64_t> first_interpreter{kNoInterpreter};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "flowloom_tarn_core",
    "",       // empty docstring
    0,        // no per-module state: the state is process-wide (module_state.h)
    nullptr,  // no module-level functions
    nullptr, nullptr, nullptr, nullptr,
};

// True when the calling interpreter may use the module; otherwise false
// with ImportError set.
bool check_interpreter() {
  const int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (current < 0) return false;
  int64_t expected = kNoInterpreter;
  if (first_interpreter.compare_exchange_strong(expected, current) || expected == current) return true;
  PyErr_SetString(PyExc_ImportError,
                  "flowloom_tarn_core does not support subinterpreters: it can only be imported "
                  "in the interpreter that imported it first");
  return false;
}

// Appends `name` to the module's __all__ (creating the list if absent), then
// sets the attribute `name` to `object`.
bool add_exported(PyObject* module, const char* name, PyObject* object) {
  PyRef all;
  PyObject* found = nullptr;
  if (PyObject_GetOptionalAttrString(module, "__all__", &found) < 0) return false;
  all = PyRef::steal(found);
  if (!all) {
    all = PyRef::steal(PyList_New(0));
    if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return false;
  }
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return false;
  return PyModule_AddObjectRef(module, name, object) == 0;
}

// Looks up json.dumps and json.loads once, for every later conversion.
bool load_json_functions(ModuleState& state) {
  PyRef json = PyRef::steal(PyImport_ImportModule("json"));
  if (!json) return false;
  state.json_dumps = PyObject_GetAttrString(json.get(), "dumps");
  if (state.json_dumps == nullptr) return false;
  state.json_loads = PyObject_GetAttrString(json.get(), "loads");
  return state.json_loads != nullptr;
}

// Builds the one module object and the process-wide state. A new reference,
// or null with the exception set (the references of a failed attempt leak).
PyObject* create_module() {
  ModuleState state;
  PyRef module = PyRef::steal(PyModule_Create(&module_def));
  if (!module) return nullptr;
  state.fault_type = PyErr_NewException("flowloom_tarn_core.InternalFailure", PyExc_BaseException, nullptr);
  if (state.fault_type == nullptr || !load_json_functions(state)) return nullptr;
  state.engine_type = create_engine_type();
  if (state.engine_type == nullptr) return nullptr;
  if (!add_exported(module.get(), "PyTarnEngine", state.engine_type)) return nullptr;
  state.module = Py_NewRef(module.get());  // retained for the life of the process
  if (!watch_interpreter_exit()) return nullptr;
  publish_module_state(state);
  return module.release();
}

PyObject* init_module() {
  if (!check_interpreter()) return nullptr;
  if (const ModuleState* state = module_state()) return Py_NewRef(state->module);
  return create_module();
}

}  // namespace
}  // namespace flowloom::python

PyMODINIT_FUNC PyInit_flowloom_tarn_core(void) {
  return flowloom::python::guarded_call([] { return flowloom::python::init_module(); });
}
