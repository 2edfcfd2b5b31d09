#include "engine/node_thread_pool.h"

#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "engine/diagnostics.h"
#include "engine/forced_unwind.h"
#include "engine/job_queue.h"
#include "engine/run_loop_pool.h"

namespace flowloom {

namespace {

constexpr char kClosedMessage[] = "thread-pool send failed: sending on a closed channel";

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
    : queue_(std::make_shared<JobQueue>()) {
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    auto body = [queue = queue_, name = name_prefix + std::to_string(i)] {
      set_current_thread_name(name);
      while (std::unique_ptr<PoolJob> job = queue->pop()) {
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
  if (!queue_->push(std::move(job))) return Error{kClosedMessage};
  return Status::success();
}

void NodeThreadPool::close() { queue_->close(); }

}  // namespace flowloom
