#include "engine/node_thread_pool.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include "engine/diagnostics.h"
#include "engine/forced_unwind.h"
#include "engine/job_queue.h"
#include "engine/run_loop_pool.h"

namespace flowloom {

// The queue and the mutex that serialises its receivers.
struct NodeThreadPool::SharedReceiver {
  std::mutex receiver_mu;  // taken before queue's own mutex
  JobQueue queue;
};

namespace {

constexpr char kClosedMessage[] = "thread-pool send failed: sending on a closed channel";

// Waits for the next job while holding the receiver mutex; nullptr once the
// queue is closed and drained.
std::unique_ptr<PoolJob> receive_job(std::mutex& receiver_mu, JobQueue& queue) {
  std::unique_lock<std::mutex> lock(receiver_mu, std::defer_lock);
  try {
    lock.lock();
  } catch (const std::system_error&) {
    fatal_internal_failure("thread-pool receiver mutex poisoned");
  }
  return queue.pop();
}

// Runs one job and releases it. A job is expected to report its own failures;
// one that throws anyway is reported on standard error and the worker goes
// on. A forced unwind (thread cancellation at exit) passes through untouched.
FLOWLOOM_LETS_FORCED_UNWIND_PASS void run_job(std::unique_ptr<PoolJob> job) {
  try {
    job->run();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "node job failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "node job failed: unknown exception\n");
  }
}

}  // namespace

NodeThreadPool::NodeThreadPool(std::size_t threads, const std::string& name_prefix)
    : receiver_(std::make_shared<SharedReceiver>()) {
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    auto body = [receiver = receiver_, name = name_prefix + std::to_string(i)] {
      set_current_thread_name(name);
      while (std::unique_ptr<PoolJob> job = receive_job(receiver->receiver_mu, receiver->queue)) {
        run_job(std::move(job));
      }
    };
    try {
      workers_.emplace_back(std::move(body));
    } catch (const std::system_error&) {
      fatal_internal_failure("failed to spawn thread-pool worker");
    }
  }
}

NodeThreadPool::~NodeThreadPool() {
  close();
  for (std::thread& worker : workers_) worker.join();
}

Status NodeThreadPool::execute(std::unique_ptr<PoolJob> job) {
  if (job == nullptr) return Status::success();
  if (!receiver_->queue.push(std::move(job))) return Error{kClosedMessage};
  return Status::success();
}

void NodeThreadPool::close() { receiver_->queue.close(); }

}  // namespace flowloom
