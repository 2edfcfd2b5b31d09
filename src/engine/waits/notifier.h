// Wake-up primitives for waits that sleep without holding a thread.
//
// Sleeper: one per running wait. sleep_until() ends at a deadline or when
// wake() is called from any thread, whichever is first; a wake() that comes
// before the sleep makes the sleep end at once.
// Thread safety: wake() from any thread; sleep_until()/rearm() only from the
// wait itself, one step at a time. mu_ serialises every use of the timer.
//
// ChannelNotifier: the engine part that wakes channel waits. A wait takes a
// ticket before its check step; signal() completes every ticket taken before
// it and wakes the sleepers registered for them; nothing is stored for later
// tickets. Lock order: channel registry mutex → notifier mutex → sleeper mutex.
#ifndef FLOWLOOM_ENGINE_WAITS_NOTIFIER_H_
#define FLOWLOOM_ENGINE_WAITS_NOTIFIER_H_

#include <asio/basic_waitable_timer.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>
#include <unordered_set>

#include "engine/base/mutex.h"

namespace flowloom {

class Sleeper {
 public:
  explicit Sleeper(asio::io_context& context) : timer_(context) {}
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  // Calls `handler(std::error_code)` once the deadline has passed or wake()
  // was called, through the timer's executor (never inline). One sleep at a
  // time.
  template <class Handler>
  void sleep_until(std::chrono::steady_clock::time_point deadline, Handler handler) {
    MutexLock lock(&mu_);
    if (woken_) {
      asio::post(timer_.get_executor(), [h = std::move(handler)]() mutable { std::move(h)(std::error_code()); });
      return;
    }
    timer_.expires_at(deadline);
    timer_.async_wait(std::move(handler));
  }
  // Ends the current or next sleep. Any thread.
  void wake();
  // Forgets an earlier wake() before the next registration.
  void rearm();

 private:
  using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                           asio::io_context::executor_type>;

  Mutex mu_;
  bool woken_ GUARDED_BY(mu_) = false;
  Timer timer_ GUARDED_BY(mu_);
};

class ChannelNotifier {
 public:
  using Ticket = uint64_t;

  Ticket take_ticket();
  // True once a signal came after the ticket was taken.
  bool is_complete(Ticket ticket);
  // Completes every outstanding ticket and wakes their sleepers.
  void signal();

  // Registers `sleeper` to be woken by the next signal after `ticket`; wakes it
  // at once if that signal already happened. Unregister before the sleeper dies.
  void register_sleeper(Ticket ticket, Sleeper* sleeper);
  void unregister_sleeper(Sleeper* sleeper);

 private:
  Mutex mu_;
  uint64_t generation_ GUARDED_BY(mu_) = 0;                // signals so far
  std::unordered_set<Sleeper*> sleepers_ GUARDED_BY(mu_);  // borrowed
};

// Abandonment of a run's outstanding waits: once abandon() is called, every
// registered sleeper is woken and the waits end without taking values.
// Thread safety: any thread.
class WaitAbandon {
 public:
  bool abandoned() const { return abandoned_.load(std::memory_order_acquire); }
  const std::atomic<bool>* flag() const { return &abandoned_; }
  void abandon();
  // Returns false (and does not register) when already abandoned.
  bool register_sleeper(Sleeper* sleeper);
  void unregister_sleeper(Sleeper* sleeper);

 private:
  std::atomic<bool> abandoned_{false};
  Mutex mu_;
  std::unordered_set<Sleeper*> sleepers_ GUARDED_BY(mu_);  // borrowed
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_WAITS_NOTIFIER_H_
