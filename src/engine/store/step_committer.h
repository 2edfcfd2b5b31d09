// StepCommitter: commits the steps of many runs to one store, letting them
// share transactions (group commit).
//
// The thread that submits a step while no commit is under way commits it at
// once, on its own thread; steps submitted meanwhile queue, and that same
// thread then commits all of them in one transaction, and so on until the
// queue is empty. One run's chain of steps thus pays one transaction per
// step, and many runs' steps share each transaction.
//
// Thread safety: any thread. mu_ guards the queue only; the store is called
// outside it, by one thread at a time (the one committing).
#ifndef FLOWLOOM_ENGINE_STORE_STEP_COMMITTER_H_
#define FLOWLOOM_ENGINE_STORE_STEP_COMMITTER_H_

#include <functional>
#include <memory>
#include <vector>

#include "engine/base/mutex.h"
#include "engine/base/result.h"
#include "engine/store/run_store.h"

namespace flowloom {

class StepCommitter {
 public:
  // Told the step's outcome, once; must not throw.
  using Committed = std::function<void(Status)>;

  explicit StepCommitter(std::shared_ptr<RunStore> store) : store_(std::move(store)) {}

  // Commits `step`, which its caller keeps unchanged until `committed` has
  // been called: before submit() returns when no commit was under way, or
  // later on the thread of the commit that takes it.
  void submit(const RunStep* step, Committed committed) LOCKS_EXCLUDED(mu_);

 private:
  struct Submitted {
    const RunStep* step;
    Committed committed;
  };

  const std::shared_ptr<RunStore> store_;
  Mutex mu_;
  std::vector<Submitted> queue_ GUARDED_BY(mu_);
  bool committing_ GUARDED_BY(mu_) = false;
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_STORE_STEP_COMMITTER_H_
