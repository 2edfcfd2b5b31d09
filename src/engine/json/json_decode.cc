// Typed decoding over positioned source trees: the shared vocabulary of the
// record decoders (type errors, duplicate and missing fields).
#include <map>
#include <string>

#include "engine/json/json.h"

namespace flowloom {
namespace {

// Turns the kAfterValue sentinel into the value's own end offset; any other at is used unchanged,
// so callers can point an error elsewhere, such as at a closing brace.
std::size_t position(const SourceValue& value, std::size_t at) {
  return at == SourceDocument::kAfterValue ? value.end : at;
}

}  // namespace

Json SourceValue::to_json() const {
  switch (kind) {
    case Kind::kNull: return nullptr;
    case Kind::kBool: return boolean;
    case Kind::kUnsigned: return unsigned_value;
    case Kind::kSigned: return signed_value;
    case Kind::kDouble: return double_value;
    case Kind::kString: return string;
    case Kind::kArray: {
      Json out = Json::array();
      auto& items_out = out.get_ref<Json::array_t&>();
      items_out.reserve(items.size());
      for (const SourceValue& item : items) items_out.push_back(item.to_json());
      return out;
    }
    case Kind::kObject: {
      Json out = Json::object();
      auto& members_out = out.get_ref<Json::object_t&>();
      // Assignment through the map's operator[] lets a later member overwrite an earlier one with
      // the same key.
      for (const SourceMember& m : members) members_out[m.key] = m.value.to_json();
      return out;
    }
  }
  // Only reached for a kind outside the enumerators.
  return nullptr;
}

std::string SourceValue::unexpected() const {
  std::string out;
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::kUnsigned: return "integer `" + std::to_string(unsigned_value) + "`";
    case Kind::kSigned: return "integer `" + std::to_string(signed_value) + "`";
    case Kind::kDouble:
      out = "floating point `";
      // Doubles are shown in the writer's number form, so 1.5 reads floating point `1.5`.
      write_json_double(out, double_value);
      return out + "`";
    case Kind::kString:
      out = "string ";
      // The string is shown quoted and escaped as a JSON literal, e.g. string "s".
      write_json_string(out, string);
      return out;
    case Kind::kArray: return "sequence";
    case Kind::kObject: return "map";
  }
  return "value";
}

Error SourceDocument::invalid_type(const SourceValue& value, std::string_view expected, std::size_t at) const {
  return error_at("invalid type: " + value.unexpected() + ", expected " + std::string(expected),
                  position(value, at));
}

Error SourceDocument::invalid_value(const SourceValue& value, std::string_view expected, std::size_t at) const {
  return error_at("invalid value: " + value.unexpected() + ", expected " + std::string(expected),
                  position(value, at));
}

// The loop runs past the first match so that a second occurrence is caught. The error is placed at
// that second value, and an absent member returns nullptr as success.
Result<const SourceValue*> find_unique_member(const SourceDocument& doc, const SourceValue& object,
                                              std::string_view name, std::size_t at) {
  const SourceValue* found = nullptr;
  for (const SourceMember& m : object.members) {
    if (m.key != name) continue;
    if (found != nullptr) {
      return doc.error_at("duplicate field `" + std::string(name) + "`", position(m.value, at));
    }
    found = &m.value;
  }
  return found;
}

// A linear scan over the keys read so far. seen_ holds views into member keys, so the document
// must outlive this object.
Status SeenFields::first_time(const SourceDocument& doc, const SourceMember& member, std::size_t at) {
  for (std::string_view name : seen_) {
    if (name == member.key) return doc.error_at("duplicate field `" + member.key + "`", position(member.value, at));
  }
  seen_.push_back(member.key);
  return Status::success();
}

Result<uint64_t> decode_u64(const SourceDocument& doc, const SourceValue& value, std::size_t at) {
  switch (value.kind) {
    case SourceValue::Kind::kUnsigned: return value.unsigned_value;
    case SourceValue::Kind::kSigned:
      // A negative integer has the right type but an out-of-range value, hence invalid value
      // rather than invalid type; e.g. -1 gives "invalid value: integer `-1`, expected u64".
      if (value.signed_value >= 0) return static_cast<uint64_t>(value.signed_value);
      return doc.invalid_value(value, "u64", at);
    default: return doc.invalid_type(value, "u64", at);
  }
}

Result<double> decode_f64(const SourceDocument& doc, const SourceValue& value, std::size_t at) {
  switch (value.kind) {
    // Integers above 2^53 round to the nearest double.
    case SourceValue::Kind::kUnsigned: return static_cast<double>(value.unsigned_value);
    case SourceValue::Kind::kSigned: return static_cast<double>(value.signed_value);
    case SourceValue::Kind::kDouble: return value.double_value;
    default: return doc.invalid_type(value, "f64", at);
  }
}

Result<std::string> decode_string(const SourceDocument& doc, const SourceValue& value, std::size_t at) {
  if (value.kind != SourceValue::Kind::kString) return doc.invalid_type(value, "a string", at);
  return value.string;
}

Result<std::vector<std::pair<std::string, std::string>>> decode_string_map(const SourceDocument& doc,
                                                                           const SourceValue& value) {
  if (value.kind != SourceValue::Kind::kObject) return doc.invalid_type(value, "a map");
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(value.members.size());
  // index maps each key to its slot in out, so a repeated key updates the first slot in place;
  // e.g. {"a":"1","b":"2","a":"3"} yields [(a,3),(b,2)].
  std::map<std::string_view, std::size_t> index;
  for (const SourceMember& m : value.members) {
    // One non-string member fails the whole map, with the error placed just past that member's
    // value.
    if (m.value.kind != SourceValue::Kind::kString) return doc.invalid_type(m.value, "a string");
    auto [it, inserted] = index.emplace(m.key, out.size());
    if (inserted) {
      out.emplace_back(m.key, m.value.string);
    } else {
      out[it->second].second = m.value.string;
    }
  }
  return out;
}

}  // namespace flowloom
