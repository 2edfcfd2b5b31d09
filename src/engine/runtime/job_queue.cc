#include "engine/runtime/job_queue.h"

#include <utility>

#include "engine/base/spin_wait.h"

namespace flowloom {

bool JobQueue::push(std::unique_ptr<PoolJob> job) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!closed_) {
      jobs_.push_back(std::move(job));
      ready_.store(true, std::memory_order_release);
      wake = !spinning_ && parked_ > 0;
    }
  }
  if (job != nullptr) {
    job.reset();  // refused; released outside mu_: a job's destructor may do anything
    return false;
  }
  if (wake) job_or_close_.notify_one();
  return true;
}

std::unique_ptr<PoolJob> JobQueue::pop(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  bool may_spin = true;  // a receiver spins once per pop, then parks
  for (;;) {
    if (!jobs_.empty()) {
      std::unique_ptr<PoolJob> job = std::move(jobs_.front());
      jobs_.pop_front();
      const bool more = !jobs_.empty();
      ready_.store(more || closed_, std::memory_order_relaxed);
      const bool wake = more && !spinning_ && parked_ > 0;
      lock.unlock();
      if (wake) job_or_close_.notify_one();
      return job;
    }
    if (closed_) return nullptr;
    if (may_spin && !spinning_) {
      may_spin = false;
      spinning_ = true;
      lock.unlock();
      spin_until([this] { return ready_.load(std::memory_order_acquire); });
      lock.lock();
      spinning_ = false;
      continue;
    }
    ++parked_;
    bool timed_out = false;
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      job_or_close_.wait(lock);
    } else {
      timed_out = job_or_close_.wait_until(lock, deadline) == std::cv_status::timeout;
    }
    --parked_;
    if (timed_out && jobs_.empty() && !closed_) return nullptr;
  }
}

bool JobQueue::closed() {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

void JobQueue::close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    ready_.store(true, std::memory_order_release);
  }
  job_or_close_.notify_all();
}

}  // namespace flowloom
