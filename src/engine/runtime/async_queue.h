// AsyncQueue<T>: an unbounded multi-producer FIFO whose consumers wait as
// suspended coroutines, holding no thread.
//
// Thread safety: every member may be called from any thread at any time.
// Ownership: the queue's state lives in a shared core. Each awaitable
// returned by pop(), each posted completion and each cancellation handler
// holds its own reference to the core, so a pending pop stays valid even if
// the AsyncQueue object is destroyed; destroying the AsyncQueue closes it.
// Invariants (under the core's mutex):
//   - values and waiting pops are never both non-empty: a push hands its
//     value straight to the oldest waiting pop;
//   - once closed, no value is added except one handed back by a cancelled
//     pop, and no pop waits;
//   - every pop leaves the waiting list with its outcome fixed, and its
//     handler is invoked exactly once, by a completion posted to the
//     handler's executor; no handler ever runs under the mutex or inline in
//     push, close or a cancellation request;
//   - no value is lost: a pop cancelled after it was handed a value, but
//     before its handler ran, gives the value back to the front of the queue.
#ifndef FLOWLOOM_ENGINE_RUNTIME_ASYNC_QUEUE_H_
#define FLOWLOOM_ENGINE_RUNTIME_ASYNC_QUEUE_H_

#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/base/mutex.h"

namespace flowloom {
namespace async_queue_detail {

template <class T>
class QueueCore;

// One pop whose handler has not run yet. Owned by its QueueCore, first in
// the waiting list, then in the settled list until its completion runs.
template <class T>
class PendingPop {
 public:
  explicit PendingPop(uint64_t key) : key_(key) {}
  virtual ~PendingPop() = default;
  PendingPop(const PendingPop&) = delete;
  PendingPop& operator=(const PendingPop&) = delete;

  uint64_t key() const { return key_; }

  // Posts core->finish(this) to the handler's executor. Never blocks and
  // never runs the handler inline.
  virtual void schedule(std::shared_ptr<QueueCore<T>> core) = 0;

  // Invokes the handler once with the outcome. Called by QueueCore::finish
  // on the handler's executor, without the core's mutex.
  virtual void complete(std::error_code error, std::optional<T> value) = 0;

  // The outcome. Guarded by the owning core's mutex; fixed when the pop
  // leaves the waiting list, taken back only by a cancellation.
  std::error_code outcome_error;
  std::optional<T> outcome_value;

 private:
  const uint64_t key_;  // identifies the pop to its cancellation handler
};

// PendingPop for a concrete handler. Keeps the handler's executor busy
// (outstanding work) until the handler has run, as any pending asynchronous
// operation does.
template <class T, class Handler>
class PendingPopFor final : public PendingPop<T> {
 public:
  PendingPopFor(uint64_t key, Handler handler)
      : PendingPop<T>(key),
        work_(asio::prefer(asio::get_associated_executor(handler),
                           asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  void schedule(std::shared_ptr<QueueCore<T>> core) override {
    asio::post(work_, [core = std::move(core), self = this] { core->finish(self); });
  }

  void complete(std::error_code error, std::optional<T> value) override {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) slot.clear();
    Handler handler = std::move(handler_);
    std::move(handler)(error, std::move(value));
  }

 private:
  using WorkExecutor = std::decay_t<decltype(asio::prefer(
      std::declval<asio::associated_executor_t<Handler>>(),
      asio::execution::outstanding_work.tracked))>;

  WorkExecutor work_;
  Handler handler_;
};

// Installed in a pop's cancellation slot. Holds the core, so a request that
// arrives at any time, even after the pop completed, is safe (it is then a
// no-op: the key is no longer known).
template <class T>
class CancelPop {
 public:
  CancelPop(std::shared_ptr<QueueCore<T>> core, uint64_t key) : core_(std::move(core)), key_(key) {}

  void operator()(asio::cancellation_type_t type) {
    if (type != asio::cancellation_type::none) core_->cancel(key_);
  }

