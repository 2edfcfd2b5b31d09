#include "engine/runtime/node_pool.h"

#include <new>

#include "engine/base/per_process.h"
#include "engine/runtime/diagnostics.h"
#include "engine/runtime/node_thread_pool.h"
#include "engine/runtime/pool_size.h"

namespace flowloom {
namespace {

constexpr char kNodeThreadNamePrefix[] = "flowloom-node-";
constexpr char kNodePoolSizeVariable[] = "FLOWLOOM_NODE_POOL_SIZE";
constexpr uint64_t kNodePoolSizeWhenProcessorsUnknown = 4;

// The process-wide pool: built by the first caller of a process (concurrent
// first callers wait for it) and deliberately never destroyed, so its threads
// are never joined and its queue is never closed.
NodeThreadPool& node_pool() {
  static auto* pool = new PerProcess<NodeThreadPool>();  // never destroyed
  return pool->get([] {
    return new NodeThreadPool(static_cast<std::size_t>(pool_size_from_env(
                                  kNodePoolSizeVariable, default_pool_size(kNodePoolSizeWhenProcessorsUnknown))),
                              kNodeThreadNamePrefix);
  });
}

}  // namespace

Status node_pool_execute(std::unique_ptr<PoolJob> job) {
  log_line("node_pool_execute() called");
  NodeThreadPool& pool = node_pool();
  log_line("thread-pool execute() called");
  return pool.execute(std::move(job));
}

void call_on_node_thread(std::vector<std::function<void()>> fns) {
  if (fns.empty()) return;
  using Calls = std::vector<std::function<void()>>;
  auto call_all = [](Calls& calls) {
    for (auto& fn : calls) fn();
  };
  // When the job cannot be made or posted (no memory, no thread), the
  // functions run here instead: each is still called exactly once.
  std::shared_ptr<Calls> shared;
  try {
    shared = std::make_shared<Calls>(std::move(fns));
    if (node_pool_execute(make_pool_job([shared, call_all] { call_all(*shared); }))) return;
  } catch (const std::bad_alloc&) {
  }
  call_all(shared ? *shared : fns);
}

std::size_t node_pool_size() { return node_pool().size(); }

}  // namespace flowloom
