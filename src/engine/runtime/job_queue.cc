/*
 * Implements JobQueue. push appends under mu_ and raises ready_, and it wakes a parked receiver
 * only when none is spinning. pop hands out the front job, or spins once outside the mutex on
 * ready_, or parks on job_or_close_ until a job arrives, the queue closes or the deadline passes.
 * close raises ready_ and wakes every receiver.
 */
#include "engine/runtime/job_queue.h"

#include <utility>

#include "engine/base/internal_failure.h"
#include "engine/base/spin_wait.h"

namespace flowloom {

void JobQueue::push(std::unique_ptr<PoolJob> job) {
  bool wake = false;
  {
    MutexLock lock(&mu_);
    if (closed_) fatal_internal_failure("job pushed to a closed node queue");
    jobs_.push_back(std::move(job));
    // Raised under mu_ so that a spinner, which reads it without the mutex, stops spinning and
    // comes back for the job.
    ready_.store(true, std::memory_order_release);
    // A spinning receiver will find the job itself; waking a parked one as well would be wasted.
    wake = !spinning_ && parked_ > 0;
  }
  if (wake) job_or_close_.notify_one();
}

// Locks and unlocks by hand: the mutex is let go while spinning and when a
// job leaves, at points a scoped lock cannot express. Nothing here throws.
std::unique_ptr<PoolJob> JobQueue::pop(std::chrono::steady_clock::time_point deadline) {
  mu_.lock();
  bool may_spin = spin_;  // a receiver spins once per pop, then parks
  for (;;) {
    if (!jobs_.empty()) {
      std::unique_ptr<PoolJob> job = std::move(jobs_.front());
      jobs_.pop_front();
      const bool more = !jobs_.empty();
      // Stays true while jobs remain or the queue is closed, so the next spinner returns at once.
      ready_.store(more || closed_, std::memory_order_relaxed);
      // Chains the wake-up: one receiver woken per job still queued.
      const bool wake = more && !spinning_ && parked_ > 0;
      mu_.unlock();
      if (wake) job_or_close_.notify_one();
      return job;
    }
    if (closed_) {
      mu_.unlock();
      return nullptr;
    }
    // At most one receiver spins at a time; the others park straight away.
    if (may_spin && !spinning_) {
      may_spin = false;
      spinning_ = true;
      mu_.unlock();
      spin_until([this] { return ready_.load(std::memory_order_acquire); });
      mu_.lock();
      spinning_ = false;
      continue;
    }
    ++parked_;
    bool timed_out = false;
    // The default deadline means no time limit.
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      job_or_close_.wait(&mu_);
    } else {
      timed_out = !job_or_close_.wait_until(&mu_, deadline);
    }
    --parked_;
    // A timed-out wait still takes a job or honours a close that arrived in the meantime.
    if (timed_out && jobs_.empty() && !closed_) {
      mu_.unlock();
      return nullptr;
    }
  }
}

bool JobQueue::closed() {
  MutexLock lock(&mu_);
  return closed_;
}

void JobQueue::close() {
  {
    MutexLock lock(&mu_);
    closed_ = true;
    ready_.store(true, std::memory_order_release);
  }
  // Every parked receiver must wake to drain the queue and then see nullptr.
  job_or_close_.notify_all();
}

}  // namespace flowloom
