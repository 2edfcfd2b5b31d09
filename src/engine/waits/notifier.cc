/*
 * A ticket is the notifier's generation count; a signal completes it by raising the count above
 * it. Sleepers are woken at most once per registration, and the sets only borrow them.
 */
#include "engine/waits/notifier.h"

namespace flowloom {

void Sleeper::wake() {
  MutexLock lock(&mu_);
  woken_ = true;
  // Cancel ends a pending timer wait early; woken_ covers a sleep that starts later.
  timer_.cancel();
}

void Sleeper::rearm() {
  MutexLock lock(&mu_);
  woken_ = false;
}

ChannelNotifier::Ticket ChannelNotifier::take_ticket() {
  MutexLock lock(&mu_);
  return generation_;
}

bool ChannelNotifier::is_complete(Ticket ticket) {
  MutexLock lock(&mu_);
  return generation_ > ticket;
}

void ChannelNotifier::signal() {
  MutexLock lock(&mu_);
  ++generation_;
  for (Sleeper* sleeper : sleepers_) sleeper->wake();
  // Each registration serves one signal; a wait must register again.
  sleepers_.clear();
}

void ChannelNotifier::register_sleeper(Ticket ticket, Sleeper* sleeper) {
  MutexLock lock(&mu_);
  // A signal already came after the ticket, so waking at once prevents a lost wakeup between check
  // and registration.
  if (generation_ > ticket) {
    sleeper->wake();
    return;
  }
  sleepers_.insert(sleeper);
}

void ChannelNotifier::unregister_sleeper(Sleeper* sleeper) {
  MutexLock lock(&mu_);
  sleepers_.erase(sleeper);
}

void WaitAbandon::abandon() {
  MutexLock lock(&mu_);
  abandoned_.store(true, std::memory_order_release);
  for (Sleeper* sleeper : sleepers_) sleeper->wake();
  sleepers_.clear();
}

bool WaitAbandon::register_sleeper(Sleeper* sleeper) {
  MutexLock lock(&mu_);
  if (abandoned_.load(std::memory_order_relaxed)) return false;
  sleepers_.insert(sleeper);
  return true;
}

void WaitAbandon::unregister_sleeper(Sleeper* sleeper) {
  MutexLock lock(&mu_);
  sleepers_.erase(sleeper);
}

}  // namespace flowloom
