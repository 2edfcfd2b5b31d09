#include "py_ref.h"

#include <atomic>
#include <new>
#include <vector>

#include "engine/base/mutex.h"

namespace flowloom::python {
namespace {

// PendingDecrefs: references dropped without the interpreter lock.
// Thread safety: any thread; mu_ guards objects_ and is held only for one
// append or one swap. maybe_pending_ lets take() skip the mutex when nothing
// was queued: it is set after an append and cleared before a swap, both
// under mu_, so a queued object is never missed by the next take().
// Ownership: each queued pointer carries one strong reference. Created on
// first use and never destroyed, since node threads may queue references
// while the process exits.
class PendingDecrefs {
 public:
  void push(PyObject* object) LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    objects_.push_back(object);
    maybe_pending_.store(true, std::memory_order_release);
  }
  std::vector<PyObject*> take() LOCKS_EXCLUDED(mu_) {
    std::vector<PyObject*> taken;
    if (!maybe_pending_.load(std::memory_order_acquire)) return taken;
    MutexLock lock(&mu_);
    maybe_pending_.store(false, std::memory_order_relaxed);
    taken.swap(objects_);
    return taken;
  }

 private:
  std::atomic<bool> maybe_pending_{false};
  Mutex mu_;
  std::vector<PyObject*> objects_ GUARDED_BY(mu_);
};

PendingDecrefs& pending_decrefs() {
  // Built in static storage, so that the first use allocates nothing (it may
  // come with memory exhausted), and never destroyed.
  alignas(PendingDecrefs) static unsigned char storage[sizeof(PendingDecrefs)];
  static PendingDecrefs* const pending = new (storage) PendingDecrefs;
  return *pending;
}

}  // namespace

void release_reference(PyObject* object) {
  if (object == nullptr) return;
  if (holds_interpreter_lock()) {
    Py_DECREF(object);
  } else {
    pending_decrefs().push(object);
  }
}

void apply_pending_decrefs() {
  // Decrements run outside the list's mutex: a finalizer may run here.
  for (PyObject* object : pending_decrefs().take()) Py_DECREF(object);
}

}  // namespace flowloom::python
