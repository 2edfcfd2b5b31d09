// Node pool: the process-wide set of plain threads that run node jobs.
//
// Built on first use with FLOWLOOM_NODE_POOL_SIZE threads named
// "flowloom-node-<i>", never torn down (threads are not joined at exit); a
// child made by fork() builds its own on first use.
// Jobs wait in one unbounded FIFO queue and start in submission order; an
// idle worker spins briefly for the next job before it parks, so a job
// handed over while a worker spins starts without a wake-up.
#ifndef FLOWLOOM_ENGINE_RUNTIME_NODE_POOL_H_
#define FLOWLOOM_ENGINE_RUNTIME_NODE_POOL_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "engine/base/result.h"
#include "engine/runtime/pool_job.h"

namespace flowloom {

// Hands one job to the node pool (building it first if needed). Never runs
// the job on the caller's thread and never blocks. Fails only when no node
// thread could be started: "thread-pool send failed: no node thread could be
// started". The pool is never closed, so "thread-pool send failed: sending
// on a closed channel" cannot happen.
Status node_pool_execute(std::unique_ptr<PoolJob> job);

// Calls `fns`, in order, in one job on a node thread (a thread where host
// code may run and block); on the calling thread when no node thread can
// take them (none could be started).
void call_on_node_thread(std::vector<std::function<void()>> fns);

// Number of node threads (builds the pool).
std::size_t node_pool_size();

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_RUNTIME_NODE_POOL_H_
