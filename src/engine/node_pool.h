// Node pool: the process-wide set of plain threads that run node jobs.
//
// Built on first use with FLOWLOOM_NODE_POOL_SIZE threads named
// "flowloom-node-<i>", never torn down (threads are not joined at exit).
// Jobs wait in one unbounded FIFO queue and start in submission order; one
// mutex guards the receiving side, so at most one idle worker waits inside
// the queue while the others wait for that mutex. No job runs with it held.
#ifndef FLOWLOOM_ENGINE_NODE_POOL_H_
#define FLOWLOOM_ENGINE_NODE_POOL_H_

#include <cstddef>
#include <memory>
#include <utility>

#include "engine/result.h"

namespace flowloom {

// A heap-allocated run-once job. Its destructor may run on any thread.
class PoolJob {
 public:
  virtual ~PoolJob() = default;
  virtual void run() = 0;
};

template <class F>
std::unique_ptr<PoolJob> make_pool_job(F&& f) {
  struct Impl final : PoolJob {
    explicit Impl(F&& g) : fn(std::forward<F>(g)) {}
    void run() override { fn(); }
    std::decay_t<F> fn;
  };
  return std::make_unique<Impl>(std::forward<F>(f));
}

// Hands one job to the node pool (building it first if needed). Never runs
// the job on the caller's thread and never blocks. Fails only when the queue
// is closed: "thread-pool send failed: sending on a closed channel".
Status node_pool_execute(std::unique_ptr<PoolJob> job);

// Number of node threads (builds the pool).
std::size_t node_pool_size();

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_NODE_POOL_H_
