// Worker: serves an engine's store with one node callback. It claims the
// store's runs that no engine holds (enqueued, given up, or whose owner's
// lease ran out because its process died) and drives each until it ends,
// up to `max_runs` at once. Any number of workers, in any processes on any
// machines, may serve one store: a run is driven by one of them at a time.
//
// A run whose drive ends without its end in the store (the store failed,
// or it was handed back) is claimed again, by this worker or another. A
// run that could not be resumed here is left alone for a lease's length.
//
// Ownership: the worker owns its thread and its runs' handles; it holds
// the engine (and so the store) while it lives.
// Thread safety: stop() and the destructor from the owner's thread; the
// counts from any thread. mu_ guards the runs and the stop flag.
#ifndef FLOWLOOM_ENGINE_HOST_WORKER_H_
#define FLOWLOOM_ENGINE_HOST_WORKER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/mutex.h"
#include "engine/base/result.h"
#include "engine/graph/node_executor.h"
#include "engine/host/engine.h"

namespace flowloom {

class RunHandle;

class Worker {
 public:
  struct Options {
    std::size_t max_runs = 1'000;  // runs driven at once (waiting ones count)
  };

  // Starts serving; fails on an engine in memory.
  static Result<std::unique_ptr<Worker>> start(const Engine& engine, std::shared_ptr<NodeExecutor> executor,
                                               Options options);

  // Stops claiming runs; then hands the runs it drives back to the store
  // for any engine to claim at once (`hand_back`), or waits until they have
  // ended. Returns once no run of this worker is driven any more and none
  // of their callbacks runs (but the caller's own); later calls do nothing.
  void stop(bool hand_back) LOCKS_EXCLUDED(mu_);
  ~Worker();

  // Drives of runs this worker has begun, and those that ended with the
  // run's end (finished or failed in the store).
  uint64_t runs_claimed() const { return claimed_.load(std::memory_order_relaxed); }

  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

 private:
  Worker(Engine engine, std::shared_ptr<NodeExecutor> executor, Options options);
  void serve() LOCKS_EXCLUDED(mu_);
  // Claims and resumes runs until `max_runs` are driven or none is free;
  // false when the store could not be asked.
  bool claim_runs() LOCKS_EXCLUDED(mu_);

  const Engine engine_;
  const std::shared_ptr<NodeExecutor> executor_;
  const Options options_;
  std::atomic<uint64_t> claimed_{0};
  Mutex mu_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<RunHandle>> runs_ GUARDED_BY(mu_);
  // Runs that could not be resumed here, until when they are left alone.
  std::map<std::string, std::chrono::steady_clock::time_point> resting_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_HOST_WORKER_H_
