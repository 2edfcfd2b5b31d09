// block_on: runs a task on the run-loop pool and blocks the calling thread
// until the task has ended, optionally polling for an interruption.
#ifndef FLOWLOOM_ENGINE_RUNTIME_BLOCK_ON_H_
#define FLOWLOOM_ENGINE_RUNTIME_BLOCK_ON_H_

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cxxabi.h>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "engine/base/internal_failure.h"
#include "engine/base/mutex.h"
#include "engine/base/spin_wait.h"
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
  // Makes the task end promptly; called once.
  std::function<void()> stop;
  // Set once `requested` returned true.
  bool fired = false;
};

namespace block_on_detail {

// The one-shot hand-over of a task's result. Shared by the task and the
// blocked thread, so that neither outlives it (the blocked thread may even
// be ended by forced unwinding while the task still runs).
template <class T>
struct Slot {
  using Value = std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>;

  Mutex mu;
  CondVar cv;
  std::atomic<bool> done_hint{false};  // `done`, readable without `mu` for spinning
  bool done GUARDED_BY(mu) = false;
  std::exception_ptr error GUARDED_BY(mu);
  Value value GUARDED_BY(mu);

  // Called with the task's result or its exception: by the task, or by its
  // spawn or completion handler when it never ran. The first call counts.
  void finish(Value result, std::exception_ptr failure) LOCKS_EXCLUDED(mu) {
    MutexLock lock(&mu);
    if (done) return;  // the first outcome stands
    value = std::move(result);
    error = std::move(failure);
    done = true;
    done_hint.store(true, std::memory_order_release);
    cv.notify_one();
  }

  // Waits for finish(); with an interruption that can fire, polls it every
  // kInterruptPoll without holding `mu`, and calls `fire` once it has fired.
  // Then hands the result over (or rethrows the task's exception).
  template <class Fire>
  Value take(Interruption* interruption, Fire fire) LOCKS_EXCLUDED(mu) {
    const bool polled = interruption != nullptr && interruption->requested;
    mu.lock();  // by hand: let go around each poll
    while (!done) {
      if (!polled || interruption->fired) {
        cv.wait(&mu);
        continue;
      }
      if (cv.wait_until(&mu, std::chrono::steady_clock::now() + kInterruptPoll) || done) continue;
      mu.unlock();
      if (interruption->requested()) {
        interruption->fired = true;
        fire();
      }
      mu.lock();
    }
    // Both are moved out: whichever thread drops the slot last, the
    // exception and the value are released here, on the blocked thread.
    Value result = std::move(value);
    std::exception_ptr failure = std::move(error);
    mu.unlock();
    if (failure) std::rethrow_exception(failure);
    return result;
  }
};

}  // namespace block_on_detail

// Starts `task` on the run-loop pool and calls `finish(value, failure)` once
// it has ended: with its result (an engaged optional, `true` for a void
// task) and no failure, or with nullopt and the exception that ended it or
// kept it from starting (its frame could not be allocated). `finish` runs on
// a run-loop thread and may be called more than once on such failures, so
// it keeps the first outcome. An exception from this call itself means
// nothing was started.
template <class T, class Finish>
void spawn_on_run_loop(asio::awaitable<T> task, Finish finish) {
  using Value = typename block_on_detail::Slot<T>::Value;
  auto body = [finish, t = std::move(task)]() mutable -> asio::awaitable<void> {
    Value result;
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        result.emplace(true);
      } else {
        result.emplace(co_await std::move(t));
      }
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      error = std::current_exception();
    }
    finish(std::move(result), std::move(error));
  };
  // The body reports its own outcome; an exception reaches this handler only
  // when the body never ran (its coroutine frame could not be allocated).
  auto on_end = [finish](std::exception_ptr failure) mutable {
    if (failure) finish(std::nullopt, std::move(failure));
  };
  // The task is spawned from a handler on its own executor, never from this
  // thread: spawning first dispatches to the executor, which from another
  // thread allocates inside the spawn, where a failure cannot unwind (it
  // ends the process with the C++ runtime's words). From the executor the
  // dispatch runs inline; a spawn that fails there fails the task instead,
  // and a post that fails here throws on this thread, with nothing started.
  // (Nor does any task run on a strand: making one allocates inside Asio's
  // strand service, which crashes when that allocation fails.)
  auto spawn = [finish, body = std::move(body), on_end = std::move(on_end)]() mutable {
    try {
      asio::co_spawn(run_loop_context(), std::move(body), std::move(on_end));
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      finish(std::nullopt, std::current_exception());
    }
  };
  asio::post(run_loop_context(), std::move(spawn));
}

// Runs `task` on the pool and blocks the calling (non-pool) thread until it
// finishes, returning its result. An exception from the task, or one that
// kept it from starting, is rethrown on the calling thread. Called on a pool
// thread it could wait for itself, so that is a fatal internal failure. T
// may be void. On a node thread, the caller marks the thread blocked first
// (BlockedNodeThread, as host_calls.cc does), so that the node pool runs a
// stand-in meanwhile; this call does not. With an `interruption`, the wait
// is polled (see Interruption); the call still returns only once the task
// has ended, which a stop makes prompt.
template <class T>
T block_on(asio::awaitable<T> task, Interruption* interruption = nullptr) {
  if (on_run_loop_thread()) fatal_internal_failure("block_on() called on a run-loop thread");
  using Slot = block_on_detail::Slot<T>;
  auto slot = std::make_shared<Slot>();
  spawn_on_run_loop(std::move(task), [slot](typename Slot::Value result, std::exception_ptr failure) {
    slot->finish(std::move(result), std::move(failure));
  });
  spin_until([&slot] { return slot->done_hint.load(std::memory_order_acquire); });
  typename Slot::Value result = slot->take(interruption, [&] { interruption->stop(); });
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_RUNTIME_BLOCK_ON_H_
