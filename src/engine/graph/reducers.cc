/*
 * Combines a node's update to a field with the field's current JSON text under one of six
 * reducers, and applies those reducers across a whole prepared update. reduce_field parses both
 * texts, checks each against the type its reducer needs, combines them and writes the result back
 * as text; apply_reducers feeds each reduced text into the next update of the same field.
 */
#include "engine/graph/reducers.h"

#include <cmath>
#include <limits>

#include "engine/json/json.h"

namespace flowloom {
namespace {

const char* reducer_name(Reducer reducer) {
  switch (reducer) {
    case Reducer::kAppend: return "append";
    case Reducer::kExtend: return "extend";
    case Reducer::kMerge: return "merge";
    case Reducer::kAdd: return "add";
    case Reducer::kMax: return "max";
    case Reducer::kMin: return "min";
  }
  return "?";
}

// What the reducer needs each value to be, for the mismatch message.
const char* expected_type(Reducer reducer, bool of_update) {
  // Only append accepts any update, so only its answer depends on of_update; the three numeric
  // reducers share the default.
  switch (reducer) {
    case Reducer::kAppend: return of_update ? "any value" : "an array";
    case Reducer::kExtend: return "an array";
    case Reducer::kMerge: return "an object";
    default: return "a number";
  }
}

Error mismatch(Reducer reducer, std::string_view field, std::string_view node, bool of_update) {
  return Error{"reducer `" + std::string(reducer_name(reducer)) + "` of field `" + std::string(field) +
               "` needs " + expected_type(reducer, of_update) + " as its " +
               (of_update ? "update" : "current value") + ", and node `" + std::string(node) +
               (of_update ? "` sent something else" : "` updated a field that holds something else")};
}

// a + b, as an integer while both are integers and the sum fits.
Json add_numbers(const Json& a, const Json& b) {
  // Integers are widened to 128 bits, where any two int64 or uint64 values sum exactly; 2^64-1
  // plus 1 fits neither type and falls through to the double sum 1.8446744073709552e19.
  if (a.is_number_integer() && b.is_number_integer()) {
    const auto to_i128 = [](const Json& v) -> __int128 {
      return v.is_number_unsigned() ? static_cast<__int128>(v.get<uint64_t>()) : v.get<int64_t>();
    };
    const __int128 sum = to_i128(a) + to_i128(b);
    if (sum >= 0 && sum <= static_cast<__int128>(std::numeric_limits<uint64_t>::max())) {
      return static_cast<uint64_t>(sum);
    }
    if (sum < 0 && sum >= std::numeric_limits<int64_t>::min()) return static_cast<int64_t>(sum);
  }
  return a.get<double>() + b.get<double>();
}

bool less_than(const Json& a, const Json& b) {
  // As doubles, 9007199254740993 and 9007199254740992 would compare equal, since the first has no
  // exact double.
  if (a.is_number_integer() && b.is_number_integer()) return a < b;  // exact for integers
  return a.get<double>() < b.get<double>();
}

}  // namespace

Result<std::string> reduce_field(Reducer reducer, std::string_view field, std::string_view node,
                                 const std::string* current, std::string_view update) {
  auto value = parse_json(update);
  if (!value) return Error{"update of field `" + std::string(field) + "` by node `" + std::string(node) +
                           "` is not JSON: " + value.error()};
  Json result;
  if (current != nullptr) {
    auto parsed = parse_json(*current);
    if (!parsed) return Error{"field `" + std::string(field) + "` is not JSON: " + parsed.error()};
    result = std::move(parsed).value();
  }
  // The absent case is decided before the switch so that each reducer can start from its empty
  // value: [] for append and extend, {} for merge.
  const bool absent = current == nullptr;
  switch (reducer) {
    case Reducer::kAppend:
      if (absent) result = Json::array();
      if (!result.is_array()) return mismatch(reducer, field, node, false);
      result.push_back(std::move(*value));
      break;
    case Reducer::kExtend:
      // Extend and merge check the update before the current value, so a wrong update is reported
      // even when the field also holds the wrong type.
      if (!value->is_array()) return mismatch(reducer, field, node, true);
      if (absent) result = Json::array();
      if (!result.is_array()) return mismatch(reducer, field, node, false);
      for (Json& item : *value) result.push_back(std::move(item));
      break;
    case Reducer::kMerge:
      if (!value->is_object()) return mismatch(reducer, field, node, true);
      if (absent) result = Json::object();
      if (!result.is_object()) return mismatch(reducer, field, node, false);
      // Shallow: a member present in both is replaced whole, so {"b":{"x":1}} merged with
      // {"b":{"y":2}} gives {"b":{"y":2}}.
      for (auto& [key, member] : value->items()) result[key] = std::move(member);
      break;
    case Reducer::kAdd:
    case Reducer::kMax:
    case Reducer::kMin:
      if (!value->is_number()) return mismatch(reducer, field, node, true);
      if (absent) {
        result = std::move(*value);
        break;
      }
      if (!result.is_number()) return mismatch(reducer, field, node, false);
      if (reducer == Reducer::kAdd) {
        result = add_numbers(result, *value);
        // Only a double result can be non-finite: 1e308 + 1e308 becomes infinity and is refused
        // rather than stored.
        if (result.is_number_float() && !std::isfinite(result.get<double>())) {
          return Error{"reducer `add` of field `" + std::string(field) + "` overflowed with the update of node `" +
                       std::string(node) + "`"};
        }
      } else if (reducer == Reducer::kMax ? less_than(result, *value) : less_than(*value, result)) {
        // Max takes the update only when it is strictly larger, min only when strictly smaller; a
        // tie keeps the current value.
        result = std::move(*value);
      }
      break;
  }
  return to_json_text(result);
}

Status apply_reducers(const std::unordered_map<std::string, Reducer>& reducers, const FieldMap& fields,
                      std::string_view node, PreparedUpdate& update) {
  // Texts reduced earlier in this update: a field updated twice reduces twice.
  std::unordered_map<std::string_view, const std::string*> reduced;
  // Entries are rewritten in place; a null value is a removal and, like a field with no reducer,
  // is left untouched.
  for (auto& [name, value] : update) {
    auto reducer = reducers.find(name);
    if (reducer == reducers.end() || value == nullptr) continue;
    const std::string* current = nullptr;
    // A later update of the same field combines with the text its earlier update produced: a
    // stored n = 1 updated by 2 then 3 gives 3, then 6.
    if (auto earlier = reduced.find(name); earlier != reduced.end()) {
      current = earlier->second;
    } else if (auto field = fields.find(name); field != fields.end()) {
      current = &field->second->text();
    }
    auto text = reduce_field(reducer->second, name, node, current, value->text());
    if (!text) return std::move(text).take_error();
    value = std::make_shared<const FieldValue>(name, std::move(*text));
    reduced[name] = &value->text();
  }
  return Status::success();
}

}  // namespace flowloom
