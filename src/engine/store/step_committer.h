// StepCommitter: commits the steps of many runs to one store, letting them
// share transactions (group commit), on the store's own threads.
//
// submit() only queues a step: it never waits for the store. While no
// commit is under way, it posts one to the store's threads; that commit
// takes every step queued by then in one transaction, and goes on with the
// steps queued meanwhile until the queue is empty. One run's chain of steps
// thus pays one transaction per step, and many runs' steps share each.
//
// Thread safety: any thread. mu_ guards the queue only; the store is called
// outside it, by one store thread at a time (the one committing).
#ifndef FLOWLOOM_ENGINE_STORE_STEP_COMMITTER_H_
#define FLOWLOOM_ENGINE_STORE_STEP_COMMITTER_H_

#include <functional>
#include <memory>
#include <vector>

#include "engine/base/mutex.h"
#include "engine/base/result.h"
#include "engine/runtime/node_thread_pool.h"
#include "engine/store/run_store.h"

namespace flowloom {

class StepCommitter {
 public:
  // Told the step's outcome, once, on a store thread; must not throw.
  using Committed = std::function<void(Status)>;

  // `threads` outlive the committer's last commit.
  StepCommitter(std::shared_ptr<RunStore> store, NodeThreadPool& threads)
      : store_(std::move(store)), threads_(threads) {}

  // Commits `step`, which its caller keeps unchanged until `committed` has
  // been called (never before submit() returns).
  void submit(const RunStep* step, Committed committed) LOCKS_EXCLUDED(mu_);

 private:
  struct Submitted {
    const RunStep* step;
    Committed committed;
  };

  // Commits the queue until it is empty; on a store thread.
  void commit_queued() LOCKS_EXCLUDED(mu_);
  // Tells every queued step's submitter of `failure`.
  void fail_queued(const char* failure) LOCKS_EXCLUDED(mu_);
  // Tells the batch's submitters their steps' outcomes: `results`, or
  // `otherwise` for the steps past their end. Nothing here may be lost.
  static void report(std::vector<Submitted>& batch, std::vector<Status> results, const char* otherwise);

  const std::shared_ptr<RunStore> store_;
  NodeThreadPool& threads_;
  Mutex mu_;
  std::vector<Submitted> queue_ GUARDED_BY(mu_);
  bool committing_ GUARDED_BY(mu_) = false;
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_STORE_STEP_COMMITTER_H_
