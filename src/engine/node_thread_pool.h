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

#include "engine/node_pool.h"
#include "engine/result.h"

namespace flowloom {

// Thread safety: execute() and close() may be called from any thread, also
// from inside a job; the destructor must not run on one of the pool's threads.
// Ownership: the pool owns its thread handles; the queue and the receiver
// mutex are shared by reference counting with every worker, so they outlive
// the pool object for as long as a worker runs.
// Invariants: a worker holds the receiver mutex only while it waits for the
// next job, never while it runs one, so at most one idle worker waits inside
// the queue and jobs start in the order they were queued. Lock order:
// receiver mutex, then the queue's own mutex.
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
  struct SharedReceiver;

  // Shared with every worker.
  std::shared_ptr<SharedReceiver> receiver_;
  // Constant after construction.
  std::vector<std::thread> workers_;
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_NODE_THREAD_POOL_H_
