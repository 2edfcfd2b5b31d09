#include "loop_inbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "engine/base/spin_wait.h"
#include "errors.h"
#include "interpreter_lock.h"

namespace flowloom::python {

Result<std::shared_ptr<LoopInbox>> LoopInbox::create() {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Error{std::string("cannot make an event loop's inbox: ") + std::strerror(errno)};
  return std::shared_ptr<LoopInbox>(new LoopInbox(fd));
}

LoopInbox::~LoopInbox() { ::close(fd_); }

bool LoopInbox::post(std::unique_ptr<PoolJob>& job) {
  bool first = false;
  {
    MutexLock lock(&mu_);
    if (closed_) return false;
    first = jobs_.empty();
    jobs_.push_back(std::move(job));
    has_jobs_.store(true, std::memory_order_release);
  }
  // One wake-up for a batch: the loop takes every queued job when it reads.
  if (first) {
    const uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);  // a full counter still reads as readable
  }
  return true;
}

std::deque<std::unique_ptr<PoolJob>> LoopInbox::take(bool close) {
  uint64_t count = 0;
  (void)!::read(fd_, &count, sizeof count);  // EAGAIN when nothing was written
  std::deque<std::unique_ptr<PoolJob>> jobs;
  MutexLock lock(&mu_);
  if (close) {
    closed_ = true;
    closed_flag_.store(true, std::memory_order_release);
  }
  jobs.swap(jobs_);
  has_jobs_.store(false, std::memory_order_relaxed);
  return jobs;
}

namespace {

struct LoopInboxObject {
  PyObject_HEAD
  std::shared_ptr<LoopInbox> inbox;  // constructed in tp_new, destroyed in dealloc
};

PyObject* inbox_type = nullptr;

// Runs the jobs on this thread, which holds the interpreter lock: each one
// executes its node (node_job.h), so a job never raises.
PyObject* run_jobs(std::deque<std::unique_ptr<PoolJob>> jobs) {
  for (std::unique_ptr<PoolJob>& job : jobs) {
    job->run();
    job.reset();
  }
  return Py_NewRef(Py_None);
}

PyObject* inbox_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded_call([&]() -> PyObject* {
    if (!PyArg_ParseTuple(args, ":LoopInbox") || (kwargs != nullptr && PyDict_Size(kwargs) != 0)) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "LoopInbox() takes no arguments");
      return nullptr;
    }
    Result<std::shared_ptr<LoopInbox>> made = LoopInbox::create();
    if (!made) {
      PyErr_SetString(PyExc_OSError, made.error().c_str());
      return nullptr;
    }
    PyRef self = PyRef::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    new (&reinterpret_cast<LoopInboxObject*>(self.get())->inbox) std::shared_ptr<LoopInbox>(std::move(*made));
    return self.release();
  });
}

void inbox_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<LoopInboxObject*>(self)->inbox.~shared_ptr();
  type->tp_free(self);
  Py_DECREF(type);
}

// fileno(): the eventfd to watch.
PyObject* inbox_fileno(PyObject* self, PyObject*) {
  return PyLong_FromLong(reinterpret_cast<LoopInboxObject*>(self)->inbox->fd());
}

// drain(): runs the queued jobs; called by the loop when the fd is readable.
// Jobs often come back to back (the next node of a chain): after a batch
// the thread waits for the next one a little while, spinning without the
// interpreter lock (spin_wait.h: only while a processor is spare), rather
// than going back through the loop's poll and an eventfd wake-up. After
// kDrainSlice it returns all the same, so that the loop's other callbacks
// run; jobs queued meanwhile have made the eventfd readable again.
PyObject* inbox_drain(PyObject* self, PyObject*) {
  constexpr std::chrono::milliseconds kDrainSlice{2};
  return guarded_call([&]() -> PyObject* {
    LoopInbox& inbox = *reinterpret_cast<LoopInboxObject*>(self)->inbox;
    const auto until = std::chrono::steady_clock::now() + kDrainSlice;
    for (;;) {
      PyRef done = PyRef::steal(run_jobs(inbox.take(false)));
      if (std::chrono::steady_clock::now() >= until ||
          !without_interpreter_lock([&] { return spin_until([&] { return inbox.has_jobs(); }); })) {
        return done.release();
      }
    }
  });
}

// close(): takes no more jobs (their runs use the node pool instead) and
// runs those still queued, on this thread: their nodes fail at once.
PyObject* inbox_close(PyObject* self, PyObject*) {
  return guarded_call([&] { return run_jobs(reinterpret_cast<LoopInboxObject*>(self)->inbox->take(true)); });
}

PyMethodDef inbox_methods[] = {
    {"fileno", inbox_fileno, METH_NOARGS, "fileno($self, /)\n--\n\n"},
    {"drain", inbox_drain, METH_NOARGS, "drain($self, /)\n--\n\n"},
    {"close", inbox_close, METH_NOARGS, "close($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot inbox_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(inbox_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(inbox_dealloc)},
    {Py_tp_methods, inbox_methods},
    {Py_tp_doc, const_cast<char*>("The node jobs on their way to one event loop; see the flowloom package.")},
    {0, nullptr},
};

PyType_Spec inbox_spec = {
    "flowloom._native.LoopInbox",
    static_cast<int>(sizeof(LoopInboxObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    inbox_slots,
};

}  // namespace

bool init_loop_inbox_type() {
  if (inbox_type == nullptr) inbox_type = PyType_FromSpec(&inbox_spec);
  return inbox_type != nullptr;
}

PyObject* loop_inbox_type_object() { return inbox_type; }

std::shared_ptr<LoopInbox> inbox_of(PyObject* object) {
  if (inbox_type == nullptr || !PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(inbox_type))) {
    PyErr_SetString(PyExc_TypeError, "a LoopInbox is needed");
    return nullptr;
  }
  return reinterpret_cast<LoopInboxObject*>(object)->inbox;
}

}  // namespace flowloom::python
