// RunEvents: the events of one run, in sequence order, kept until the host
// reads them.
//
// Every event is a JSON object with "run" (the run's id), "seq" (gapless
// from 0), "t" (seconds since the run began, never decreasing along seq),
// "kind", "node" for the events of a node, and members of its own. The
// sequence ends with exactly one "run_finished" event, which carries the
// outcome; nothing is added after it. Nothing is dropped before it is read,
// except by discard(), which drops every unread event at the handle's
// release.
//
// Which events a run makes is its EventKinds; a run that asks for none has
// no RunEvents in its loop at all, and its handle's RunEvents holds only the
// final event.
//
// Unread events are held as compact JSON texts (one allocation each), at
// most `max_unread` of them: the add that finds the buffer full is not
// kept, and the run is told once (kEventBufferFullMessage) so that it ends
// with that error; the final event is always kept.
//
// Thread safety: any thread. mu_ guards the buffer; it is held only to
// append, take or swap out the wake-up functions, never while one runs.
#ifndef FLOWLOOM_ENGINE_GRAPH_RUN_EVENTS_H_
#define FLOWLOOM_ENGINE_GRAPH_RUN_EVENTS_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/mutex.h"
#include "engine/base/result.h"
#include "engine/json/json.h"

namespace flowloom {

// Which events a run makes: a set of the kinds "nodes", "updates",
// "values" and "custom".
class EventKinds {
 public:
  enum Kind : uint8_t { kNodes = 1, kUpdates = 2, kValues = 4, kCustom = 8 };

  // The set named by `names`; "unknown event kind `<name>`" for any other
  // name.
  static Result<EventKinds> parse(const std::vector<std::string>& names);

  bool empty() const { return bits_ == 0; }
  bool has(Kind kind) const { return (bits_ & kind) != 0; }

 private:
  uint8_t bits_ = 0;
};

// The message of a run whose unread events filled their buffer.
std::string event_buffer_full_message(uint64_t max_unread);

class RunEvents {
 public:
  RunEvents(std::string run_id, EventKinds kinds);

  // Bounds the unread events to `max_unread` (at least 1); `on_full` is
  // called once, with the message, outside mu_, on the thread whose add
  // found the buffer full. Called before the run starts.
  void limit(uint64_t max_unread, std::function<void(std::string)> on_full) LOCKS_EXCLUDED(mu_);

  const std::string& run_id() const { return run_id_; }
  bool wants(EventKinds::Kind kind) const { return kinds_.has(kind); }

  // Appends an event of `kind` with `members` (an object, or null for none)
  // and, unless empty, `node`. Dropped once the sequence has ended.
  void add(std::string_view kind, std::string_view node, Json members) LOCKS_EXCLUDED(mu_);

  // Appends the final event, {"ok":true,"state":...} or
  // {"ok":false,"error":...}, and ends the sequence. Only the first call
  // counts. With memory exhausted the sequence ends without the event.
  void finish(const Result<Json>& outcome) LOCKS_EXCLUDED(mu_);

  // Drops every unread event; next() then answers the end.
  void discard() LOCKS_EXCLUDED(mu_);

  // The oldest unread event (taken), or the end once the final event has
  // been taken. nullopt while there is neither by `until`. Spins briefly
  // before it parks (spin_wait.h), since events often come in bursts.
  struct Next {
    std::optional<std::string> event;  // compact JSON text; nullopt: the sequence has ended
  };
  std::optional<Next> next(std::chrono::steady_clock::time_point until) LOCKS_EXCLUDED(mu_);

  // Calls `fn` once, on a node thread (where host code may block), as soon
  // as an event is unread or the sequence has ended: at once if so now.
  void on_ready(std::function<void()> fn) LOCKS_EXCLUDED(mu_);

  // Custom events: the run and node whose callback the calling thread is
  // in, while a CallbackScope lives on it.
  class CallbackScope {
   public:
    // `events` may be null: the thread is then in no run's callback.
    CallbackScope(RunEvents* events, const std::string* node);
    ~CallbackScope();
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

   private:
    RunEvents* outer_events_;
    const std::string* outer_node_;
  };
  // Adds a "custom" event {"data": data} (with "stream" when not empty) to
  // the run whose callback the calling thread is in, when that run wants
  // custom events (otherwise drops it). False when the thread is in no
  // run's callback.
  static bool add_custom_from_callback(std::string_view stream, const Json& data);
  // Adds a "custom" event of `node` as above, when the run wants them.
  void add_custom(std::string_view node, std::string_view stream, const Json& data) LOCKS_EXCLUDED(mu_);

 private:
  // The oldest unread event (taken), the end, or nullopt for neither.
  std::optional<Next> take() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Appends an event; on an exception nothing has changed.
  void append(std::string_view kind, std::string_view node, Json members) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Whether an event other than the final one may be appended; when the
  // buffer is full, hands out the run's warning once (into `full`).
  bool has_room(std::function<void(std::string)>& full) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Lets readers know of an append or the end.
  void changed() EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::string run_id_;
  const EventKinds kinds_;
  const std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();

  // Bumped after every change a reader waits for (an append, the end), so
  // that a reader can spin on it without mu_.
  std::atomic<uint64_t> changes_{0};
  Mutex mu_;
  CondVar ready_;  // signalled on a change while a reader is parked
  int parked_readers_ GUARDED_BY(mu_) = 0;
  std::deque<std::string> unread_ GUARDED_BY(mu_);
  uint64_t max_unread_ GUARDED_BY(mu_) = UINT64_MAX;
  std::function<void(std::string)> on_full_ GUARDED_BY(mu_);  // until called
  uint64_t next_seq_ GUARDED_BY(mu_) = 0;
  bool ended_ GUARDED_BY(mu_) = false;  // the final event was appended, or discard() ran
  std::vector<std::function<void()>> on_ready_ GUARDED_BY(mu_);
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_GRAPH_RUN_EVENTS_H_
