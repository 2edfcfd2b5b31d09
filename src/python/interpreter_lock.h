// Releasing the interpreter lock around blocking engine calls, and knowing
// when the interpreter is gone.
//
// Lock order: the interpreter lock is never requested while an engine mutex
// or the pending-decrement mutex is held; code run without the interpreter
// lock never touches Python objects.
#ifndef FLOWLOOM_PYTHON_INTERPRETER_LOCK_H_
#define FLOWLOOM_PYTHON_INTERPRETER_LOCK_H_

#include "engine/forced_unwind.h"
#include "python/python_api.h"

#include <cxxabi.h>

#include <exception>
#include <optional>
#include <utility>

#include "python/py_ref.h"

namespace flowloom::python {

// True once the interpreter has begun finalizing (or has finished): no
// thread may then take the interpreter lock. Callable without the lock.
bool interpreter_finalizing();

// Arranges for interpreter_finalizing() to stay true after finalization has
// completed. Called once, at the first import.
void watch_interpreter_exit();

// Runs `fn` (which must not touch Python) with the interpreter lock released,
// then takes the lock back and applies pending decrements. An exception from
// `fn` is rethrown once the lock is held again. During finalization, taking
// the lock back may end this thread by forced unwinding (CPython 3.13.0);
// nothing on that path is noexcept, and the lock is then not retaken.
template <class Fn>
FLOWLOOM_LETS_FORCED_UNWIND_PASS auto without_interpreter_lock(Fn&& fn) {
  using Value = decltype(fn());
  std::optional<Value> value;
  std::exception_ptr failure;
  PyThreadState* saved = PyEval_SaveThread();
  try {
    value.emplace(fn());
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  PyEval_RestoreThread(saved);
  apply_pending_decrefs();
  if (failure) std::rethrow_exception(failure);
  return std::move(*value);
}

}  // namespace flowloom::python

#endif  // FLOWLOOM_PYTHON_INTERPRETER_LOCK_H_
