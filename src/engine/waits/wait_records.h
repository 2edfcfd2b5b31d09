// Wait records: what a wait waits for, and what ended it.
//
// Plain values that own their text and lists; copied freely. Parsing from
// JSON (object and array forms) and validation live in wait_records.cc.
#ifndef FLOWLOOM_ENGINE_WAITS_WAIT_RECORDS_H_
#define FLOWLOOM_ENGINE_WAITS_WAIT_RECORDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/base/result.h"
#include "engine/json/json.h"
#include "engine/waits/taken_values.h"

namespace flowloom {

struct ChannelCondition {
  std::string channel;
  uint64_t min = 0;
  uint64_t max = 0;  // 0: take exactly `min` values.
  bool operator==(const ChannelCondition&) const = default;
};

struct TimerCondition {
  double seconds = 0;
  bool operator==(const TimerCondition&) const = default;
};

// Variants in declaration order: Channel, Timer.
using WaitCondition = std::variant<ChannelCondition, TimerCondition>;

struct AllOfCondition {
  std::vector<WaitCondition> conditions;
};

struct AnyOfCondition {
  std::vector<WaitCondition> conditions;
};

// Variants in declaration order: Condition, AnyOf, AllOf.
using WaitRequest = std::variant<WaitCondition, AnyOfCondition, AllOfCondition>;

// Which conditions a request may hold: channels and timers, and with
// signals also {"kind": "signal", "name": ...} (signal_channels.h), which
// decodes to a channel condition of the signal's own.
enum class WaitDialect { kBasic, kWithSignals };

// Parsing from a whole text. Errors are the decoder's description followed by
// " at line <line> column <column>".
Result<WaitCondition> parse_wait_condition(std::string_view text);
Result<AllOfCondition> parse_all_of_condition(std::string_view text);
Result<AnyOfCondition> parse_any_of_condition(std::string_view text);
Result<WaitRequest> parse_wait_request(std::string_view text, WaitDialect dialect = WaitDialect::kBasic);

// Decoding one value inside a larger document (e.g. an envelope member).
Result<WaitRequest> decode_wait_request(const SourceDocument& doc, const SourceValue& value,
                                        WaitDialect dialect = WaitDialect::kBasic);

// Shortest and longest timer seconds of a valid list (absent without timers).
struct TimerBounds {
  std::optional<double> shortest;
  std::optional<double> longest;
};

// Checks conditions in order; the first failing one gives the message.
Result<TimerBounds> validate_conditions(const std::vector<WaitCondition>& conditions);

// The request in its object form: {"kind":"condition","condition":{...}},
// {"kind":"any_of","any_of":{"conditions":[...]}} or the same for all_of,
// each condition {"kind":"channel","channel":..,"min":..,"max":..} or
// {"kind":"timer","seconds":..}.
Json wait_request_value(const WaitRequest& request);

// Debug rendering for log lines: `Channel { channel: "jobs", min: 2, max: 0 }`
// or `Timer { seconds: 2.5 }`.
std::string debug_string(const WaitCondition& condition);

// The result of a successful wait. `taken` holds the values until they are
// delivered; dropping an undelivered event gives them back to their channels.
struct ChannelEvent {
  std::string channel;  // or "__all_of__" / "__any_of__"
  Json value;
  TakenValues taken;
};
struct TimerEvent {
  double seconds = 0;
};
using WaitEvent = std::variant<ChannelEvent, TimerEvent>;

// Text form: compact, `condition` first ({"condition":"channel","channel":..,
// "value":..} or {"condition":"timer","seconds":2.0}).
std::string wait_event_text(const WaitEvent& event);

// Value form: a JSON object (members in key order), for resume arguments.
Json wait_event_value(const WaitEvent& event);

// Marks the event's channel values as delivered to their receiver, once its
// form for the receiver is made: they will not go back to their channels.
void mark_delivered(WaitEvent& event);

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_WAITS_WAIT_RECORDS_H_
