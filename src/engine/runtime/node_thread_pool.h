// NodeThreadPool: a set of named plain threads that run PoolJobs in
// submission order. The process-wide node pool (node_pool.h) is one instance
// that is never destroyed; tests build short-lived ones.
//
// Stand-ins: a job may block its thread inside an engine call (a nested run,
// a wait, a stream receive) until other jobs have run. While a pool thread is
// blocked that way (BlockedNodeThread), the pool starts a stand-in thread, so
// that the configured number of threads can still run jobs; a stand-in ends
// once it is idle and the blocked threads are back. Stand-ins are named like
// the others, taking the lowest index from the configured count up that no
// live thread of the pool has.
#ifndef FLOWLOOM_ENGINE_RUNTIME_NODE_THREAD_POOL_H_
#define FLOWLOOM_ENGINE_RUNTIME_NODE_THREAD_POOL_H_

#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/result.h"
#include "engine/runtime/job_queue.h"
#include "engine/runtime/pool_job.h"

namespace flowloom {

// Thread safety: execute() may be called from any thread, also from inside
// a job; the destructor must not run on one of the pool's threads.
// Ownership: the pool owns the handles of its configured threads; stand-ins
// are detached. The queue and the thread accounting are shared by reference
// counting with every thread, so they outlive the pool object for as long as
// a thread runs.
// Invariants: threads take jobs in the order they were queued and never run
// one while holding the queue's mutex; an idle thread spins briefly for the
// next job before it parks (see job_queue.h).
class NodeThreadPool {
 public:
  // Starts `threads` workers named `name_prefix` followed by their index
  // (0, 1, ...). A thread that cannot be started is reported on standard
  // error and the pool goes on with the threads it has; with none at all,
  // execute() fails. With `spin_when_idle` false, an idle thread parks at
  // once instead of spinning briefly for the next job.
  NodeThreadPool(std::size_t threads, const std::string& name_prefix, bool spin_when_idle = true);
  NodeThreadPool(const NodeThreadPool&) = delete;
  NodeThreadPool& operator=(const NodeThreadPool&) = delete;

  // Closes the queue, lets the threads run what is still queued, and joins
  // the configured ones (stand-ins end on their own). Nothing may call
  // execute() from then on.
  ~NodeThreadPool();

  // Queues `job` without blocking. Fails with "thread-pool send failed: no
  // node thread could be started" when the pool has no thread. A null job
  // has nothing to run and succeeds. (Only the destructor closes the queue,
  // so the refusal of a closed pool, "thread-pool send failed: sending on a
  // closed channel", cannot happen.)
  Status execute(std::unique_ptr<PoolJob> job);

  // Configured threads that started.
  std::size_t size() const { return workers_.size(); }

  // Live threads, stand-ins included (for tests).
  std::size_t test_live_threads() const;

  // While true, every pool fails to start stand-ins, as when the system
  // refuses new threads (for tests).
  static void test_refuse_stand_ins(bool refuse);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;  // shared with every thread
  std::vector<std::thread> workers_;  // constant after construction
};

// Marks the calling thread, if it is a thread of a NodeThreadPool, as blocked
// in an engine call for this object's scope: the pool runs a stand-in
// meanwhile. Does nothing on any other thread.
class BlockedNodeThread {
 public:
  BlockedNodeThread();
  ~BlockedNodeThread();
  BlockedNodeThread(const BlockedNodeThread&) = delete;
  BlockedNodeThread& operator=(const BlockedNodeThread&) = delete;

  // False when the calling thread is a pool thread and, with it blocked, no
  // thread of its pool is left to run jobs: its stand-in could not be
  // started. A call that blocked then could wait for work that never runs.
  bool others_can_run() const { return others_can_run_; }

 private:
  NodeThreadPool::Shared* pool_;  // the calling thread's pool, or null
  bool others_can_run_ = true;
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_RUNTIME_NODE_THREAD_POOL_H_
