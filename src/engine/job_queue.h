// JobQueue: the node pool's unbounded first-in-first-out queue of jobs.
#ifndef FLOWLOOM_ENGINE_JOB_QUEUE_H_
#define FLOWLOOM_ENGINE_JOB_QUEUE_H_

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "engine/node_pool.h"

namespace flowloom {

// Thread safety: any thread may push; pop() is meant for one receiver at a
// time (the node pool serialises its workers with a receiver mutex, taken
// before mu_), though concurrent callers are still safe.
// Ownership: queued jobs belong to the queue until pop() hands them out.
// Invariants: jobs leave in the order they entered; once closed, push()
// refuses every job and pop() hands out what is left, then nullptr. mu_ is
// held only for one push, one pop step or the close, never while a job runs.
class JobQueue {
 public:
  JobQueue() = default;
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Appends `job`; never blocks on a waiting receiver. Returns false when the
  // queue is closed, in which case `job` is released here.
  bool push(std::unique_ptr<PoolJob> job);

  // Waits without time limit for the next job; nullptr once the queue is
  // closed and empty.
  std::unique_ptr<PoolJob> pop();

  // Refuses further jobs and wakes waiting receivers.
  void close();

 private:
  std::mutex mu_;
  std::condition_variable job_or_close_;
  // State below is guarded by mu_.
  std::deque<std::unique_ptr<PoolJob>> jobs_;
  bool closed_ = false;
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_JOB_QUEUE_H_
