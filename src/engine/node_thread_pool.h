// NodeThreadPool: a fixed set of named plain threads that run PoolJobs in
// submission order. The process-wide node pool (node_pool.h) is one instance
// that is never destroyed; tests build short-lived ones.
#ifndef FLOWLOOM_ENGINE_NODE_THREAD_POOL_H_
#define FLOWLOOM_ENGINE_NODE_THREAD_POOL_H_

#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/job_queue.h"
#include "engine/pool_job.h"
#include "engine/result.h"

namespace flowloom {

// Thread safety: execute() and close() may be called from any thread, also
// from inside a job; the destructor must not run on one of the pool's threads.
// Ownership: the pool owns its thread handles; the queue is shared by
// reference counting with every worker, so it outlives the pool object for
// as long as a worker runs.
// Invariants: workers take jobs from the queue in the order they were queued
// and never run one while holding the queue's mutex; an idle worker spins
// briefly for the next job before it parks (see job_queue.h).
class NodeThreadPool {
 public:
  // Starts `threads` workers named `name_prefix` followed by their index
  // (0, 1, ...). A thread that cannot be started is a fatal internal failure
  // ("failed to spawn thread-pool worker").
  NodeThreadPool(std::size_t threads, const std::string& name_prefix);
  NodeThreadPool(const NodeThreadPool&) = delete;
  NodeThreadPool& operator=(const NodeThreadPool&) = delete;

  // Closes the queue, lets the workers run what is still queued, and joins them.
  ~NodeThreadPool();

  // Queues `job` without blocking. Fails with "thread-pool send failed:
  // sending on a closed channel" once the pool is closed. A null job has
  // nothing to run and succeeds.
  Status execute(std::unique_ptr<PoolJob> job);

  // Refuses further jobs; workers end after the queue is drained.
  void close();

  std::size_t size() const { return workers_.size(); }

 private:
  // Shared with every worker.
  std::shared_ptr<JobQueue> queue_;
  // Constant after construction.
  std::vector<std::thread> workers_;
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_NODE_THREAD_POOL_H_