 private:
  std::shared_ptr<QueueCore<T>> core_;
  uint64_t key_;
};

}  // namespace async_queue_detail

// Lock order: a queue's mutex, then a canceller's; cancel() takes the
// canceller's alone, then the queue's alone.
//
// Cancels one pop from any thread, before or after the pop started waiting:
// a pop made with it (AsyncQueue::pop(canceller)) that has not been handed a
// value by then ends with nullopt and takes none; one already handed a value
// whose completion has not run gives the value back first in line. Unlike
// Asio's per-operation cancellation, it needs no strand. Thread safety: any
// thread; mu_ guards the pop's identity and the cancelled flag.
template <class T>
class PopCanceller {
 public:
  void cancel() LOCKS_EXCLUDED(mu_) {
    std::shared_ptr<async_queue_detail::QueueCore<T>> core;
    uint64_t key = 0;
    {
      MutexLock lock(&mu_);
      if (cancelled_) return;
      cancelled_ = true;
      core = core_.lock();
      key = key_;
    }
    if (core != nullptr) core->cancel(key);
  }

  bool cancelled() LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    return cancelled_;
  }

  // Records the pop `key` of `core`; false when cancel() came first (the
  // caller then cancels the pop itself).
  bool attach(std::weak_ptr<async_queue_detail::QueueCore<T>> core, uint64_t key) LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    if (cancelled_) return false;
    core_ = std::move(core);
    key_ = key;
    return true;
  }

 private:
  Mutex mu_;
  bool cancelled_ GUARDED_BY(mu_) = false;
  std::weak_ptr<async_queue_detail::QueueCore<T>> core_ GUARDED_BY(mu_);
  uint64_t key_ GUARDED_BY(mu_) = 0;
};

namespace async_queue_detail {

// The shared state of an AsyncQueue; see the invariants atop this file.
// Thread safety: any thread; mu_ guards everything but next_key_ and is held
// only for short non-blocking steps.
template <class T>
class QueueCore : public std::enable_shared_from_this<QueueCore<T>> {
  static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T>,
                "values are moved under the mutex and must not throw");
  using Pop = PendingPop<T>;

 public:
  bool push(T value) LOCKS_EXCLUDED(mu_) {
    Pop* receiver = nullptr;
    {
      MutexLock lock(&mu_);
      if (closed_) return false;
      if (waiting_.empty()) {
        values_.push_back(std::move(value));
        has_values_.store(true, std::memory_order_release);
        return true;
      }
      receiver = hand_off_locked(std::move(value));
    }
    receiver->schedule(this->shared_from_this());
    return true;
  }

  // Puts `value` back first in line (to the oldest waiting pop, if any), also
  // once the queue is closed, as a cancelled pop does.
  void push_front(T value) LOCKS_EXCLUDED(mu_) {
    Pop* receiver = nullptr;
    {
      MutexLock lock(&mu_);
      receiver = return_value_locked(std::move(value));
    }
    if (receiver != nullptr) receiver->schedule(this->shared_from_this());
  }

