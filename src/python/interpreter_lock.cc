#include "python/interpreter_lock.h"

#include <atomic>

namespace flowloom::python {
namespace {

// Set by the interpreter's last exit hook, after finalization has completed.
std::atomic<bool> interpreter_gone{false};

void mark_interpreter_gone() { interpreter_gone.store(true, std::memory_order_release); }

}  // namespace

bool interpreter_finalizing() {
  return interpreter_gone.load(std::memory_order_acquire) || Py_IsFinalizing();
}

void watch_interpreter_exit() {
  // Py_AtExit hooks run at the very end of finalization; failing to register
  // one (the table is full) leaves only Py_IsFinalizing(), which stays set.
  (void)Py_AtExit(mark_interpreter_gone);
}

}  // namespace flowloom::python
