#include "engine/graph/run_gate.h"

#include <new>
#include <utility>

namespace flowloom {
namespace {

// The run whose callback the thread is in, or null. Trivially destructible,
// like every thread-local of the library.
thread_local const RunGate* tls_callback_run = nullptr;

}  // namespace

uint64_t RunGate::hold(TakenValues taken) {
  if (taken.empty()) return 0;
  MutexLock lock(&mu_);
  const uint64_t key = next_key_++;
  held_.emplace(key, std::move(taken));
  return key;
}

uint64_t RunGate::hold_elsewhere() {
  MutexLock lock(&mu_);
  const uint64_t key = next_key_++;
  held_.emplace(key, TakenValues());
  return key;
}

void RunGate::refuse_starts() {
  MutexLock lock(&mu_);
  refusing_ = true;
}

bool RunGate::start(uint64_t key, uint64_t sequence) {
  MutexLock lock(&mu_);
  if (ended_.load(std::memory_order_relaxed) || refusing_) return false;
  if (!abandoned_.empty() && abandoned_.contains(sequence)) return false;
  running_.fetch_add(1, std::memory_order_relaxed);
  tls_callback_run = this;
  if (key == 0) return true;
  auto it = held_.find(key);
  if (it != held_.end()) {
    it->second.delivered();
    held_.erase(it);
  }
  return true;
}

const RunGate* RunGate::current_on_this_thread() { return tls_callback_run; }

void RunGate::finished(const RunGate* outer) {
  tls_callback_run = outer;
  // Sequentially consistent with end(): one of the two sees the other's
  // write, so the last callback of an ended run always wakes the waiter.
  // A waiter inside one of the run's own callbacks waits for 1, any other
  // for 0.
  if (running_.fetch_sub(1) > 2) return;
  if (!ended_.load()) return;
  // The waiter checks the count under mu_, so taking mu_ here orders this
  // wake-up after its check.
  MutexLock lock(&mu_);
  idle_.notify_all();
}

std::vector<uint64_t> RunGate::end() {
  std::unordered_map<uint64_t, TakenValues> held;
  std::unordered_map<uint64_t, AtEnd> at_end;
  {
    MutexLock lock(&mu_);
    ended_.store(true);
    held.swap(held_);
    at_end.swap(at_end_);
    if (running_.load() <= 1) idle_.notify_all();
  }
  for (auto& [key, call] : at_end) call.fn();
  // `held` goes out of scope below, without mu_, and gives the values
  // back; each channel puts them in publication order, whatever order they
  // come.
  std::vector<uint64_t> undelivered;
  try {
    undelivered.reserve(held.size());
  } catch (const std::bad_alloc&) {
    return undelivered;  // memory exhausted: what is kept elsewhere stays taken
  }
  for (const auto& [key, values] : held) undelivered.push_back(key);
  return undelivered;
}

uint64_t RunGate::call_at_end(std::function<void()> fn, uint64_t sequence) {
  {
    MutexLock lock(&mu_);
    if (!ended_.load(std::memory_order_relaxed)) {
      const uint64_t key = next_key_++;
      at_end_.emplace(key, AtEnd{sequence, std::move(fn)});
      return key;
    }
  }
  fn();
  return 0;
}

void RunGate::forget(uint64_t key) {
  std::function<void()> dropped;  // destroyed outside mu_
  MutexLock lock(&mu_);
  if (auto it = at_end_.find(key); it != at_end_.end()) {
    dropped = std::move(it->second.fn);
    at_end_.erase(it);
  }
}

void RunGate::abandon(uint64_t sequence, uint64_t key) {
  std::function<void()> cancel;  // called outside mu_
  TakenValues delivered;          // dropped outside mu_
  {
    MutexLock lock(&mu_);
    abandoned_.insert(sequence);
    if (auto held = held_.find(key); key != 0 && held != held_.end()) {
      held->second.delivered();
      delivered = std::move(held->second);
      held_.erase(held);
    }
    for (auto it = at_end_.begin(); it != at_end_.end(); ++it) {
      if (it->second.sequence == sequence) {
        cancel = std::move(it->second.fn);
        at_end_.erase(it);
        break;
      }
    }
  }
  if (cancel) cancel();
}

bool RunGate::in_callback_on_this_thread() const { return tls_callback_run == this; }

void RunGate::wait_until_idle() {
  const uint64_t own = in_callback_on_this_thread() ? 1 : 0;
  MutexLock lock(&mu_);
  while (!ended_.load() || running_.load() > own) {
    idle_.wait(&mu_);
  }
}

}  // namespace flowloom
