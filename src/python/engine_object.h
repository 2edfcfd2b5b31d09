// The PyTarnEngine class: a final heap type whose instances hold one engine
// inline.
//
// Ownership: an instance owns its Engine value (five shared parts); runs,
// waits and receives started from it take their own references, so
// deallocating the instance never cuts them short. Thread safety: methods
// only read the Engine value (every mutation happens inside the parts,
// under their own locks), so any number of calls may be in progress on one
// instance at once, from several Python threads.
#ifndef FLOWLOOM_PYTHON_ENGINE_OBJECT_H_
#define FLOWLOOM_PYTHON_ENGINE_OBJECT_H_

#include "python_api.h"

#include "engine/host/engine.h"

namespace flowloom::python {

struct EngineObject {
  PyObject_HEAD
  Engine engine;  // constructed in tp_new, destroyed in tp_dealloc
};

// The engine of a PyTarnEngine instance (borrowed from `self`), or null with
// RuntimeError set in a child of fork() for an instance made before the fork.
inline const Engine* usable_engine(PyObject* self) {
  const Engine& engine = reinterpret_cast<EngineObject*>(self)->engine;
  if (engine.made_in_this_process()) return &engine;
  PyErr_SetString(PyExc_RuntimeError, kEngineFromParentMessage);
  return nullptr;
}

// Builds the PyTarnEngine heap type (PyType_FromSpec). A new reference, or null
// with the interpreter's exception set.
PyObject* create_engine_type();

}  // namespace flowloom::python

#endif  // FLOWLOOM_PYTHON_ENGINE_OBJECT_H_