  // True when the pop's outcome is known at once: `out` then holds the
  // oldest value, or stays empty because the queue is closed and empty.
  bool take_ready(std::optional<T>& out) LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    if (values_.empty()) return closed_;
    out.emplace(std::move(values_.front()));
    values_.pop_front();
    has_values_.store(!values_.empty(), std::memory_order_relaxed);
    return true;
  }

  // Registers a pop for `handler` (signature void(error_code, optional<T>)),
  // cancellable through `canceller` when there is one. Kept out of line: its
  // arguments then live in its own frame, not in the awaiting coroutine's,
  // which may end while this still runs.
  template <class Handler>
  __attribute__((noinline)) void start_pop(Handler handler, PopCanceller<T>* canceller = nullptr)
      LOCKS_EXCLUDED(mu_) {
    const uint64_t key = next_key_.fetch_add(1, std::memory_order_relaxed);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<CancelPop<T>>(this->shared_from_this(), key);
    std::shared_ptr<QueueCore> self = this->shared_from_this();
    Pop* settled = enqueue(std::make_unique<PendingPopFor<T, Handler>>(key, std::move(handler)), canceller);
    // Nothing may be touched once the pop waits: another thread may complete
    // it at once, and its completion may end the frame this runs in.
    if (settled != nullptr) settled->schedule(std::move(self));
  }

  // Ends the pop `key`, if its handler has not run yet, with
  // operation_aborted and no value; a value already handed to it goes back
  // to the front of the queue (or to the oldest waiting pop).
  void cancel(uint64_t key) LOCKS_EXCLUDED(mu_) {
    Pop* to_schedule = nullptr;
    {
      MutexLock lock(&mu_);
      to_schedule = cancel_locked(key);
    }
    if (to_schedule != nullptr) to_schedule->schedule(this->shared_from_this());
  }

  // Runs on the pop's handler executor: takes the pop out of the settled
  // list and invokes its handler with the outcome.
  void finish(Pop* pop) LOCKS_EXCLUDED(mu_) {
    std::unique_ptr<Pop> owned;
    std::error_code error;
    std::optional<T> value;
    {
      MutexLock lock(&mu_);
      auto it = std::find_if(settled_.begin(), settled_.end(),
                             [pop](const std::unique_ptr<Pop>& p) { return p.get() == pop; });
      if (it == settled_.end()) return;  // unreachable: only finish() removes a settled pop
      owned = std::move(*it);
      if (it != settled_.end() - 1) *it = std::move(settled_.back());
      settled_.pop_back();
      error = owned->outcome_error;
      value = std::move(owned->outcome_value);
    }
    owned->complete(error, std::move(value));
  }

  void close() LOCKS_EXCLUDED(mu_) {
    std::vector<Pop*> woken;
    {
      MutexLock lock(&mu_);
      if (closed_) return;
      woken.reserve(waiting_.size());
      settled_.reserve(settled_.size() + waiting_.size());
      closed_ = true;  // nothing below throws
      while (!waiting_.empty()) {
        woken.push_back(waiting_.front().get());
        settled_.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
      }
    }
    if (woken.empty()) return;
    auto self = this->shared_from_this();
    for (Pop* pop : woken) pop->schedule(self);
  }

  std::size_t size() const LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    return values_.size();
  }

  // Whether a value is queued, read without the mutex: a hint for a consumer
  // that spins before it pops, exact only while no other thread pops.
  bool has_values() const { return has_values_.load(std::memory_order_acquire); }

  std::size_t waiting_pop_count() const LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    return waiting_.size();
  }

 private:
  // Settles a new pop at once (returned, to be scheduled) or adds it to the
  // end of the waiting list (nullptr). A pop that would wait is first
  // attached to its canceller, under mu_ (lock order: this mu_, then the
  // canceller's), and settled as cancelled when the canceller came first.
  Pop* enqueue(std::unique_ptr<Pop> pop, PopCanceller<T>* canceller) LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    if (values_.empty() && !closed_) {
      if (canceller == nullptr || canceller->attach(this->weak_from_this(), pop->key())) {
        waiting_.push_back(std::move(pop));
        return nullptr;
      }
      settled_.push_back(std::move(pop));  // strong guarantee: on throw `pop` is intact
      settled_.back()->outcome_error = asio::error::operation_aborted;
      return settled_.back().get();
    }
    settled_.push_back(std::move(pop));  // strong guarantee: on throw `pop` is intact
    if (!values_.empty()) {
      settled_.back()->outcome_value.emplace(std::move(values_.front()));
      values_.pop_front();
      has_values_.store(!values_.empty(), std::memory_order_relaxed);
    }
    return settled_.back().get();
  }

  // Moves the oldest waiting pop to the settled list with `value`.
  // Assumes a pop is waiting. Returns it, to be scheduled after unlocking.
  Pop* hand_off_locked(T value) EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    settled_.push_back(std::move(waiting_.front()));  // strong guarantee
    waiting_.pop_front();
    settled_.back()->outcome_value.emplace(std::move(value));
    return settled_.back().get();
  }

  // Puts a value taken back from a cancelled pop where it was: first in line.
  Pop* return_value_locked(T value) EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (!waiting_.empty()) return hand_off_locked(std::move(value));
    values_.push_front(std::move(value));
    has_values_.store(true, std::memory_order_release);
    return nullptr;
  }

  Pop* cancel_locked(uint64_t key) EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    auto has_key = [key](const std::unique_ptr<Pop>& p) { return p->key() == key; };
    auto waiting = std::find_if(waiting_.begin(), waiting_.end(), has_key);
    if (waiting != waiting_.end()) {
      settled_.push_back(std::move(*waiting));  // strong guarantee
      waiting_.erase(waiting);
      settled_.back()->outcome_error = asio::error::operation_aborted;
      return settled_.back().get();
    }
    auto settled = std::find_if(settled_.begin(), settled_.end(), has_key);
    if (settled == settled_.end() || !(*settled)->outcome_value) return nullptr;
    // Its completion is already posted; it will now deliver the abort.
    Pop& pop = **settled;
    T value = std::move(*pop.outcome_value);
    pop.outcome_value.reset();
    pop.outcome_error = asio::error::operation_aborted;
    return return_value_locked(std::move(value));
  }

  mutable Mutex mu_;
  std::atomic<uint64_t> next_key_{1};  // unique pop keys; relaxed, only uniqueness matters
  std::atomic<bool> has_values_{false};  // mirrors !values_.empty(); written under mu_

  // State below is protected by mu_.
  std::deque<T> values_ GUARDED_BY(mu_);
  std::deque<std::unique_ptr<Pop>> waiting_ GUARDED_BY(mu_);  // oldest first
  std::vector<std::unique_ptr<Pop>> settled_ GUARDED_BY(mu_);  // completion posted or about to be
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace async_queue_detail

