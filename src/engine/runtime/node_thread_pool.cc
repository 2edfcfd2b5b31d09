#include "engine/runtime/node_thread_pool.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "engine/base/forced_unwind.h"
#include "engine/base/internal_failure.h"
#include "engine/base/mutex.h"
#include "engine/base/per_process.h"
#include "engine/base/report_throttle.h"
#include "engine/base/short_time_slice.h"
#include "engine/runtime/diagnostics.h"

namespace flowloom {
namespace {

constexpr char kNoThreadsMessage[] = "thread-pool send failed: no node thread could be started";
// Set by tests: stand-ins fail to start.
std::atomic<bool> refuse_stand_ins{false};
// How long an idle stand-in waits for a job before it checks whether it is
// still needed.
constexpr std::chrono::milliseconds kStandInIdleCheck{50};

// Runs one job and releases it. A job is expected to report its own failures;
// one that throws anyway is reported on standard error and the worker goes
// on. A forced unwind (thread cancellation at exit) passes through untouched.
FLOWLOOM_LETS_FORCED_UNWIND_PASS void run_job(std::unique_ptr<PoolJob> job) {
  try {
    job->run();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    report_internal_failure("node job failed: ", describe_exception(std::current_exception()));
  }
}

}  // namespace

// The queue and the thread accounting, shared by the pool and its threads.
// Thread safety: mu guards the accounting; the queue has its own mutex and
// is never touched with mu held. Lock order: mu, then nothing.
struct NodeThreadPool::Shared : std::enable_shared_from_this<NodeThreadPool::Shared> {
  Shared(std::size_t configured, std::string prefix, bool spin)
      : queue(spin), configured(configured), name_prefix(std::move(prefix)) {}

  JobQueue queue;
  const std::size_t configured;
  const std::string name_prefix;
  // Threads exhausted refuse every stand-in: one line a second says so.
  // Lock order: mu before the throttle's own.
  ReportThrottle stand_in_failures;

  mutable Mutex mu;
  std::size_t live GUARDED_BY(mu) = 0;       // threads running the worker loop
  std::size_t blocked GUARDED_BY(mu) = 0;    // threads blocked in engine calls
  std::set<std::size_t> stand_in_indices GUARDED_BY(mu);  // indices of live stand-ins

  // Threads that can run jobs now.
  std::size_t available_locked() const EXCLUSIVE_LOCKS_REQUIRED(mu) { return live - blocked; }

