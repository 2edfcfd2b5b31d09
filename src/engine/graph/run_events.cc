/*
 * Implements the per-run event buffer, event-kind parsing and the thread-local scope that routes
 * custom events from a callback to its run. Producers append under mu_ through add or finish, then
 * wake waiters outside it; readers poll or block in next, or register one-shot on_ready callbacks
 * run on a node thread.
 */
#include "engine/graph/run_events.h"

#include <algorithm>
#include <new>
#include <utility>

#include "engine/base/spin_wait.h"
#include "engine/runtime/node_pool.h"

namespace flowloom {
namespace {

// The run and node whose callback the thread is in, or null. Trivially
// destructible, like every thread-local of the library.
thread_local RunEvents* tls_callback_events = nullptr;
thread_local const std::string* tls_callback_node = nullptr;

}  // namespace

Result<EventKinds> EventKinds::parse(const std::vector<std::string>& names) {
  EventKinds kinds;
  for (const std::string& name : names) {
    if (name == "nodes") {
      // Repeated names set the same bit again; an empty list gives the empty set.
      kinds.bits_ |= kNodes;
    } else if (name == "updates") {
      kinds.bits_ |= kUpdates;
    } else if (name == "values") {
      kinds.bits_ |= kValues;
    } else if (name == "custom") {
      kinds.bits_ |= kCustom;
    } else {
      return Error{"unknown event kind `" + name + "` (the kinds are \"nodes\", \"updates\", \"values\", \"custom\")"};
    }
  }
  return kinds;
}

std::string event_buffer_full_message(uint64_t max_unread) {
  return "run event buffer of " + std::to_string(max_unread) + " unread events is full";
}

RunEvents::RunEvents(std::string run_id, EventKinds kinds) : run_id_(std::move(run_id)), kinds_(kinds) {}

void RunEvents::limit(uint64_t max_unread, std::function<void(std::string)> on_full) {
  MutexLock lock(&mu_);
  // A limit of 0 becomes 1, so at least one event can always wait unread.
  max_unread_ = std::max<uint64_t>(max_unread, 1);
  on_full_ = std::move(on_full);
}

bool RunEvents::has_room(std::function<void(std::string)>& full) {
  if (unread_.size() < max_unread_) return true;
  // Swapping leaves on_full_ empty, so only the first add to find the buffer full gets the
  // callback; later ones get an empty function.
  full.swap(on_full_);
  return false;
}

void RunEvents::append(std::string_view kind, std::string_view node, Json members) {
  // Nothing changes unless the event is appended: a failure (memory
  // exhausted) leaves no gap in the sequence.
  Json event = members.is_object() ? std::move(members) : Json::object();
  // These members are written after the caller's, so a member of the same name in `members` is
  // overwritten.
  event["run"] = run_id_;
  event["seq"] = next_seq_;
  // Read under mu_, so that "t" never decreases along "seq".
  event["t"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
  event["kind"] = kind;
  if (!node.empty()) event["node"] = node;
  std::string text = to_json_text(event);
  text.shrink_to_fit();
  unread_.push_back(std::move(text));
  ++next_seq_;
  changed();
}

void RunEvents::changed() {
  changes_.fetch_add(1, std::memory_order_release);
  // The condition variable is signalled only when a reader is parked; spinning readers watch
  // changes_ instead.
  if (parked_readers_ > 0) ready_.notify_all();
}

void RunEvents::add(std::string_view kind, std::string_view node, Json members) {
  std::vector<std::function<void()>> wake;
  std::function<void(std::string)> full;
  uint64_t max_unread = 0;
  {
    MutexLock lock(&mu_);
    if (ended_) return;
    // A full buffer drops the event and wakes no one; the on_full callback and the wake-ups both
    // run after mu_ is released.
    if (has_room(full)) {
      append(kind, node, std::move(members));
      wake.swap(on_ready_);
    }
    max_unread = max_unread_;
  }
  if (full) full(event_buffer_full_message(max_unread));
  call_on_node_thread(std::move(wake));
}

void RunEvents::finish(const Result<Json>& outcome) {
  std::vector<std::function<void()>> wake;
  {
    MutexLock lock(&mu_);
    if (ended_) return;
    // The final event skips has_room, so it is kept even when the buffer is full.
    try {
      Json members = Json::object();
      members["ok"] = outcome.ok();
      if (outcome) {
        members["state"] = outcome.value();
      } else {
        members["error"] = outcome.error();
        members["code"] = error_code_name(outcome.code());
      }
      append("run_finished", {}, std::move(members));
    } catch (const std::bad_alloc&) {
      // The final event cannot be made: the sequence ends without it, and
      // the run's outcome is still its handle's.
    }
    ended_ = true;
    changed();
    wake.swap(on_ready_);
  }
  call_on_node_thread(std::move(wake));
}

void RunEvents::discard() {
  std::deque<std::string> dropped;
  std::vector<std::function<void()>> wake;
  {
    MutexLock lock(&mu_);
    ended_ = true;
    dropped.swap(unread_);
    wake.swap(on_ready_);
    changed();
  }
  call_on_node_thread(std::move(wake));
  // `dropped` is freed here, without mu_.
}

// Unread events come before the end, so events added before finish are still read before the
// reader sees the end.
std::optional<RunEvents::Next> RunEvents::take() {
  if (!unread_.empty()) {
    Next next{std::move(unread_.front())};
    unread_.pop_front();
    return next;
  }
  if (ended_) return Next{};
  return std::nullopt;
}

std::optional<RunEvents::Next> RunEvents::next(std::chrono::steady_clock::time_point until) {
  using Clock = std::chrono::steady_clock;
  // The count is read before the locked check, so an append landing between that check and the
  // spin changes it and ends the spin.
  uint64_t seen = changes_.load(std::memory_order_acquire);
  {
    MutexLock lock(&mu_);
    if (auto next = take()) return next;
  }
  if (until <= Clock::now()) return std::nullopt;
  spin_until([this, seen] { return changes_.load(std::memory_order_acquire) != seen; });
  MutexLock lock(&mu_);
  for (;;) {
    if (auto next = take()) return next;
    ++parked_readers_;
    const bool woken = until == Clock::time_point::max() ? (ready_.wait(&mu_), true) : ready_.wait_until(&mu_, until);
    --parked_readers_;
    // On timeout, one more take catches an event appended just as the wait expired; looping after
    // a wake-up also covers spurious ones.
    if (!woken) return take();
  }
}

void RunEvents::on_ready(std::function<void()> fn) {
  {
    MutexLock lock(&mu_);
    // Waiters are kept only while nothing is readable; add, finish and discard swap them all out,
    // so each runs once.
    if (unread_.empty() && !ended_) {
      on_ready_.push_back(std::move(fn));
      return;
    }
  }
  std::vector<std::function<void()>> now;
  now.push_back(std::move(fn));
  call_on_node_thread(std::move(now));
}

RunEvents::CallbackScope::CallbackScope(RunEvents* events, const std::string* node)
    : outer_events_(tls_callback_events), outer_node_(tls_callback_node) {
  tls_callback_events = events;
  tls_callback_node = node;
}

RunEvents::CallbackScope::~CallbackScope() {
  tls_callback_events = outer_events_;
  tls_callback_node = outer_node_;
}

bool RunEvents::add_custom_from_callback(std::string_view stream, const Json& data) {
  if (tls_callback_node == nullptr) return false;
  // A scope with a node but null events still answers true, and the event is then dropped.
  if (tls_callback_events != nullptr) tls_callback_events->add_custom(*tls_callback_node, stream, data);
  return true;
}

void RunEvents::add_custom(std::string_view node, std::string_view stream, const Json& data) {
  if (!wants(EventKinds::kCustom)) return;
  Json members = Json::object();
  members["data"] = data;
  if (!stream.empty()) members["stream"] = stream;
  add("custom", node, std::move(members));
}

}  // namespace flowloom