template <class T>
class AsyncQueue {
  using Core = async_queue_detail::QueueCore<T>;

 public:
  AsyncQueue() : core_(std::make_shared<Core>()) {}
  ~AsyncQueue() { core_->close(); }
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;

  // Appends `value`; never blocks. Returns false, dropping the value, once
  // the queue is closed.
  bool push(T value) { return core_->push(std::move(value)); }

  // The oldest value. Waits (suspended, no thread) while the queue is empty
  // and open; nullopt once it is closed and empty. Pending pops are served
  // oldest first, one value each. Supports per-operation cancellation: a
  // cancelled pop ends with nullopt and takes no value, so it can be raced
  // against a timer with `||`. The returned awaitable holds the queue's
  // state by itself.
  asio::awaitable<std::optional<T>> pop() { return pop_from(core_, nullptr); }

  // The same, cancellable from any thread through `canceller`, which the
  // caller keeps alive until the pop has ended.
  asio::awaitable<std::optional<T>> pop(std::shared_ptr<PopCanceller<T>> canceller) {
    return pop_from(core_, std::move(canceller));
  }

  // Puts a value taken by a pop back first in line, also once the queue is
  // closed: for a receiver that could not take it after all.
  void push_front(T value) { core_->push_front(std::move(value)); }

  // The oldest value if one is queued; never waits.
  std::optional<T> try_pop() {
    std::optional<T> value;
    core_->take_ready(value);
    return value;
  }

  // Whether a value is queued (a hint; see QueueCore::has_values).
  bool has_values() const { return core_->has_values(); }

  // No further pushes; pending and later pops drain what is queued, then get
  // nullopt. Idempotent.
  void close() { core_->close(); }

  std::size_t size() const { return core_->size(); }

  // Number of pops currently waiting for a value (for tests).
  std::size_t test_waiting_pop_count() const { return core_->waiting_pop_count(); }

 private:
  static asio::awaitable<std::optional<T>> pop_from(std::shared_ptr<Core> core,
                                                    std::shared_ptr<PopCanceller<T>> canceller) {
    if (canceller != nullptr && canceller->cancelled()) co_return std::nullopt;
    std::optional<T> ready;
    if (core->take_ready(ready)) co_return ready;
    std::error_code error;  // operation_aborted when cancelled; the value is then empty
    auto token = asio::redirect_error(asio::use_awaitable, error);
    // g++ 12 can destroy a temporary of a co_await expression twice, so the
    // operands are named locals and trivially destructible: the frame's
    // `core` and `canceller` keep both alive while the pop is pending.
    auto initiation = [raw_core = core.get(), raw_canceller = canceller.get()](auto handler) {
      raw_core->start_pop(std::move(handler), raw_canceller);
    };
    co_return co_await asio::async_initiate<decltype(token), void(std::error_code, std::optional<T>)>(
        initiation, token);
  }

  const std::shared_ptr<Core> core_;  // never null
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_RUNTIME_ASYNC_QUEUE_H_
