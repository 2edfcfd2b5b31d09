// Releasing the interpreter lock around blocking engine calls, and knowing
// when the interpreter is gone.
//
// Lock order: the interpreter lock is never requested while an engine mutex
// or the pending-decrement mutex is held; code run without the interpreter
// lock never touches Python objects.
#ifndef FLOWLOOM_PYTHON_INTERPRETER_LOCK_H_
#define FLOWLOOM_PYTHON_INTERPRETER_LOCK_H_

#include "engine/base/forced_unwind.h"
#include "engine/host/host_calls.h"
#include "python_api.h"

#include <cxxabi.h>

#include <exception>
#include <optional>
#include <utility>

#include "py_ref.h"

namespace flowloom::python {

// True once the interpreter has begun finalizing (or has finished): no
// thread may then take the interpreter lock. Callable without the lock.
bool interpreter_finalizing();

// Arranges for interpreter_finalizing() to stay true after finalization has
// completed, and records the interpreter's main thread for
// SignalInterruption. Called once, at the first import, with the
// interpreter lock held; false with an exception set if that failed.
bool watch_interpreter_exit();

// Node threads keep one Python thread state each.
//
// A node thread makes its thread state the first time it runs a callback
// (bound to the thread as PyGILState_Ensure would bind it, never released)
// and keeps it for the rest of its life; every later callback only attaches it, taking the interpreter
// lock, and detaches it again. No callback creates a thread state or maps a
// frame stack.
//
// Safety at exit: a node thread attaches only while interpreter_finalizing()
// is false. Finalization frees every other thread state, but only after it
// has marked the runtime as finalizing, and that mark stays for the rest of
// the process; a thread that asks for the interpreter lock once the mark is
// set is ended by the interpreter (forced unwinding) before its thread
// state is read at all. So a node thread that passed the check just before
// finalization began either attaches while its state is still alive or is
// ended without its freed state being touched: the rule that keeps the
// interpreter's own daemon threads safe at exit. Its kept state is never
// used after that. Nothing here delays or refuses Python work before
// finalization, so runs started by exit functions work as before.

// Ctrl-C for one blocking call made from Python. Its check(), on the
// interpreter's main thread, takes the interpreter lock briefly at every
// poll and runs the pending signal handlers (PyErr_CheckSignals); when a
// handler raises (KeyboardInterrupt by default), the call stops with that
// exception set and raised() is true. On other threads, and once the
// interpreter is exiting, it never fires. Lives on the calling thread's
// stack for the call; the check refers to it.
class SignalInterruption {
 public:
  InterruptCheck check();
  bool raised() const { return raised_; }

 private:
  bool raised_ = false;
};

// Attaches this node thread's own thread state, taking the interpreter
// lock; false, with nothing taken, once the interpreter is exiting or when
// the thread's first thread state cannot be allocated. While
// another node thread runs Python, waits for it by spinning briefly first,
// so that the lock passes between node threads without a sleep.
bool attach_node_thread();

// Detaches this node thread's thread state, releasing the interpreter lock.
void detach_node_thread();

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
