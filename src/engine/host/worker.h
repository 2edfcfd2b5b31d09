// Worker: serves an engine's store with one node callback. It claims the
// store's runs that no engine holds (enqueued, given up, or whose owner
// died) and drives each until it ends, up to `max_runs` at once. Any number
// of workers, in any processes on any machines, may serve one store: a run
// is driven by one of them at a time.
//
// Claims come in batches of up to `claim_batch` runs. After a full batch
// (more may be waiting) the worker pauses for kClaimPause, or until every
// run it drives has ended, before it claims again: workers started
// together share the waiting runs instead of the first taking them all,
// each claiming at the same pace whatever it holds already.
//
// A run whose drive ends without its end in the store (the store failed,
// or it was handed back) is claimed again, by this worker or another. A
// run that could not be resumed here is left alone for a lease's length.
//
// Ownership: the worker owns its thread and its runs' handles; it holds
// the engine (and so the store) while it lives.
// Thread safety: stop() and the destructor from the owner's thread or from
// a callback of one of its runs; the counts and last_error() from any
// thread. mu_ guards the runs, the stop and the last error; join_mu_
// serialises the join of the serving thread. Lock order: join_mu_, then
// mu_; neither is held while a run is waited for.
#ifndef FLOWLOOM_ENGINE_HOST_WORKER_H_
#define FLOWLOOM_ENGINE_HOST_WORKER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/mutex.h"
#include "engine/base/report_throttle.h"
#include "engine/base/result.h"
#include "engine/graph/node_executor.h"
#include "engine/host/engine.h"

namespace flowloom {

class RunHandle;

class Worker {
 public:
  struct Options {
    std::size_t max_runs = 1'000;  // runs driven at once (waiting ones count)
    std::size_t claim_batch = 8;   // runs claimed at a time
    std::vector<std::string> versions = {};  // claims runs of these versions only (none: any)
    // The nodes its callback has (none: not checked): a run that has
    // another left is not taken up, but handed back as it was.
    std::vector<std::string> nodes = {};
  };
  static constexpr std::chrono::milliseconds kClaimPause{10};

  // Starts serving once a first claim shows that the store lets this
  // engine claim runs ("cannot claim runs: <why>" otherwise, for example
  // for a database role that may read but not write); fails on an engine
  // in memory.
  static Result<std::unique_ptr<Worker>> start(const Engine& engine, std::shared_ptr<NodeExecutor> executor,
                                               Options options);

  // Stops claiming runs; then hands the runs it drives back to the store
  // for any engine to claim at once (`hand_back`), or lets them run to
  // their ends. Called from outside the runs' callbacks, it returns once no
  // run of this worker is driven any more and none of their callbacks
  // runs. Called from inside a callback of one of its runs, it returns as
  // soon as claiming has stopped (it must not wait for the callback that
  // calls it): the runs end, or go back to the store, on their own, as
  // they would from outside. A later call from outside waits for them; a
  // later call with `hand_back` hands back those still going.
  // `without_waiting` asks for the second way from anywhere: for a host
  // thread that completes the runs' deferred nodes (an event loop's), which
  // must not wait for them either. True once no run of the worker is
  // driven any more; false when the runs were left to end on their own.
  bool stop(bool hand_back, bool without_waiting = false) LOCKS_EXCLUDED(mu_, join_mu_);
  // Stops as the first stop() asked (handing back when none did).
  ~Worker();

  // Drives of runs this worker has begun, and those that ended with the
  // run's end (finished or failed in the store).
  uint64_t runs_claimed() const { return claimed_.load(std::memory_order_relaxed); }

  // Why the latest attempt to claim runs failed; empty once one succeeds.
  std::string last_error() const LOCKS_EXCLUDED(mu_);

  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

 private:
  Worker(Engine engine, std::shared_ptr<NodeExecutor> executor, Options options);
  void serve() LOCKS_EXCLUDED(mu_);
  // Claims and resumes one batch of runs, as many as there is room for.
  enum class Claimed { kFailed, kAllThereWere, kFullBatch };
  Claimed claim_runs() LOCKS_EXCLUDED(mu_);
  // Waits until `until`, until none of the worker's runs goes on, or until
  // it stops.
  void pause_claiming(std::chrono::steady_clock::time_point until) LOCKS_EXCLUDED(mu_);
  // Keeps the latest failure to claim and logs it, one line a second.
  void claim_failed(const std::string& message) LOCKS_EXCLUDED(mu_);
  // Stops the serving thread; returns once it has ended.
  void stop_claiming() LOCKS_EXCLUDED(mu_, join_mu_);

  const Engine engine_;
  const std::shared_ptr<NodeExecutor> executor_;
  const Options options_;
  std::atomic<uint64_t> claimed_{0};
  ReportThrottle claim_failures_;
  Mutex join_mu_;
  std::thread thread_ GUARDED_BY(join_mu_);
  mutable Mutex mu_;
  bool stopping_ GUARDED_BY(mu_) = false;
  // What may end a pause between batches: one of the worker's runs ended
  // (a run may end after the worker is gone: it shares this), or the worker
  // stops. Its mutex is never held with mu_.
  struct PauseEnd {
    Mutex mu;
    CondVar changed;
    uint64_t runs_ended GUARDED_BY(mu) = 0;
    bool stopping GUARDED_BY(mu) = false;
    void signal(bool stop) LOCKS_EXCLUDED(mu) {
      {
        MutexLock lock(&mu);
        ++runs_ended;
        stopping |= stop;
      }
      changed.notify_all();
    }
  };
  const std::shared_ptr<PauseEnd> pause_end_ = std::make_shared<PauseEnd>();
  std::optional<bool> first_stop_hands_back_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<RunHandle>> runs_ GUARDED_BY(mu_);
  // Runs that could not be resumed here, until when they are left alone.
  std::map<std::string, std::chrono::steady_clock::time_point> resting_ GUARDED_BY(mu_);
  std::string last_error_ GUARDED_BY(mu_);
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_HOST_WORKER_H_
