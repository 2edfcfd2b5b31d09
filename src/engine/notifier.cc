/*
 * Lets a coroutine sleep until a deadline or an earlier wake-up. A Sleeper pairs a timer with a
 * woken flag under one mutex. A wake that comes before the sleep therefore ends it immediately,
 * and the flag stays set until rearm(). ChannelNotifier counts signals in a generation: a waiter
 * takes a ticket, registers its Sleeper, and is woken by the next signal(). WaitAbandon wakes
 * every registered sleeper once and refuses registrations afterwards.
 */
#include "engine/notifier.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace flowloom {

asio::awaitable<void> Sleeper::sleep_until(std::chrono::steady_clock::time_point deadline) {
  auto initiate = [this, deadline](auto handler) {
    // wake() takes the same lock, so it cannot slip between the flag check and arming the timer.
    std::lock_guard<std::mutex> lock(mu_);
    if (woken_) {
      auto ex = asio::get_associated_executor(handler, timer_.get_executor());
      // The handler is posted rather than called inline, so completion never runs inside the
      // initiation.
      asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(std::error_code()); });
      return;
    }
    timer_.expires_at(deadline);
    timer_.async_wait(std::move(handler));
  };
  // The result (expired or cancelled) is not needed: the caller re-reads the
  // clock and the ticket to learn why it woke.
  constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
  co_await asio::async_initiate<decltype(token), void(std::error_code)>(std::move(initiate), token);
}

void Sleeper::wake() {
  std::lock_guard<std::mutex> lock(mu_);
  woken_ = true;
  timer_.cancel();
}

void Sleeper::rearm() {
  std::lock_guard<std::mutex> lock(mu_);
  woken_ = false;
}

ChannelNotifier::Ticket ChannelNotifier::take_ticket() {
  std::lock_guard<std::mutex> lock(mu_);
  return generation_;
}

bool ChannelNotifier::is_complete(Ticket ticket) {
  std::lock_guard<std::mutex> lock(mu_);
  // A ticket is complete once at least one signal() has happened since it was taken.
  return generation_ > ticket;
}

void ChannelNotifier::signal() {
  std::lock_guard<std::mutex> lock(mu_);
  ++generation_;
  for (Sleeper* sleeper : sleepers_) sleeper->wake();
  sleepers_.clear();
}

void ChannelNotifier::register_sleeper(Ticket ticket, Sleeper* sleeper) {
  std::lock_guard<std::mutex> lock(mu_);
  // A signal that came between take_ticket() and registration wakes the sleeper at once instead of
  // being missed.
  if (generation_ > ticket) {
    sleeper->wake();
    return;
  }
  sleepers_.insert(sleeper);
}

void ChannelNotifier::unregister_sleeper(Sleeper* sleeper) {
  std::lock_guard<std::mutex> lock(mu_);
  sleepers_.erase(sleeper);
}

void WaitAbandon::abandon() {
  std::lock_guard<std::mutex> lock(mu_);
  abandoned_.store(true, std::memory_order_release);
  for (Sleeper* sleeper : sleepers_) sleeper->wake();
  sleepers_.clear();
}

bool WaitAbandon::register_sleeper(Sleeper* sleeper) {
  std::lock_guard<std::mutex> lock(mu_);
  // Once abandoned, this returns false and does not keep the sleeper.
  if (abandoned_.load(std::memory_order_relaxed)) return false;
  sleepers_.insert(sleeper);
  return true;
}

void WaitAbandon::unregister_sleeper(Sleeper* sleeper) {
  std::lock_guard<std::mutex> lock(mu_);
  sleepers_.erase(sleeper);
}

}  // namespace flowloom
