// The PyTarnEngine class: a final heap type whose instances hold one engine
// inline.
//
// Ownership: an instance owns its Engine value (five shared parts); every
// method call, run, wait and receive takes its own copy, so deallocating the
// instance never cuts them short. Thread safety: methods
// only read the Engine value (every mutation happens inside the parts,
// under their own locks), so any number of calls may be in progress on one
// instance at once, from several Python threads.
#ifndef FLOWLOOM_PYTHON_ENGINE_OBJECT_H_
#define FLOWLOOM_PYTHON_ENGINE_OBJECT_H_

#include "python_api.h"

#include <optional>

#include "engine/host/engine.h"

namespace flowloom::python {

struct EngineObject {
  PyObject_HEAD
  Engine engine;  // constructed in tp_new, destroyed in tp_dealloc
};

// The call's own copy of the engine of a PyTarnEngine instance, so that the
// engine's parts live for the whole call whatever happens to `self` while
// the interpreter lock is let go; nullopt with RuntimeError set in a child
// of fork() for an instance made before the fork. Interpreter lock held.
inline std::optional<Engine> usable_engine(PyObject* self) {
  const Engine& engine = reinterpret_cast<EngineObject*>(self)->engine;
  if (engine.made_in_this_process()) return engine;
  PyErr_SetString(PyExc_RuntimeError, kEngineFromParentMessage);
  return std::nullopt;
}

// Builds the PyTarnEngine heap type (PyType_FromSpec). A new reference, or null
// with the interpreter's exception set.
PyObject* create_engine_type();

}  // namespace flowloom::python

#endif  // FLOWLOOM_PYTHON_ENGINE_OBJECT_H_
