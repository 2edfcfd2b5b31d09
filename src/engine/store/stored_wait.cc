#include "engine/store/stored_wait.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

#include "engine/store/store_errors.h"
#include "engine/waits/signal_channels.h"
#include "engine/waits/wait_parts.h"

namespace flowloom {
namespace {

struct Conditions {
  std::vector<WaitCondition> list;
  WaitKind kind;
};

Conditions conditions_of(WaitRequest request) {
  if (auto* single = std::get_if<WaitCondition>(&request)) return {{std::move(*single)}, WaitKind::kAnyOf};
  if (auto* any = std::get_if<AnyOfCondition>(&request)) return {std::move(any->conditions), WaitKind::kAnyOf};
  return {std::move(std::get<AllOfCondition>(request).conditions), WaitKind::kAllOf};
}

// The timer bound in effect: shortest for any-of, longest for all-of.
Result<std::optional<double>> timer_bound(const Conditions& conditions) {
  if (conditions.list.empty()) {
    return Error{conditions.kind == WaitKind::kAnyOf ? "any_of requires at least one condition"
                                                     : "all_of requires at least one condition"};
  }
  auto bounds = validate_conditions(conditions.list);
  if (!bounds) return std::move(bounds).take_error();
  return conditions.kind == WaitKind::kAnyOf ? bounds->shortest : bounds->longest;
}

// One channel condition's share of a take.
struct Share {
  const std::string* channel;
  uint64_t count;
};

// What the wait takes now: for any-of every ready channel, for all-of every
// channel or none. A channel named twice gives each condition its own values.
Result<std::vector<Share>> plan_take(const Conditions& conditions, StoredChannels& channels) {
  std::vector<Share> plan;
  std::vector<std::pair<const std::string*, uint64_t>> reserved;
  for (const WaitCondition& condition : conditions.list) {
    const auto* c = std::get_if<ChannelCondition>(&condition);
    if (c == nullptr) continue;
    Result<std::optional<uint64_t>> queued = channels.count(c->channel);
    if (!queued) return std::move(queued).take_error();
    if (!*queued && !is_signal_channel(c->channel)) return unknown_channel(c->channel);
    if (!*queued) {  // a signal not sent yet
      if (conditions.kind == WaitKind::kAllOf) return std::vector<Share>{};
      continue;
    }
    auto mine = std::find_if(reserved.begin(), reserved.end(), [&](const auto& r) { return *r.first == c->channel; });
    if (mine == reserved.end()) mine = reserved.insert(reserved.end(), {&c->channel, 0});
    const uint64_t available = **queued > mine->second ? **queued - mine->second : 0;
    if (available < c->min) {
      if (conditions.kind == WaitKind::kAllOf) return std::vector<Share>{};
      continue;
    }
    const uint64_t count = c->max == 0 ? c->min : std::min(c->max, available);
    plan.push_back(Share{&c->channel, count});
    mine->second += count;
  }
  return plan;
}

// Takes the share's values: the event's value (one value, or an array of
// them); each is also listed in `took`.
Result<Json> take_share(const Share& share, StoredChannels& channels, Json& took) {
  Result<std::vector<StoredChannels::Value>> taken = channels.take(*share.channel, share.count);
  if (!taken) return std::move(taken).take_error();
  Json values = Json::array();
  for (StoredChannels::Value& stored : *taken) {
    Result<Json> value = parse_json(stored.text);
    if (!value) return std::move(value).take_error();
    values.push_back(std::move(*value));
    took.push_back(Json::array({*share.channel, stored.seq, std::move(stored.text)}));
  }
  if (values.size() == 1) return std::move(values.front());
  return values;
}

}  // namespace

Result<StoredWaitPlan> plan_stored_wait(const WaitRequest& request, int64_t now_ms) {
  StoredWaitPlan plan;
  plan.wait = to_json_text(wait_request_value(request));
  Conditions conditions = conditions_of(request);
  Result<std::optional<double>> bound = timer_bound(conditions);
  if (!bound) return std::move(bound).take_error();
  if (*bound) {
    // Bounded, so that the sum cannot overflow: a century is forever.
    constexpr double kLongestMs = 100.0 * 365 * 24 * 3600 * 1000;
    plan.due_ms = now_ms + static_cast<int64_t>(std::ceil(std::min(**bound * 1000, kLongestMs)));
    plan.due_ms = std::max<int64_t>(plan.due_ms, 1);
  }
  for (const WaitCondition& condition : conditions.list) {
    if (const auto* c = std::get_if<ChannelCondition>(&condition)) plan.waiting_on.push_back(c->channel);
  }
  std::sort(plan.waiting_on.begin(), plan.waiting_on.end());
  plan.waiting_on.erase(std::unique(plan.waiting_on.begin(), plan.waiting_on.end()), plan.waiting_on.end());
  return plan;
}

Result<StoredWaitCheck> check_stored_wait(const StoredJob& job, int64_t now_ms, StoredChannels& channels) {
  Result<WaitRequest> request = parse_wait_request(job.wait);
  if (!request) return std::move(request).take_error();
  const Conditions conditions = conditions_of(std::move(*request));
  Result<std::optional<double>> bound = timer_bound(conditions);
  if (!bound) return std::move(bound).take_error();
  const bool timer_due = job.due_ms == 0 || now_ms >= job.due_ms;
  StoredWaitCheck check;
  if (!job.taken.empty()) {  // an all-of wait's values, held until its timer is due
    if (!timer_due) return check;
    Result<Json> held = parse_json(job.taken);
    if (!held) return std::move(held).take_error();
    check.ended = std::move(*held);
    return check;
  }
  Result<std::vector<Share>> plan = plan_take(conditions, channels);
  if (!plan) return std::move(plan).take_error();
  if (plan->empty()) {
    const bool has_channels = std::any_of(conditions.list.begin(), conditions.list.end(),
                                          [](const WaitCondition& c) { return c.index() == 0; });
    if (job.due_ms != 0 && timer_due && !(conditions.kind == WaitKind::kAllOf && has_channels)) {
      check.ended = wait_event_value(WaitEvent{TimerEvent{**bound}});
    }
    return check;
  }
  ChannelEvent event;
  if (plan->size() == 1) {
    event.channel = *plan->front().channel;
    Result<Json> value = take_share(plan->front(), channels, check.took);
    if (!value) return std::move(value).take_error();
    event.value = std::move(*value);
  } else {
    event.channel = conditions.kind == WaitKind::kAllOf ? "__all_of__" : "__any_of__";
    event.value = Json::array();
    for (const Share& share : *plan) {
      Result<Json> value = take_share(share, channels, check.took);
      if (!value) return std::move(value).take_error();
      event.value.push_back(Json{{"channel", *share.channel}, {"value", std::move(*value)}});
    }
  }
  Json value = wait_event_value(WaitEvent{std::move(event)});
  if (conditions.kind == WaitKind::kAllOf && !timer_due) {
    check.taken = std::move(value);
  } else {
    check.ended = std::move(value);
  }
  return check;
}

}  // namespace flowloom
