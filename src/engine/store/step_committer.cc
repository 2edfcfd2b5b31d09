/*
 * Implements group commit for StepCommitter. submit queues a step under mu_, and posts
 * commit_queued to the store's threads only if no commit is already running. commit_queued keeps
 * swapping out the whole queue and calls commit_steps once per batch, outside the lock. It clears
 * committing_ only after finding the queue empty under that same lock, so every queued step is
 * either picked up by the running commit or posts a new one. If posting fails, fail_queued hands a
 * failure to everything queued and resets committing_, so a later submit tries to post again.
 */
#include "engine/store/step_committer.h"

#include <utility>

#include "engine/base/internal_failure.h"
#include "engine/runtime/pool_job.h"

namespace flowloom {
namespace {

constexpr char kCommitFailed[] = "store commit failed: out of memory";
constexpr char kNoStoreThread[] = "store commit failed: no store thread could be started";
constexpr char kCommitLost[] = "a step's commit could not be reported to its run";

}  // namespace

void StepCommitter::submit(const RunStep* step, Committed committed) {
  {
    MutexLock lock(&mu_);
    queue_.push_back(Submitted{step, std::move(committed)});
    // A commit is already running; it will take this step on its next pass, because it cannot stop
    // without seeing the queue empty.
    if (committing_) return;
    committing_ = true;
  }
  const char* failure = nullptr;
  try {
    // execute can refuse (returns false) or throw while building the job. Either way, everything
    // queued gets the failure, including steps that other threads added meanwhile.
    if (!threads_.execute(make_pool_job([this] { commit_queued(); }))) failure = kNoStoreThread;
  } catch (...) {
    failure = kCommitFailed;
  }
  if (failure != nullptr) fail_queued(failure);
}

void StepCommitter::commit_queued() {
  // Declared outside the loop so their capacity is reused. report empties batch, so each swap
  // hands queue_ back an empty vector.
  std::vector<Submitted> batch;
  std::vector<const RunStep*> steps;
  for (;;) {
    {
      MutexLock lock(&mu_);
      if (queue_.empty()) {
        committing_ = false;
        return;
      }
      batch.swap(queue_);
    }
    std::vector<Status> results;
    try {
      steps.clear();
      for (const Submitted& submitted : batch) steps.push_back(submitted.step);
      // Results line up with batch by position.
      results = store_->commit_steps(steps);
    } catch (...) {
      // With results empty, report gives every step in the batch kCommitFailed.
      results.clear();  // memory exhausted: each step fails below
    }
    report(batch, std::move(results), kCommitFailed);
  }
}

void StepCommitter::fail_queued(const char* failure) {
  std::vector<Submitted> batch;
  {
    MutexLock lock(&mu_);
    batch.swap(queue_);
    committing_ = false;
  }
  report(batch, {}, failure);
}

void StepCommitter::report(std::vector<Submitted>& batch, std::vector<Status> results, const char* otherwise) {
  // Every submitter hears of its step, or its run would wait forever: one
  // that cannot be told (memory exhausted again) ends the process.
  try {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // Step i gets result i. Steps past the end of results get `otherwise`; for example, with
      // results empty, every step gets it.
      batch[i].committed(i < results.size() ? std::move(results[i])
                                            : Status(Error{otherwise, ErrorCode::kStoreFailed}));
    }
  } catch (...) {
    // Reached if a callback throws, or if building a failure Status runs out of memory.
    fatal_internal_failure(kCommitLost);
  }
  batch.clear();
}

}  // namespace flowloom
