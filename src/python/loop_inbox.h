// LoopInbox: node jobs on their way to an asyncio event loop's thread, for
// the nodes of async callbacks known as such when their run started. The
// run loop posts a job without the interpreter lock and without blocking;
// the loop reads the inbox's eventfd (loop.add_reader) and runs the jobs on
// its own thread, holding the interpreter lock, so such a node takes no node
// thread and no hand-over of the lock at all.
//
// Once the loop is gone the inbox is closed: posts fail (the run hands the
// job to the node pool instead) and the jobs still queued run where the
// closing thread is; either way the executor fails such a node at once,
// naming the closed loop, without calling Python.
//
// Ownership: shared by the Python LoopInbox object that the flowloom
// package registers on its loop and by the executors of the runs that post
// to it. Thread safety: post() from any thread; take() with the interpreter
// lock. mu_ guards the jobs and the closed flag; the eventfd is written
// outside it.
#ifndef FLOWLOOM_PYTHON_LOOP_INBOX_H_
#define FLOWLOOM_PYTHON_LOOP_INBOX_H_

#include "python_api.h"

#include <atomic>
#include <deque>
#include <memory>

#include "engine/base/mutex.h"
#include "engine/base/result.h"
#include "engine/runtime/pool_job.h"
#include "py_ref.h"

namespace flowloom::python {

class LoopInbox {
 public:
  static Result<std::shared_ptr<LoopInbox>> create();
  ~LoopInbox();
  LoopInbox(const LoopInbox&) = delete;
  LoopInbox& operator=(const LoopInbox&) = delete;

  // The eventfd the loop watches; readable while jobs wait.
  int fd() const { return fd_; }

  // Queues `job` (taking it) and wakes the loop; false, leaving `job`, once
  // the inbox is closed. Never blocks.
  bool post(std::unique_ptr<PoolJob>& job) LOCKS_EXCLUDED(mu_);

  // Every job queued now, oldest first; clears the eventfd. With `close`,
  // no job is taken afterwards.
  std::deque<std::unique_ptr<PoolJob>> take(bool close) LOCKS_EXCLUDED(mu_);

  // True while jobs are queued (a hint: one relaxed load, for spinning).
  bool has_jobs() const { return has_jobs_.load(std::memory_order_acquire); }
  // True once take(true) has run: the loop is gone.
  bool closed() const { return closed_flag_.load(std::memory_order_acquire); }

 private:
  explicit LoopInbox(int fd) : fd_(fd) {}

  const int fd_;  // owned eventfd, closed on destruction
  Mutex mu_;
  std::deque<std::unique_ptr<PoolJob>> jobs_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::atomic<bool> has_jobs_{false};     // mirrors !jobs_.empty(); written under mu_
  std::atomic<bool> closed_flag_{false};  // mirrors closed_; written under mu_
};

// Makes the LoopInbox type of flowloom._native; false with the exception
// set. Requires the interpreter lock.
bool init_loop_inbox_type();
PyObject* loop_inbox_type_object();

// The inbox of a LoopInbox object, or null (with TypeError set) for any
// other object. Requires the interpreter lock.
std::shared_ptr<LoopInbox> inbox_of(PyObject* object);

}  // namespace flowloom::python

#endif  // FLOWLOOM_PYTHON_LOOP_INBOX_H_
