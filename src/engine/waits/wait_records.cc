// Wait records: decoding from JSON (object and array forms), validation,
// debug rendering and the two forms of wait events.
//
// Tagged records (WaitCondition, WaitRequest) are decoded as a whole, so every
// error inside one is placed at its end; untagged structs report at the value.
#include "engine/waits/wait_records.h"

#include <cmath>

#include "engine/waits/signal_channels.h"

namespace flowloom {
namespace {

using Kind = SourceValue::Kind;
// Position sentinel meaning the end of whatever value is being decoded; pos() resolves it.
constexpr std::size_t kAfter = SourceDocument::kAfterValue;

// Resolves the sentinel to the value's own end and keeps any concrete position, which is how all
// of a request's errors land at the request's end.
std::size_t pos(const SourceValue& v, std::size_t at) { return at == kAfter ? v.end : at; }

Error invalid_length(const SourceDocument& doc, std::size_t n, std::string_view expected, std::size_t at) {
  return doc.error_at("invalid length " + std::to_string(n) + ", expected " + std::string(expected), at);
}

// Reads the tag of a tagged record: the `kind` member, or the first element.
Result<std::string> read_tag(const SourceDocument& doc, const SourceValue& v, std::size_t at,
                             std::string_view record) {
  // Object form: the tag is the member `kind`; array form: its first element, so the fields of an
  // array record start at index 1. Any other kind of value, or a tag that is not a string, is a
  // type error.
  const SourceValue* tag = nullptr;
  if (v.kind == Kind::kObject) {
    auto found = find_unique_member(doc, v, "kind", at);
    if (!found) return std::move(found).take_error();
    if (*found == nullptr) return doc.error_at("missing field `kind`", at);
    tag = *found;
  } else if (v.kind == Kind::kArray) {
    // An empty array has no tag to read and is reported as length 0 against the expected record.
    if (v.items.empty()) return invalid_length(doc, 0, "internally tagged enum " + std::string(record), at);
    tag = &v.items.front();
  } else {
    return doc.invalid_type(v, "internally tagged enum " + std::string(record), at);
  }
  if (tag->kind != Kind::kString) return doc.invalid_type(*tag, "variant identifier", at);
  return tag->string;
}

Error unknown_variant(const SourceDocument& doc, const std::string& tag, std::string_view expected, std::size_t at) {
  return doc.error_at("unknown variant `" + tag + "`, expected one of " + std::string(expected), at);
}

Error missing_field(const SourceDocument& doc, std::string_view name, std::size_t at) {
  return doc.error_at("missing field `" + std::string(name) + "`", at);
}

Result<WaitCondition> decode_channel_object(const SourceDocument& doc, const SourceValue& v, std::size_t at) {
  ChannelCondition c;
  bool has_channel = false, has_min = false;
  // A key met twice is an error from SeenFields; keys other than the three, `kind` included, are
  // skipped.
  SeenFields seen;
  for (const SourceMember& m : v.members) {
    if (m.key != "channel" && m.key != "min" && m.key != "max") continue;
    if (Status fresh = seen.first_time(doc, m, at); !fresh) return std::move(fresh).take_error();
    if (m.key == "channel") {
      auto s = decode_string(doc, m.value, at);
      if (!s) return std::move(s).take_error();
      c.channel = std::move(*s);
      has_channel = true;
    } else {
      auto n = decode_u64(doc, m.value, at);
      if (!n) return std::move(n).take_error();
      (m.key == "min" ? c.min : c.max) = *n;
      if (m.key == "min") has_min = true;
    }
  }
  // Channel is checked first, so a record missing both fields reports `channel`.
  if (!has_channel) return missing_field(doc, "channel", at);
  if (!has_min) return missing_field(doc, "min", at);
  return WaitCondition{std::move(c)};
}

Result<WaitCondition> decode_timer_object(const SourceDocument& doc, const SourceValue& v, std::size_t at) {
  // Only `seconds` is looked up; other members of the object are not checked.
  auto seconds = find_unique_member(doc, v, "seconds", at);
  if (!seconds) return std::move(seconds).take_error();
  if (*seconds == nullptr) return missing_field(doc, "seconds", at);
  auto d = decode_f64(doc, **seconds, at);
  if (!d) return std::move(d).take_error();
  return WaitCondition{TimerCondition{*d}};
}

Result<WaitCondition> decode_channel_array(const SourceDocument& doc, const SourceValue& v, std::size_t at) {
  const std::size_t n = v.items.size();
  constexpr std::string_view kExpected = "struct variant WaitCondition::Channel with 3 elements";
  // The counts include the tag. Example: ["channel","a"] has n = 2 and fails as too short;
  // ["channel","a",1,0,9] has n = 5 and reports length 4 against 3 elements.
  if (n < 3) return invalid_length(doc, n, kExpected, at);
  if (n > 4) return invalid_length(doc, n - 1, "3 elements in sequence", at);
  auto channel = decode_string(doc, v.items[1], at);
  if (!channel) return std::move(channel).take_error();
  auto min = decode_u64(doc, v.items[2], at);
  if (!min) return std::move(min).take_error();
  uint64_t max = 0;
  // A fourth element is the max; without it max is 0, which validate_conditions accepts whatever
  // min is.
  if (n == 4) {
    auto m = decode_u64(doc, v.items[3], at);
    if (!m) return std::move(m).take_error();
    max = *m;
  }
  return WaitCondition{ChannelCondition{std::move(*channel), *min, max}};
}

Result<WaitCondition> decode_timer_array(const SourceDocument& doc, const SourceValue& v, std::size_t at) {
  const std::size_t n = v.items.size();
  // Exactly two elements: the tag and the seconds.
  if (n < 2) return invalid_length(doc, n, "struct variant WaitCondition::Timer with 1 element", at);
  if (n > 2) return invalid_length(doc, n - 1, "1 element in sequence", at);
  auto d = decode_f64(doc, v.items[1], at);
  if (!d) return std::move(d).take_error();
  return WaitCondition{TimerCondition{*d}};
}

// {"kind": "signal", "name": ...} or ["signal", name]: one value of the
// signal `name` of the waiting node's run.
Result<WaitCondition> decode_signal(const SourceDocument& doc, const SourceValue& v, std::size_t at) {
  const SourceValue* name = nullptr;
  if (v.kind == Kind::kObject) {
    auto found = find_unique_member(doc, v, "name", at);
    if (!found) return std::move(found).take_error();
    if (*found == nullptr) return missing_field(doc, "name", at);
    name = *found;
  } else {
    // read_tag already rejected kinds other than object and array, so this branch is the array
    // form, which must be exactly ["signal", name].
    if (v.items.size() != 2) return invalid_length(doc, v.items.size(), "struct variant WaitCondition::Signal with 1 element", at);
    name = &v.items[1];
  }
  auto text = decode_string(doc, *name, at);
  if (!text) return std::move(text).take_error();
  // A signal becomes a channel condition on the name's unbound signal channel, with min 1 and max
  // 0.
  return WaitCondition{ChannelCondition{unbound_signal_channel(*text), 1, 0}};
}

Result<WaitCondition> decode_condition(const SourceDocument& doc, const SourceValue& v, std::size_t at,
                                       WaitDialect dialect) {
  // From a root call `at` is the sentinel and becomes this value's end; from inside a request it
  // stays at the request's end.
  at = pos(v, at);
  auto tag = read_tag(doc, v, at, "WaitCondition");
  if (!tag) return std::move(tag).take_error();
  const bool object = v.kind == Kind::kObject;
  if (*tag == "channel") return object ? decode_channel_object(doc, v, at) : decode_channel_array(doc, v, at);
  if (*tag == "timer") return object ? decode_timer_object(doc, v, at) : decode_timer_array(doc, v, at);
  // Signals decode only in the kWithSignals dialect; the basic dialect names just two variants in
  // its error.
  if (dialect == WaitDialect::kWithSignals) {
    if (*tag == "signal") return decode_signal(doc, v, at);
    return unknown_variant(doc, *tag, "`channel`, `timer`, `signal`", at);
  }
  return unknown_variant(doc, *tag, "`channel`, `timer`", at);
}

// The untagged {"conditions": [...]} record, or its one-element array form.
Result<std::vector<WaitCondition>> decode_condition_list_record(const SourceDocument& doc, const SourceValue& v,
                                                                std::size_t at, std::string_view record,
                                                                WaitDialect dialect = WaitDialect::kBasic) {
  const SourceValue* list = nullptr;
  if (v.kind == Kind::kObject) {
    auto found = find_unique_member(doc, v, "conditions", at);
    if (!found) return std::move(found).take_error();
    // A missing `conditions`, or a wrong array length, is reported at pos(v, at): the record's own
    // end at the root, the request's end inside a request.
    if (*found == nullptr) return missing_field(doc, "conditions", pos(v, at));
    list = *found;
  } else if (v.kind == Kind::kArray) {
    if (v.items.empty()) return invalid_length(doc, 0, "struct " + std::string(record) + " with 1 element", pos(v, at));
    // The array form holds the list as its single element, so [[...]] is accepted and [[...], x]
    // is not.
    if (v.items.size() > 1) return invalid_length(doc, v.items.size(), "1 element in sequence", pos(v, at));
    list = &v.items.front();
  } else {
    return doc.invalid_type(v, "struct " + std::string(record), at);
  }
  // Every item is decoded with the same position, so under parse_any_of_condition an item's error
  // lands at that item's end, and under a request at the request's end.
  if (list->kind != Kind::kArray) return doc.invalid_type(*list, "a sequence", at);
  std::vector<WaitCondition> out;
  out.reserve(list->items.size());
  for (const SourceValue& item : list->items) {
    auto c = decode_condition(doc, item, at, dialect);
    if (!c) return std::move(c).take_error();
    out.push_back(std::move(*c));
  }
  return out;
}

// Decodes the single field of a request variant.
Result<WaitRequest> decode_request_field(const SourceDocument& doc, const std::string& tag, const SourceValue& field,
                                         std::size_t at, WaitDialect dialect) {
  // The tag was already restricted to the three variants, so anything other than `condition` and
  // `any_of` here is `all_of`.
  if (tag == "condition") {
    auto c = decode_condition(doc, field, at, dialect);
    if (!c) return std::move(c).take_error();
    return WaitRequest{std::move(*c)};
  }
  auto list = decode_condition_list_record(doc, field, at, tag == "any_of" ? "AnyOfCondition" : "AllOfCondition",
                                           dialect);
  if (!list) return std::move(list).take_error();
  if (tag == "any_of") return WaitRequest{AnyOfCondition{std::move(*list)}};
  return WaitRequest{AllOfCondition{std::move(*list)}};
}

// A text that does not parse returns the parser's error; otherwise the given decoder gets the root
// value.
template <class T>
Result<T> parse_whole(std::string_view text, Result<T> (*decode)(const SourceDocument&, const SourceValue&)) {
  auto doc = parse_source(text);
  if (!doc) return std::move(doc).take_error();
  return decode(*doc, doc->root());
}

// The single-record parsers use the basic dialect, so `signal` is an unknown variant here.
Result<WaitCondition> decode_condition_root(const SourceDocument& doc, const SourceValue& v) {
  return decode_condition(doc, v, kAfter, WaitDialect::kBasic);
}
Result<AllOfCondition> decode_all_of_root(const SourceDocument& doc, const SourceValue& v) {
  auto list = decode_condition_list_record(doc, v, kAfter, "AllOfCondition");
  if (!list) return std::move(list).take_error();
  return AllOfCondition{std::move(*list)};
}
Result<AnyOfCondition> decode_any_of_root(const SourceDocument& doc, const SourceValue& v) {
  auto list = decode_condition_list_record(doc, v, kAfter, "AnyOfCondition");
  if (!list) return std::move(list).take_error();
  return AnyOfCondition{std::move(*list)};
}

}  // namespace

Result<WaitRequest> decode_wait_request(const SourceDocument& doc, const SourceValue& v, WaitDialect dialect) {
  // Every error in a request is placed at the request's end, whichever nested value caused it.
  const std::size_t at = v.end;
  auto tag = read_tag(doc, v, at, "WaitRequest");
  if (!tag) return std::move(tag).take_error();
  // The tag is checked before the array length, so an unknown tag is reported ahead of a malformed
  // shape.
  if (*tag != "condition" && *tag != "any_of" && *tag != "all_of") {
    return unknown_variant(doc, *tag, "`condition`, `any_of`, `all_of`", at);
  }
  if (v.kind == Kind::kArray) {
    const std::size_t n = v.items.size();
    if (n < 2) {
      const char* variant = *tag == "condition" ? "Condition" : *tag == "any_of" ? "AnyOf" : "AllOf";
      return invalid_length(doc, n, std::string("struct variant WaitRequest::") + variant + " with 1 element", at);
    }
    // Example: ["any_of", {...}, 5] has n = 3 and reports length 2 against 1 element.
    if (n > 2) return invalid_length(doc, n - 1, "1 element in sequence", at);
    return decode_request_field(doc, *tag, v.items[1], at, dialect);
  }
  // In the object form the field is the member named after the tag, the shape wait_request_value
  // writes: {"kind":"any_of","any_of":{"conditions":[...]}}.
  auto field = find_unique_member(doc, v, *tag, at);
  if (!field) return std::move(field).take_error();
  if (*field == nullptr) return missing_field(doc, *tag, at);
  return decode_request_field(doc, *tag, **field, at, dialect);
}

Result<WaitCondition> parse_wait_condition(std::string_view text) { return parse_whole(text, decode_condition_root); }
Result<AllOfCondition> parse_all_of_condition(std::string_view text) { return parse_whole(text, decode_all_of_root); }
Result<AnyOfCondition> parse_any_of_condition(std::string_view text) { return parse_whole(text, decode_any_of_root); }
// Unlike the three parsers above, this one takes the dialect, so only requests can carry signal
// conditions.
Result<WaitRequest> parse_wait_request(std::string_view text, WaitDialect dialect) {
  auto doc = parse_source(text);
  if (!doc) return std::move(doc).take_error();
  return decode_wait_request(*doc, doc->root(), dialect);
}

// Stops at the first failing condition in list order. Example: timers 0.2 and 0.05 give shortest
// 0.05 and longest 0.2; a list without timers leaves both bounds empty.
Result<TimerBounds> validate_conditions(const std::vector<WaitCondition>& conditions) {
  TimerBounds bounds;
  for (const WaitCondition& condition : conditions) {
    if (const auto* c = std::get_if<ChannelCondition>(&condition)) {
      if (c->min == 0) return Error{"channel condition min must be >= 1"};
      if (c->max != 0 && c->max < c->min) return Error{"channel condition max must be 0 or >= min"};
      continue;
    }
    const double seconds = std::get<TimerCondition>(condition).seconds;
    // Written negated so a NaN, which compares false with everything, is rejected along with zero
    // and negatives.
    if (!(seconds > 0)) return Error{"timer condition must be > 0"};
    if (!bounds.shortest || seconds < *bounds.shortest) bounds.shortest = seconds;
    if (!bounds.longest || seconds > *bounds.longest) bounds.longest = seconds;
  }
  return bounds;
}

// Example: channel a with min 1 and max 0 renders as Channel { channel: "a", min: 1, max: 0 },
// with the name JSON-quoted.
std::string debug_string(const WaitCondition& condition) {
  std::string out;
  if (const auto* c = std::get_if<ChannelCondition>(&condition)) {
    out = "Channel { channel: ";
    write_json_string(out, c->channel);
    out += ", min: " + std::to_string(c->min) + ", max: " + std::to_string(c->max) + " }";
    return out;
  }
  out = "Timer { seconds: ";
  write_json_double(out, std::get<TimerCondition>(condition).seconds);
  return out + " }";
}

// Writes the same fields as wait_event_value() as compact text, e.g.
// {"condition":"timer","seconds":0.05}.
std::string wait_event_text(const WaitEvent& event) {
  std::string out;
  out.reserve(64);
  if (const auto* c = std::get_if<ChannelEvent>(&event)) {
    out += "{\"condition\":\"channel\",\"channel\":";
    write_json_string(out, c->channel);
    out += ",\"value\":";
    write_json(out, c->value);
    out += '}';
    return out;
  }
  out += "{\"condition\":\"timer\",\"seconds\":";
  write_json_double(out, std::get<TimerEvent>(event).seconds);
  out += '}';
  return out;
}

namespace {

// Writes the object form decode_condition reads back, with `kind` as the tag and max always
// present.
Json wait_condition_value(const WaitCondition& condition) {
  if (const auto* c = std::get_if<ChannelCondition>(&condition)) {
    return Json{{"kind", "channel"}, {"channel", c->channel}, {"min", c->min}, {"max", c->max}};
  }
  return Json{{"kind", "timer"}, {"seconds", std::get<TimerCondition>(condition).seconds}};
}

// The untagged {"conditions": [...]} record that decode_condition_list_record reads in its object
// form.
Json condition_list_value(const std::vector<WaitCondition>& conditions) {
  Json list = Json::array();
  for (const WaitCondition& condition : conditions) list.push_back(wait_condition_value(condition));
  return Json{{"conditions", std::move(list)}};
}

}  // namespace

// Each request becomes a `kind` tag plus a member named after it, the object form
// decode_wait_request expects.
Json wait_request_value(const WaitRequest& request) {
  if (const auto* single = std::get_if<WaitCondition>(&request)) {
    return Json{{"kind", "condition"}, {"condition", wait_condition_value(*single)}};
  }
  if (const auto* any = std::get_if<AnyOfCondition>(&request)) {
    return Json{{"kind", "any_of"}, {"any_of", condition_list_value(any->conditions)}};
  }
  return Json{{"kind", "all_of"}, {"all_of", condition_list_value(std::get<AllOfCondition>(request).conditions)}};
}

Json wait_event_value(const WaitEvent& event) {
  if (const auto* c = std::get_if<ChannelEvent>(&event)) {
    return Json{{"condition", "channel"}, {"channel", c->channel}, {"value", c->value}};
  }
  return Json{{"condition", "timer"}, {"seconds", std::get<TimerEvent>(event).seconds}};
}

// Timer events carry nothing to give back; a channel event's taken values are marked delivered, so
// destroying the event no longer puts them back on their channels. Call it only once the event has
// reached its receiver.
void mark_delivered(WaitEvent& event) {
  if (auto* c = std::get_if<ChannelEvent>(&event)) c->taken.delivered();
}

}  // namespace flowloom
