/*
 * A mutex-guarded deque of pool jobs. push wakes one waiting pop and close wakes all of them.
 * After close, pop keeps handing out queued jobs until the deque is empty, then returns nullptr.
 */
#include "engine/job_queue.h"

#include <utility>

namespace flowloom {

bool JobQueue::push(std::unique_ptr<PoolJob> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!closed_) {
      jobs_.push_back(std::move(job));
      job_or_close_.notify_one();
      return true;
    }
  }
  job.reset();  // released outside mu_: a job's destructor may do anything
  return false;
}

std::unique_ptr<PoolJob> JobQueue::pop() {
  std::unique_lock<std::mutex> lock(mu_);
  job_or_close_.wait(lock, [this] { return !jobs_.empty() || closed_; });
  if (jobs_.empty()) return nullptr;
  std::unique_ptr<PoolJob> job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

void JobQueue::close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  job_or_close_.notify_all();
}

}  // namespace flowloom
