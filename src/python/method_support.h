// Shared frame of the PyTarnEngine method entry points: pending decrements,
// argument binding, the C++-exception guard and the usual results.
#ifndef FLOWLOOM_PYTHON_METHOD_SUPPORT_H_
#define FLOWLOOM_PYTHON_METHOD_SUPPORT_H_

#include "python/python_api.h"

#include <array>
#include <cstddef>

#include "engine/base/result.h"
#include "python/arguments.h"
#include "python/errors.h"
#include "python/py_ref.h"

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

// A new reference to None.
inline PyObject* none() { return Py_NewRef(Py_None); }

// None on success, ValueError(message) on failure.
inline PyObject* none_or_value_error(const Status& status) {
  if (!status) return raise_value_error(status.error());
  return none();
}

}  // namespace flowloom::python

#endif  // FLOWLOOM_PYTHON_METHOD_SUPPORT_H_
