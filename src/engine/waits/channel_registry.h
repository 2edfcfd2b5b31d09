// ChannelRegistry: named FIFO queues of JSON values; one per engine, shared by
// every run, wait and host call. Thread safety: any thread; mu_ guards the map
// and all queues and is held only for one lookup+append or one check-and-take
// step. Lock order: registry mutex → notifier mutex (publish and give-back
// signal while holding it). Invariant: a queue grows only by publish() and by
// values given back, and shrinks only by a check step's take; either growth
// signals the notifier, so no sleeping wait misses a value; entries are never
// removed while the registry lives.
#ifndef FLOWLOOM_ENGINE_WAITS_CHANNEL_REGISTRY_H_
#define FLOWLOOM_ENGINE_WAITS_CHANNEL_REGISTRY_H_

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/base/mutex.h"
#include "engine/base/result.h"
#include "engine/json/json.h"
#include "engine/waits/taken_values.h"
#include "engine/waits/wait_parts.h"
#include "engine/waits/wait_records.h"

namespace flowloom {

class ChannelNotifier;

// Thread safety: every member may be called from any thread; mu_ guards the
// channels. Ownership: held by shared pointer (TakenValues refer to it
// weakly to give values back).
class ChannelRegistry : public std::enable_shared_from_this<ChannelRegistry> {
 public:
  // `notifier` wakes the waits on these channels whenever values arrive.
  explicit ChannelRegistry(std::shared_ptr<ChannelNotifier> notifier) : notifier_(std::move(notifier)) {}

  // Creates the channel if absent; an existing channel keeps its values.
  void add(const std::string& name);

  // Appends the value and signals the notifier while still holding the lock.
  // Fails with "Unknown channel `<name>`" (the value is dropped).
  Status publish(const std::string& name, Json value);
  // Removes the channels and their values; taken values that come back
  // later to a removed channel are dropped.
  void remove(const std::vector<std::string>& names);

  // One check-and-take step over the Channel conditions of `conditions`, as
  // one critical section. Returns nullopt when not ready (nothing taken), the
  // event with the taken values when ready, or "Unknown channel `<name>`".
  // When `abandoned` is set (read under the lock), nothing is taken. The
  // event's `taken` gives the values back unless they are delivered.
  Result<std::optional<ChannelEvent>> check_and_take(const std::vector<WaitCondition>& conditions, WaitKind kind,
                                                     const std::atomic<bool>* abandoned = nullptr);

  // Puts taken values back at the front of their channels, each before the
  // first queued value published after it, and signals the notifier. Values
  // of a channel that no longer exists are dropped. Called by TakenValues.
  void give_back(std::vector<TakenValues::FromChannel> taken);

  // Number of queued values (nullopt for an unknown channel). For tests.
  std::optional<std::size_t> test_queued(const std::string& name);

 private:
  using Queue = std::deque<SequencedValue>;
  struct PlanEntry {
    Queue* queue;
    const std::string* name;
    std::size_t count;
  };
  Result<std::vector<PlanEntry>> plan_locked(const std::vector<WaitCondition>& conditions, WaitKind kind)
      EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Takes the entry's values off its queue: the event value (one value, or
  // an array of them) and the values themselves for `taken`.
  static Json take_locked(const PlanEntry& entry, std::vector<TakenValues::FromChannel>& taken);

  const std::shared_ptr<ChannelNotifier> notifier_;
  Mutex mu_;
  std::unordered_map<std::string, Queue> channels_ GUARDED_BY(mu_);
  uint64_t next_sequence_ GUARDED_BY(mu_) = 0;
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_WAITS_CHANNEL_REGISTRY_H_
