#include "engine/waits/signal_channels.h"

#include <variant>
#include <vector>

namespace flowloom {
namespace {

// Bound: kBound, the run's length, ':', the run, ':', the name. Unbound:
// kUnbound and the name. Both start with a control character no published
// channel name has by accident; the length keeps runs whose ids hold ':'
// apart.
constexpr std::string_view kBound = "\x1f" "signal:";
constexpr std::string_view kUnbound = "\x1f" "signal?";

void bind(WaitCondition& condition, std::string_view run) {
  auto* channel = std::get_if<ChannelCondition>(&condition);
  if (channel == nullptr || !channel->channel.starts_with(kUnbound)) return;
  channel->channel = signal_channel(run, std::string_view(channel->channel).substr(kUnbound.size()));
}

// A condition's value {"kind": "channel", "channel": ..., "min", "max"}
// whose channel is a signal's: {"kind": "signal", "name": ...}.
void present_condition(Json& condition) {
  if (!condition.is_object() || condition.value("kind", "") != "channel") return;
  auto channel = condition.find("channel");
  if (channel == condition.end() || !channel->is_string()) return;
  if (std::optional<std::string> name = signal_name(channel->get_ref<const std::string&>())) {
    condition = Json{{"kind", "signal"}, {"name", std::move(*name)}};
  }
}

// An event's (or an any-of or all-of event's item's) "channel" member whose
// channel is a signal's: `kind_key` then says "signal" and "name" names it,
// or, without a `kind_key`, "signal" names it.
void present_event(Json& event, const char* kind_key) {
  if (!event.is_object()) return;
  auto channel = event.find("channel");
  if (channel == event.end() || !channel->is_string()) return;
  std::optional<std::string> name = signal_name(channel->get_ref<const std::string&>());
  if (!name) return;
  event.erase(channel);
  if (kind_key != nullptr) {
    event[kind_key] = "signal";
    event["name"] = std::move(*name);
  } else {
    event["signal"] = std::move(*name);
  }
}

}  // namespace

std::string unbound_signal_channel(std::string_view name) { return std::string(kUnbound) + std::string(name); }

std::string signal_channel_prefix(std::string_view run) {
  return std::string(kBound) + std::to_string(run.size()) + ":" + std::string(run) + ":";
}

std::string signal_channel(std::string_view run, std::string_view name) {
  return signal_channel_prefix(run) + std::string(name);
}

bool is_signal_channel(std::string_view channel) {
  return channel.starts_with(kBound) || channel.starts_with(kUnbound);
}

std::optional<std::string> signal_name(std::string_view channel) {
  if (channel.starts_with(kUnbound)) return std::string(channel.substr(kUnbound.size()));
  if (!channel.starts_with(kBound)) return std::nullopt;
  std::string_view rest = channel.substr(kBound.size());
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::size_t length = 0;
  for (char digit : rest.substr(0, colon)) {
    if (digit < '0' || digit > '9') return std::nullopt;
    length = length * 10 + static_cast<std::size_t>(digit - '0');
  }
  rest.remove_prefix(colon + 1);
  if (rest.size() < length + 1 || rest[length] != ':') return std::nullopt;
  return std::string(rest.substr(length + 1));
}

void bind_signals(WaitRequest& request, std::string_view run) {
  if (auto* condition = std::get_if<WaitCondition>(&request)) return bind(*condition, run);
  std::vector<WaitCondition>& conditions = std::holds_alternative<AnyOfCondition>(request)
                                               ? std::get<AnyOfCondition>(request).conditions
                                               : std::get<AllOfCondition>(request).conditions;
  for (WaitCondition& condition : conditions) bind(condition, run);
}

Json present_signals(Json value) {
  if (!value.is_object()) return value;
  auto condition = value.find("condition");
  if (condition != value.end() && condition->is_object()) {  // a request {"kind": "condition", ...}
    present_condition(*condition);
    return value;
  }
  if (condition != value.end()) {  // an event {"condition": "channel", "channel": ..., "value": ...}
    auto list = value.find("value");
    const Json& channel = value.contains("channel") ? value["channel"] : Json();
    if (list != value.end() && list->is_array() && (channel == "__all_of__" || channel == "__any_of__")) {
      for (Json& item : *list) present_event(item, nullptr);
    } else {
      present_event(value, "condition");
    }
    return value;
  }
  for (const char* kind : {"any_of", "all_of"}) {  // a request {"kind": "any_of", "any_of": {"conditions": [...]}}
    auto list = value.find(kind);
    if (list == value.end() || !list->is_object()) continue;
    auto conditions = list->find("conditions");
    if (conditions == list->end() || !conditions->is_array()) continue;
    for (Json& item : *conditions) present_condition(item);
  }
  return value;
}

}  // namespace flowloom
