/*
 * Keeps named FIFO queues of JSON values, each value stamped with one sequence number shared by
 * every channel. publish() appends and then signals the notifier. check_and_take() holds the lock
 * for its whole step: it checks the abandon flag, asks plan_locked() what each channel condition
 * would take, and then takes_locked() removes exactly those values. The taken values travel in the
 * event's TakenValues. give_back() reinserts them by sequence number when they are not delivered.
 */
#include "engine/waits/channel_registry.h"

#include <algorithm>

#include "engine/waits/notifier.h"
#include "engine/waits/signal_channels.h"

namespace flowloom {
namespace {

Error unknown_channel(const std::string& name) { return Error{"Unknown channel `" + name + "`"}; }

}  // namespace

void ChannelRegistry::add(const std::string& name) {
  MutexLock lock(&mu_);
  // try_emplace leaves an existing queue and its values as they are, so a second add() is
  // harmless.
  channels_.try_emplace(name);
}

void ChannelRegistry::remove(const std::vector<std::string>& names) {
  MutexLock lock(&mu_);
  for (const std::string& name : names) channels_.erase(name);
}

Status ChannelRegistry::publish(const std::string& name, Json value) {
  MutexLock lock(&mu_);
  auto it = channels_.find(name);
  if (it == channels_.end()) return unknown_channel(name);
  // The counter runs across all channels; give_back() relies on it to restore each value's
  // original place.
  it->second.push_back(SequencedValue{next_sequence_++, std::move(value)});
  // The signal is sent under mu_, so a wait whose ticket predates this append is woken after the
  // value is visible to its next check.
  notifier_->signal();
  return Status::success();
}

// Decides what one step takes; takes nothing. Assumes mu_ is held.
Result<std::vector<ChannelRegistry::PlanEntry>> ChannelRegistry::plan_locked(
    const std::vector<WaitCondition>& conditions, WaitKind kind) {
  std::vector<PlanEntry> plan;
  // With no channels at all, the whole list is scanned first, so the first non-signal name is
  // reported even in an all-of wait that would otherwise stop at an earlier unmet condition.
  if (channels_.empty()) {
    for (const WaitCondition& condition : conditions) {
      const auto* c = std::get_if<ChannelCondition>(&condition);
      if (c != nullptr && !is_signal_channel(c->channel)) return unknown_channel(c->channel);
    }
    return plan;  // only signals not sent yet
  }
  std::vector<std::pair<const Queue*, std::size_t>> reserved;
  // Returns how many values earlier conditions of this plan already claim from the same queue. The
  // count starts at 0, so two conditions on one channel never count the same value twice.
  auto reserved_of = [&reserved](const Queue* q) -> std::size_t& {
    for (auto& [queue, count] : reserved) {
      if (queue == q) return count;
    }
    return reserved.emplace_back(q, 0).second;
  };
  for (const WaitCondition& condition : conditions) {
    const auto* c = std::get_if<ChannelCondition>(&condition);
    if (c == nullptr) continue;
    auto it = channels_.find(c->channel);
    if (it == channels_.end()) {
      if (!is_signal_channel(c->channel)) return unknown_channel(c->channel);
      if (kind == WaitKind::kAllOf) return std::vector<PlanEntry>{};  // a signal not sent yet
      continue;
    }
    std::size_t& already = reserved_of(&it->second);
    const std::size_t queued = it->second.size();
    // Example: one value is queued and the first C{"a",1} reserves it, so the second C{"a",1} sees
    // 0 available and an all-of is not ready.
    const uint64_t available = queued > already ? queued - already : 0;
    if (available < c->min) {
      if (kind == WaitKind::kAllOf) return std::vector<PlanEntry>{};
      continue;
    }
    // A max of 0 means exactly min; otherwise the count is as many as are available, capped at
    // max. Example: 3 queued with min 1 and max 5 takes 3.
    const uint64_t count = c->max == 0 ? c->min : std::min(c->max, available);
    // The entry points into the map's node, which stays in place while mu_ is held through the
    // take.
    plan.push_back(PlanEntry{&it->second, &it->first, static_cast<std::size_t>(count)});
    already += static_cast<std::size_t>(count);
  }
  return plan;
}

Json ChannelRegistry::take_locked(const PlanEntry& entry, std::vector<TakenValues::FromChannel>& taken) {
  Queue& queue = *entry.queue;
  TakenValues::FromChannel& from = taken.emplace_back();
  from.channel = *entry.name;
  from.values.reserve(entry.count);
  Json values = Json::array();
  auto& items = values.get_ref<Json::array_t&>();
  items.reserve(entry.count);
  for (std::size_t i = 0; i < entry.count; ++i) {
    // The event gets a copy and `taken` keeps the original, so the value can still be given back
    // if the event is not delivered.
    items.push_back(queue.front().value);  // the event's copy; `taken` keeps the original
    from.values.push_back(std::move(queue.front()));
    queue.pop_front();
  }
  // A single value is returned bare rather than as a one-element array.
  if (entry.count == 1) return std::move(items.front());
  return values;
}

Result<std::optional<ChannelEvent>> ChannelRegistry::check_and_take(const std::vector<WaitCondition>& conditions,
                                                                    WaitKind kind,
                                                                    const std::atomic<bool>* abandoned) {
  MutexLock lock(&mu_);
  // Read under mu_ so that a wait abandoned before this point takes nothing.
  if (abandoned != nullptr && abandoned->load(std::memory_order_acquire)) return std::optional<ChannelEvent>();
  auto plan = plan_locked(conditions, kind);
  if (!plan) return std::move(plan).take_error();
  // An all-of plan is either empty or covers every channel condition (the
  // walk stops at the first unmet one), so a non-empty plan is ready.
  if (plan->empty()) return std::optional<ChannelEvent>();
  std::vector<TakenValues::FromChannel> taken;
  taken.reserve(plan->size());
  // With one entry, the event carries that channel's own name; with more, it carries the combined
  // list.
  if (plan->size() == 1) {
    const PlanEntry& only = plan->front();
    Json value = take_locked(only, taken);
    return std::optional<ChannelEvent>(
        ChannelEvent{*only.name, std::move(value), TakenValues(weak_from_this(), std::move(taken))});
  }
  Json combined = Json::array();
  for (const PlanEntry& entry : *plan) {
    // Items keep the order of the conditions.
    combined.push_back(Json{{"channel", *entry.name}, {"value", take_locked(entry, taken)}});
  }
  return std::optional<ChannelEvent>(ChannelEvent{kind == WaitKind::kAllOf ? "__all_of__" : "__any_of__",
                                                  std::move(combined),
                                                  TakenValues(weak_from_this(), std::move(taken))});
}

void ChannelRegistry::give_back(std::vector<TakenValues::FromChannel> taken) {
  MutexLock lock(&mu_);
  for (TakenValues::FromChannel& from : taken) {
    auto channel = channels_.find(from.channel);
    if (channel == channels_.end()) continue;
    Queue& queue = channel->second;
    // Taken values are older than every value still queued but other given
    // back ones, so each goes before the first value published after it.
    auto place = queue.begin();
    for (SequencedValue& value : from.values) {
      while (place != queue.end() && place->sequence < value.sequence) ++place;
      place = std::next(queue.insert(place, std::move(value)));
    }
  }
  // Values came back, so sleeping waits must recheck.
  notifier_->signal();
}

std::optional<std::size_t> ChannelRegistry::test_queued(const std::string& name) {
  MutexLock lock(&mu_);
  auto it = channels_.find(name);
  if (it == channels_.end()) return std::nullopt;
  return it->second.size();
}

}  // namespace flowloom
