// JobQueue: the node pool's unbounded first-in-first-out queue of jobs, with
// receivers that spin briefly before they park.
#ifndef FLOWLOOM_ENGINE_RUNTIME_JOB_QUEUE_H_
#define FLOWLOOM_ENGINE_RUNTIME_JOB_QUEUE_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>

#include "engine/base/mutex.h"
#include "engine/runtime/pool_job.h"

namespace flowloom {

// Thread safety: any thread may push, pop or close.
// Ownership: queued jobs belong to the queue until pop() hands them out.
// Invariants: jobs leave in the order they entered; once closed, pop()
// hands out what is left, then nullptr. Only the queue's owner closes it,
// when it goes away, so no job is pushed after the close. mu_ is
// held only for one push, one pop step or the close, never while a job runs
// and never while a receiver spins.
//
// Hand-off: at most one receiver spins at a time (spinning_). A producer
// wakes a parked receiver only when nobody spins, and a spinner that takes a
// job while more are queued wakes one parked receiver for them. Both
// decisions are taken under mu_, where spinning_ and parked_ change, so a
// spinner that gives up just as a job arrives either sees the job under mu_
// or is already counted as parked when the producer looks: no wake-up is
// lost.
class JobQueue {
 public:
  // `spin` false: a receiver parks at once when the queue is empty (for
  // threads whose wake-up latency matters less than their idle CPU).
  explicit JobQueue(bool spin = true) : spin_(spin) {}
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Appends `job`; never blocks on a receiver. The queue must not be closed.
  void push(std::unique_ptr<PoolJob> job) LOCKS_EXCLUDED(mu_);

  // Waits for the next job until `deadline` (by default without time
  // limit); nullptr once the queue is closed and empty, or at the deadline.
  std::unique_ptr<PoolJob> pop(
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max())
      LOCKS_EXCLUDED(mu_);

  bool closed() LOCKS_EXCLUDED(mu_);

  // Wakes waiting receivers: they hand out what is left, then nullptr.
  void close() LOCKS_EXCLUDED(mu_);

 private:
  const bool spin_;
  Mutex mu_;
  CondVar job_or_close_;
  // Mirrors "jobs_ is not empty or the queue is closed" for spinners, which
  // read it without mu_; written only under mu_.
  std::atomic<bool> ready_{false};
  std::deque<std::unique_ptr<PoolJob>> jobs_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool spinning_ GUARDED_BY(mu_) = false;   // one receiver spins outside mu_
  std::size_t parked_ GUARDED_BY(mu_) = 0;  // receivers waiting on job_or_close_
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_RUNTIME_JOB_QUEUE_H_
