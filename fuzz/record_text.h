// Writes decoded records back as the JSON texts they were decoded from, for
// the fuzz targets' round trips: each function's output decodes, when the
// decoders are right, to a record equal to its input.
#ifndef FLOWLOOM_FUZZ_RECORD_TEXT_H_
#define FLOWLOOM_FUZZ_RECORD_TEXT_H_

#include <string>
#include <variant>

#include "engine/json/json.h"
#include "engine/waits/wait_records.h"

namespace flowloom::fuzzing {

inline Json condition_value(const WaitCondition& condition) {
  if (const auto* channel = std::get_if<ChannelCondition>(&condition)) {
    return Json{{"kind", "channel"}, {"channel", channel->channel}, {"min", channel->min}, {"max", channel->max}};
  }
  return Json{{"kind", "timer"}, {"seconds", std::get<TimerCondition>(condition).seconds}};
}

inline Json conditions_value(const std::vector<WaitCondition>& conditions) {
  Json list = Json::array();
  for (const WaitCondition& condition : conditions) list.push_back(condition_value(condition));
  return Json{{"conditions", std::move(list)}};
}

inline Json request_value(const WaitRequest& request) {
  if (const auto* condition = std::get_if<WaitCondition>(&request)) {
    return Json{{"kind", "condition"}, {"condition", condition_value(*condition)}};
  }
  if (const auto* any_of = std::get_if<AnyOfCondition>(&request)) {
    return Json{{"kind", "any_of"}, {"any_of", conditions_value(any_of->conditions)}};
  }
  return Json{{"kind", "all_of"}, {"all_of", conditions_value(std::get<AllOfCondition>(request).conditions)}};
}

inline bool same_conditions(const std::vector<WaitCondition>& a, const std::vector<WaitCondition>& b) { return a == b; }

inline bool same_request(const WaitRequest& a, const WaitRequest& b) {
  if (a.index() != b.index()) return false;
  if (const auto* condition = std::get_if<WaitCondition>(&a)) return *condition == std::get<WaitCondition>(b);
  if (const auto* any_of = std::get_if<AnyOfCondition>(&a)) {
    return any_of->conditions == std::get<AnyOfCondition>(b).conditions;
  }
  return std::get<AllOfCondition>(a).conditions == std::get<AllOfCondition>(b).conditions;
}

// A decoding failure's message: the decoder's description (which may quote
// the input, line breaks included), then " at line <line> column <column>".
inline bool is_positioned_message(const std::string& message) {
  const std::size_t at = message.rfind(" at line ");
  if (at == std::string::npos || at == 0) return false;
  const std::size_t column = message.find(" column ", at);
  return column != std::string::npos && column + 8 < message.size();
}

}  // namespace flowloom::fuzzing

#endif  // FLOWLOOM_FUZZ_RECORD_TEXT_H_
