#include "engine/runtime/run_loop_pool.h"

#include <cstdio>
#include <system_error>
#include <thread>

#include "engine/base/forced_unwind.h"
#include "engine/base/internal_failure.h"
#include "engine/base/per_process.h"
#include "engine/base/short_time_slice.h"
#include "engine/runtime/diagnostics.h"
#include "engine/runtime/pool_size.h"

namespace flowloom {
namespace {

constexpr char kRunLoopThreadName[] = "flowloom-runloop";
constexpr char kRunLoopHandlerFailed[] = "run-loop handler failed: ";
constexpr char kRunPoolSizeVariable[] = "FLOWLOOM_RUN_POOL_SIZE";
constexpr uint64_t kRunPoolSizeWhenProcessorsUnknown = 2;

thread_local bool tls_on_run_loop_thread = false;

// Body of every pool thread: names it, then runs handlers until the process
// ends. Work on this pool is coroutines, which carry their exceptions to
// whoever awaits them; an exception that escapes a handler instead was lost
// on its way, and somebody waits for a completion that will never come, so
// it ends the process. A forced unwind (thread cancellation) ends the thread.
FLOWLOOM_LETS_FORCED_UNWIND_PASS void run_worker(asio::io_context& context) {
  LibraryWork work;
  set_current_thread_name(kRunLoopThreadName);
  request_short_time_slice();
  tls_on_run_loop_thread = true;
  try {
    context.run();  // returns only if the context is stopped, which never happens
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    fatal_internal_failure(kRunLoopHandlerFailed, e.what());
  } catch (...) {
    fatal_internal_failure(kRunLoopHandlerFailed, "unknown exception");
  }
}

// RunLoopPool: the io_context shared by every engine and the threads that
// run it.
// Ownership: one instance per process (per_process.h), created on first use
// and deliberately never destroyed, because its detached threads use it
// until process exit.
// Thread safety: immutable after construction; the context is thread-safe.
// Invariant: work_guard_ keeps run() from returning while the pool is idle.
class RunLoopPool {
 public:
  // A thread that cannot be started is reported and the pool goes on with
  // the threads it has; without any, nothing could ever run.
  explicit RunLoopPool(std::size_t threads) : work_guard_(asio::make_work_guard(context_)) {
    for (std::size_t i = 0; i < threads; ++i) {
      // Nothing may throw out of here once a thread runs: it uses context_.
      try {
        std::thread(run_worker, std::ref(context_)).detach();
      } catch (const std::exception& e) {  // refused by the system, or out of memory
        char message[96];
        std::snprintf(message, sizeof message, "flowloom: started %zu of %zu run-loop threads: ", i, threads);
        report_internal_failure(message, e.what());
        break;
      }
      ++size_;
    }
    if (size_ == 0) fatal_internal_failure("failed to spawn run-loop worker");
  }

  asio::io_context& context() { return context_; }
  std::size_t size() const { return size_; }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_guard_;
  std::size_t size_ = 0;  // constant after construction
};

RunLoopPool& run_loop_pool() {
  // Built by the first caller of a process; concurrent first callers wait for it.
  static auto* pool = new PerProcess<RunLoopPool>();  // never destroyed
  return pool->get([] {
    return new RunLoopPool(static_cast<std::size_t>(
        pool_size_from_env(kRunPoolSizeVariable, default_pool_size(kRunPoolSizeWhenProcessorsUnknown))));
  });
}

}  // namespace

asio::io_context& run_loop_context() { return run_loop_pool().context(); }

std::size_t run_loop_pool_size() { return run_loop_pool().size(); }

bool on_run_loop_thread() { return tls_on_run_loop_thread; }

}  // namespace flowloom