  // Counts the calling thread as blocked and starts a stand-in if needed;
  // false when no thread of the pool is left to run jobs (the stand-in
  // could not start).
  bool thread_blocked() LOCKS_EXCLUDED(mu);
  void thread_unblocked() LOCKS_EXCLUDED(mu);
  // Whether a stand-in should end now; if so, it is no longer counted.
  bool retire_stand_in(std::size_t index) LOCKS_EXCLUDED(mu);
  void start_stand_in_locked(const std::shared_ptr<Shared>& self) EXCLUSIVE_LOCKS_REQUIRED(mu);
};

namespace {

// The pool the calling thread belongs to, or null on any other thread. A
// pool thread's worker function holds a reference to the pool for the
// thread's whole life, which keeps this pointer valid. A plain pointer: a
// thread_local with a destructor would register it on a host thread's first
// blocking call, which allocates and, with memory exhausted, ends the
// process with the C library's message.
thread_local NodeThreadPool::Shared* tls_pool = nullptr;

// In a child of fork(), the thread that forked (perhaps a pool thread) is on
// its own: the pool it belonged to has no threads there.
void leave_pool_in_child() { tls_pool = nullptr; }
const bool leave_pool_in_children = (on_fork_child(leave_pool_in_child), true);

// Uncounts a configured thread when it ends, also by forced unwinding.
struct ConfiguredThreadEnd {
  NodeThreadPool::Shared& shared;
  ~ConfiguredThreadEnd() {
    MutexLock lock(&shared.mu);
    --shared.live;
  }
};

void configured_worker(std::shared_ptr<NodeThreadPool::Shared> shared, std::size_t index) {
  LibraryWork work;
  set_current_thread_name(shared->name_prefix + std::to_string(index));
  request_short_time_slice();
  tls_pool = shared.get();
  ConfiguredThreadEnd end{*shared};
  while (std::unique_ptr<PoolJob> job = shared->queue.pop()) run_job(std::move(job));
}

void stand_in_worker(std::shared_ptr<NodeThreadPool::Shared> shared, std::size_t index) {
  LibraryWork work;
  set_current_thread_name(shared->name_prefix + std::to_string(index));
  request_short_time_slice();
  tls_pool = shared.get();
  while (!shared->retire_stand_in(index)) {
    std::unique_ptr<PoolJob> job = shared->queue.pop(std::chrono::steady_clock::now() + kStandInIdleCheck);
    if (job != nullptr) {
      run_job(std::move(job));
    } else if (shared->queue.closed()) {
      MutexLock lock(&shared->mu);
      --shared->live;
      shared->stand_in_indices.erase(index);
      return;
    }
  }
}

}  // namespace

bool NodeThreadPool::Shared::thread_blocked() {
  MutexLock lock(&mu);
  ++blocked;
  if (available_locked() < configured) start_stand_in_locked(shared_from_this());
  return available_locked() > 0;
}

void NodeThreadPool::Shared::thread_unblocked() {
  MutexLock lock(&mu);
  --blocked;
}

bool NodeThreadPool::Shared::retire_stand_in(std::size_t index) {
  MutexLock lock(&mu);
  if (available_locked() <= configured) return false;
  --live;
  stand_in_indices.erase(index);
  return true;
}

void NodeThreadPool::Shared::start_stand_in_locked(const std::shared_ptr<Shared>& self) {
  std::size_t index = configured;
  while (stand_in_indices.count(index) != 0) ++index;
  // Nothing throws out of here: a blocked thread counted above must be
  // uncounted by its BlockedNodeThread, which a throw would never build.
  try {
    stand_in_indices.insert(index);  // before the thread starts: it may end at once
    try {
      if (refuse_stand_ins.load(std::memory_order_relaxed)) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      std::thread(stand_in_worker, self, index).detach();
    } catch (...) {
      stand_in_indices.erase(index);
      throw;
    }
  } catch (const std::exception& e) {  // refused by the system, or out of memory
    if (std::optional<uint64_t> held_back = stand_in_failures.admit()) {
      char message[160];
      std::snprintf(message, sizeof message, "flowloom: could not start stand-in node thread %s%zu: ",
                    name_prefix.c_str(), index);
      try {
        report_internal_failure(message, e.what() + ReportThrottle::repeats_suffix(*held_back));
      } catch (...) {
        report_internal_failure(message, e.what());  // memory exhausted: without the count
      }
    }
    return;
  }
  ++live;
}

NodeThreadPool::NodeThreadPool(std::size_t threads, const std::string& name_prefix, bool spin_when_idle)
    : shared_(std::make_shared<Shared>(threads, name_prefix, spin_when_idle)) {
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    {
      MutexLock lock(&shared_->mu);
      ++shared_->live;  // counted before it runs, so that its end never comes first
    }
    try {
      workers_.emplace_back(configured_worker, shared_, i);
    } catch (const std::exception& e) {  // refused by the system, or out of memory
      char message[96];
      std::snprintf(message, sizeof message, "flowloom: started %zu of %zu node threads: ", i, threads);
      report_internal_failure(message, e.what());
      MutexLock lock(&shared_->mu);
      --shared_->live;
      break;
    }
  }
}

NodeThreadPool::~NodeThreadPool() {
  shared_->queue.close();
  for (std::thread& worker : workers_) worker.join();
}

Status NodeThreadPool::execute(std::unique_ptr<PoolJob> job) {
  if (job == nullptr) return Status::success();
  if (workers_.empty()) return Error{kNoThreadsMessage};
  shared_->queue.push(std::move(job));
  return Status::success();
}

void NodeThreadPool::test_refuse_stand_ins(bool refuse) {
  refuse_stand_ins.store(refuse, std::memory_order_relaxed);
}

std::size_t NodeThreadPool::test_live_threads() const {
  MutexLock lock(&shared_->mu);
  return shared_->live;
}

BlockedNodeThread::BlockedNodeThread() : pool_(tls_pool) {
  if (pool_ != nullptr) others_can_run_ = pool_->thread_blocked();
}

BlockedNodeThread::~BlockedNodeThread() {
  if (pool_ != nullptr) pool_->thread_unblocked();
}

}  // namespace flowloom
