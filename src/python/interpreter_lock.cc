#include "interpreter_lock.h"

#include <atomic>

#include "engine/base/per_process.h"
#include "engine/base/spin_wait.h"

namespace flowloom::python {
namespace {

// Set by the interpreter's last exit hook, after finalization has completed.
std::atomic<bool> interpreter_gone{false};

void mark_interpreter_gone() { interpreter_gone.store(true, std::memory_order_release); }

// Node threads that hold the interpreter lock inside a callback right now.
std::atomic<int> node_threads_in_python{0};

// The interpreter's main thread, where signal handlers run; set at import.
std::atomic<unsigned long> main_thread_ident{0};

// A child of fork() has none of the parent's node threads.
void forget_node_threads() { node_threads_in_python.store(0); }
const bool forget_node_threads_in_children = (on_fork_child(forget_node_threads), true);

// This node thread's own thread state, detached between callbacks; null
// before its first callback.
thread_local PyThreadState* own_thread_state = nullptr;

// Records the interpreter's main thread. Requires the interpreter lock.
bool record_main_thread() {
  PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
  if (!threading) return false;
  PyRef main = PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
  if (!main) return false;
  PyRef ident = PyRef::steal(PyObject_GetAttrString(main.get(), "ident"));
  if (!ident) return false;
  const unsigned long value = PyLong_AsUnsignedLong(ident.get());
  if (PyErr_Occurred() != nullptr) return false;
  main_thread_ident.store(value, std::memory_order_relaxed);
  return true;
}

}  // namespace

bool interpreter_finalizing() {
  return interpreter_gone.load(std::memory_order_acquire) || Py_IsFinalizing();
}

InterruptCheck SignalInterruption::check() {
  return [this] {
    if (PyThread_get_thread_ident() != main_thread_ident.load(std::memory_order_relaxed)) return false;
    if (interpreter_finalizing()) return false;
    const PyGILState_STATE lock = PyGILState_Ensure();
    raised_ = PyErr_CheckSignals() != 0;  // the exception stays set for the caller
    PyGILState_Release(lock);
    return raised_;
  };
}

bool watch_interpreter_exit() {
  // Py_AtExit hooks run at the very end of finalization; failing to register
  // one (the table is full) leaves only Py_IsFinalizing(), which stays set.
  (void)Py_AtExit(mark_interpreter_gone);
  return record_main_thread();
}

bool attach_node_thread() {
  if (interpreter_finalizing()) return false;
  spin_until([] { return node_threads_in_python.load(std::memory_order_relaxed) == 0; });
  if (own_thread_state == nullptr) {
    // Made once and kept for the thread's life, bound to this thread for the
    // PyGILState functions as PyGILState_Ensure would; unlike it, a thread
    // state that cannot be allocated is an answer here, not a fatal error.
    own_thread_state = PyThreadState_New(PyInterpreterState_Main());
    if (own_thread_state == nullptr) return false;
  }
  PyEval_RestoreThread(own_thread_state);
  node_threads_in_python.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void detach_node_thread() {
  own_thread_state = PyEval_SaveThread();
  node_threads_in_python.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace flowloom::python
