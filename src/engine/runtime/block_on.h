// block_on: runs a task on the run-loop pool and blocks the calling thread
// until the task has ended, optionally polling for an interruption.
#ifndef FLOWLOOM_ENGINE_RUNTIME_BLOCK_ON_H_
#define FLOWLOOM_ENGINE_RUNTIME_BLOCK_ON_H_

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cxxabi.h>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "engine/base/spin_wait.h"
#include "engine/base/internal_failure.h"
#include "engine/runtime/node_thread_pool.h"
#include "engine/runtime/run_loop_pool.h"

namespace flowloom {

// How often a blocked call polls its interruption.
inline constexpr std::chrono::milliseconds kInterruptPoll{100};

// What an interruptible block_on polls, and how it stops its task. Both run
// on the blocked thread, never with an engine lock held.
struct Interruption {
  // Polled at least every kInterruptPoll while the call is blocked; true once
  // the call must stop. Not called again after that.
  std::function<bool()> requested;
  // Makes the task end promptly; called once. When empty, the task's pending
  // operation is cancelled instead (it ends with operation_aborted).
  std::function<void()> stop;
  // Set once `requested` returned true.
  bool fired = false;
};

namespace block_on_detail {

// The one-shot hand-over of a task's result. Shared by the task and the
// blocked thread, so that neither outlives it (the blocked thread may even
// be ended by forced unwinding while the task still runs). The task writes
// `value` or `error`, then sets `done` under `mu`.
template <class T>
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done_hint{false};  // `done`, readable without `mu` for spinning
  bool done = false;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;

  void finish(std::exception_ptr failure) {
    std::lock_guard<std::mutex> lock(mu);
    error = std::move(failure);
    done = true;
    done_hint.store(true, std::memory_order_release);
    cv.notify_one();
  }
};

}  // namespace block_on_detail

// Runs `task` on the pool and blocks the calling (non-pool) thread until it
// finishes, returning its result. An exception from the task is rethrown on
// the calling thread. Called on a pool thread it could wait for itself, so
// that is a fatal internal failure. T may be void. On a node thread, the node
// pool runs a stand-in while this blocks. With an `interruption`, the wait is
// polled (see Interruption); the call still returns only once the task has
// ended, which a stop makes prompt.
template <class T>
T block_on(asio::awaitable<T> task, Interruption* interruption = nullptr) {
  if (on_run_loop_thread()) fatal_internal_failure("block_on() called on a run-loop thread");
  auto slot = std::make_shared<block_on_detail::Slot<T>>();
  auto body = [slot, t = std::move(task)]() mutable -> asio::awaitable<void> {
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
      } else {
        slot->value.emplace(co_await std::move(t));
      }
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      error = std::current_exception();
    }
    slot->finish(std::move(error));
  };
  // A task that may be cancelled runs on a strand, where the cancellation is
  // emitted too: a cancellation slot is not safe across threads.
  std::shared_ptr<asio::cancellation_signal> cancel;
  std::optional<asio::strand<asio::io_context::executor_type>> strand;
  if (interruption != nullptr && !interruption->stop) {
    cancel = std::make_shared<asio::cancellation_signal>();
    strand.emplace(asio::make_strand(run_loop_context()));
    asio::co_spawn(*strand, std::move(body), asio::bind_cancellation_slot(cancel->slot(), asio::detached));
  } else {
    asio::co_spawn(run_loop_context(), std::move(body), asio::detached);
  }
  BlockedNodeThread blocked;
  spin_until([&slot] { return slot->done_hint.load(std::memory_order_acquire); });
  std::unique_lock<std::mutex> lock(slot->mu);
  while (!slot->done) {
    if (interruption == nullptr || interruption->fired || !interruption->requested) {
      slot->cv.wait(lock, [&] { return slot->done; });
      break;
    }
    if (slot->cv.wait_for(lock, kInterruptPoll, [&] { return slot->done; })) break;
    lock.unlock();
    if (interruption->requested()) {
      interruption->fired = true;
      if (interruption->stop) {
        interruption->stop();
      } else {
        asio::post(*strand, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
      }
    }
    lock.lock();
  }
  if (slot->error) std::rethrow_exception(slot->error);
  if constexpr (!std::is_void_v<T>) return std::move(*slot->value);
}

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_RUNTIME_BLOCK_ON_H_
