// Run-loop pool: the process-wide Asio executor that runs graph runs, waits,
// stream receives and their timers as C++20 coroutines.
//
// Built on first use with FLOWLOOM_RUN_POOL_SIZE threads, every one named
// "flowloom-runloop"; never torn down. Thread safety: all functions may be
// called from any thread; block_on() must not be called from a pool thread.
#ifndef FLOWLOOM_ENGINE_RUN_LOOP_POOL_H_
#define FLOWLOOM_ENGINE_RUN_LOOP_POOL_H_

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cxxabi.h>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "engine/node_thread_pool.h"
#include "engine/spin_wait.h"

namespace flowloom {

// The pool's context (builds the pool first if needed).
asio::io_context& run_loop_context();

// Number of pool threads (builds the pool).
std::size_t run_loop_pool_size();

// True on a run-loop pool thread.
bool on_run_loop_thread();

// Ends the process with `message` on standard error. Used for internal
// failures (broken invariants) that have no caller to report to.
[[noreturn]] void fatal_internal_failure(const std::string& message);

// Starts a detached task on the pool. An exception escaping the task is an
// internal failure of that task only: it is logged to standard error and the
// task ends (whatever it owned is released, so its reply channels close).
void spawn_detached(asio::awaitable<void> task);

// Runs `task` on the pool and blocks the calling (non-pool) thread until it
// finishes, returning its result. An exception from the task is rethrown on
// the calling thread. Called on a pool thread it could wait for itself, so
// that is a fatal internal failure. T may be void.
template <class T>
T block_on(asio::awaitable<T> task) {
  if (on_run_loop_thread()) fatal_internal_failure("block_on() called on a run-loop thread");
  // Lives on this frame. The task writes `value` or `error`, then sets `done`
  // and `done_hint` under `mu`; that unlock is its last touch of the slot, so
  // this thread, even when it saw `done_hint` while spinning, takes `mu`
  // before it reads the result or lets the slot go. The exception is caught
  // inside the task, so once `done` is set no pool thread holds a reference
  // to it and it is released on this thread.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<bool> done_hint{false};
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  } slot;
  asio::co_spawn(
      run_loop_context(),
      [&slot, t = std::move(task)]() mutable -> asio::awaitable<void> {
        std::exception_ptr error;
        try {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(t);
          } else {
            slot.value.emplace(co_await std::move(t));
          }
        } catch (abi::__forced_unwind&) {
          throw;
        } catch (...) {
          error = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(slot.mu);
        slot.error = std::move(error);
        slot.done = true;
        slot.done_hint.store(true, std::memory_order_release);
        slot.cv.notify_one();
      },
      asio::detached);
  // A node thread blocked here lets the node pool run a stand-in meanwhile.
  BlockedNodeThread blocked;
  spin_until([&slot] { return slot.done_hint.load(std::memory_order_acquire); });
  std::unique_lock<std::mutex> lock(slot.mu);
  slot.cv.wait(lock, [&] { return slot.done; });
  if (slot.error) std::rethrow_exception(slot.error);
  if constexpr (!std::is_void_v<T>) return std::move(*slot.value);
}

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_RUN_LOOP_POOL_H_
