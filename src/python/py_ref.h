// Strong references to Python objects held by C++ code, and the rule for
// dropping them on threads that do not hold the interpreter lock.
//
// A reference is decremented only by a thread that holds the interpreter
// lock. One dropped elsewhere (a node thread after its job, a run-loop
// thread ending a run) goes on a process-wide pending list, applied the next
// time any thread takes the lock through this module (method entry, the end
// of a lock-free section, a node job taking the lock). The list's mutex is
// held only to append or to swap the list out; the interpreter lock is never
// requested while it is held, and no decrement runs under it.
#ifndef FLOWLOOM_PYTHON_PY_REF_H_
#define FLOWLOOM_PYTHON_PY_REF_H_

#include "python_api.h"

#include <utility>

namespace flowloom::python {

// True when the calling thread's thread state is attached, i.e. it holds
// the interpreter lock. Callable on any thread, also during finalization.
inline bool holds_interpreter_lock() { return PyThreadState_GetUnchecked() != nullptr; }

// Drops one strong reference to `object` (null is ignored): at once when the
// calling thread holds the interpreter lock, otherwise through the pending
// list. Never touches Python without the lock.
void release_reference(PyObject* object);

// Applies every pending decrement. Requires the interpreter lock.
void apply_pending_decrefs();

// PyRef: the sole owner of at most one strong reference.
// Thread safety: create and use it under the interpreter lock; it may be
// moved and destroyed on any thread (see release_reference).
class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (null allowed: an empty PyRef).
  static PyRef steal(PyObject* object) { return PyRef(object); }
  // Takes a new reference to a borrowed object. Requires the interpreter lock.
  static PyRef borrow(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) release_reference(std::exchange(object_, std::exchange(other.object_, nullptr)));
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { release_reference(object_); }

  // Borrowed; valid while this PyRef owns it.
  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference to the caller (a new reference, for returning to Python).
  PyObject* release() { return std::exchange(object_, nullptr); }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}

  PyObject* object_ = nullptr;
};

}  // namespace flowloom::python

#endif  // FLOWLOOM_PYTHON_PY_REF_H_
