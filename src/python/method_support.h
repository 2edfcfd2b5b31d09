// Shared frame of the PyTarnEngine method entry points: pending decrements,
// argument binding, the C++-exception guard and the usual results.
#ifndef FLOWLOOM_PYTHON_METHOD_SUPPORT_H_
#define FLOWLOOM_PYTHON_METHOD_SUPPORT_H_

#include "python_api.h"

#include <array>
#include <cstddef>

#include "engine/base/result.h"
#include "arguments.h"
#include "engine_object.h"
#include "errors.h"
#include "py_ref.h"

namespace flowloom::python {

// Binds the arguments into N slots (borrowed references, null when absent)
// and runs `body(slots)` under guarded_call. Requires the interpreter lock,
// which every method entry holds; this is also where pending decrements are
// applied on the way in.
template <std::size_t N, class Body>
PyObject* call_method(const Parameters& parameters, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      Body&& body) {
  static_assert(N > 0);
  apply_pending_decrefs();
  std::array<PyObject*, N> slots{};
  if (!bind_fastcall(parameters, args, nargs, kwnames, slots.data())) return nullptr;
  return guarded_call([&] { return body(slots); });
}

// The frame of every PyTarnEngine method that takes arguments: call_method,
// then the engine check (RuntimeError in a child of fork() for an engine made
// before it), then `body(slots, engine)`.
template <std::size_t N, class Body>
PyObject* call_engine_method(PyObject* self, const Parameters& parameters, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames, Body&& body) {
  return call_method<N>(parameters, args, nargs, kwnames, [&](auto& slots) -> PyObject* {
    const std::optional<Engine> engine = usable_engine(self);
    if (!engine) return nullptr;
    return body(slots, *engine);
  });
}

// The same frame for a method without arguments: `body(engine)`.
template <class Body>
PyObject* call_engine_method(PyObject* self, Body&& body) {
  apply_pending_decrefs();
  return guarded_call([&]() -> PyObject* {
    const std::optional<Engine> engine = usable_engine(self);
    if (!engine) return nullptr;
    return body(*engine);
  });
}

// A new reference to None.
inline PyObject* none() { return Py_NewRef(Py_None); }

// None on success, ValueError(message) on failure.
inline PyObject* none_or_value_error(const Status& status) {
  if (!status) return raise_value_error(status.error());
  return none();
}

}  // namespace flowloom::python

#endif  // FLOWLOOM_PYTHON_METHOD_SUPPORT_H_
