// The engine's JSON module: value type, strict parser, compact writer.
//
// Json is nlohmann::json: objects keep their members in ascending byte order
// of their keys and a repeated key keeps its last value. Parsing is strict:
// the whole text is one value with only space, tab, LF or CR around it; no
// byte-order mark, no NaN/Infinity, no lone surrogate escapes, at most 127
// nested arrays/objects. Every parse error reads
// "<description> at line <line> column <column>" (1-based).
// Thread safety: all functions are pure; any thread.
#ifndef FLOWLOOM_ENGINE_JSON_JSON_H_
#define FLOWLOOM_ENGINE_JSON_JSON_H_

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"

namespace flowloom {

using Json = nlohmann::json;

// Parses a free JSON value.
Result<Json> parse_json(std::string_view text);

// Compact writer: no white space, members in key order, shortest round-trip
// doubles always with a fraction or an exponent (1.0, 0.1, 1e21, 1.5e-7).
void write_json(std::string& out, const Json& value);
std::string to_json_text(const Json& value);

// Writes `text` as a JSON string literal (quotes included): quotation mark
// and backslash get a backslash; 0x08, 0x09, 0x0A, 0x0C, 0x0D become \b \t
// \n \f \r; other bytes below 0x20 become \u00XX (lower-case hex); every
// other byte, non-ASCII included, is copied unchanged.
void write_json_string(std::string& out, std::string_view text);
// Writes a finite double in the writer's number form.
void write_json_double(std::string& out, double value);

// ---------------------------------------------------------------------------
// Positioned source trees, for typed decoders (wait records, envelopes, lock
// tables). Members stay in source order with duplicates kept, and every value
// knows the byte offset just past its last character, so a decoder can report
// "missing field `ok`" at the closing brace or a type error after the value.

struct SourceMember;

struct SourceValue {
  enum class Kind : uint8_t { kNull, kBool, kUnsigned, kSigned, kDouble, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  std::size_t end = 0;  // offset just past the value
  bool boolean = false;
  uint64_t unsigned_value = 0;
  int64_t signed_value = 0;
  double double_value = 0;
  std::string string;
  std::vector<SourceValue> items;      // kArray
  std::vector<SourceMember> members;   // kObject, source order, duplicates kept

  bool is_null() const { return kind == Kind::kNull; }
  // The free value (a repeated key keeps its last value).
  Json to_json() const;
  // Serde-style description of what was found: "floating point `1.5`",
  // "integer `-1`", "string \"x\"", "null", "boolean `true`", "map", "sequence".
  std::string unexpected() const;
};

struct SourceMember {
  std::string key;
  SourceValue value;
};

// A parsed text with its positions. Borrows nothing: it keeps a copy of the
// line starts it needs to turn offsets into line and column.
class SourceDocument {
 public:
  const SourceValue& root() const { return root_; }
  // " at line <line> column <column>" for a byte offset.
  std::string where(std::size_t offset) const;
  // "<description> at line .. column .." at `offset`.
  Error error_at(std::string_view description, std::size_t offset) const;

  // Typed-decoding failures "invalid type: <found>, expected <expected>" and
  // "invalid value: ...", at `at` (default: just past `value`).
  static constexpr std::size_t kAfterValue = static_cast<std::size_t>(-1);
  Error invalid_type(const SourceValue& value, std::string_view expected, std::size_t at = kAfterValue) const;
  Error invalid_value(const SourceValue& value, std::string_view expected, std::size_t at = kAfterValue) const;

 private:
  friend Result<SourceDocument> parse_source(std::string_view text);
  SourceValue root_;
  std::vector<std::size_t> line_starts_;
};

Result<SourceDocument> parse_source(std::string_view text);

// Typed-decoding helpers shared by the record decoders. Errors are placed at
// `at` (default: just past the value concerned).
// Finds the member `name` of an object; nullptr when absent; "duplicate field
// `<name>`" when it occurs twice.
Result<const SourceValue*> find_unique_member(const SourceDocument& doc, const SourceValue& object,
                                              std::string_view name,
                                              std::size_t at = SourceDocument::kAfterValue);
// Remembers which members of one object a decoder has read, so the second
// occurrence of a field is refused with "duplicate field `<name>`" (placed at
// `at`, by default just past that occurrence's value). Borrows the keys.
class SeenFields {
 public:
  Status first_time(const SourceDocument& doc, const SourceMember& member,
                    std::size_t at = SourceDocument::kAfterValue);

 private:
  std::vector<std::string_view> seen_;
};
Result<uint64_t> decode_u64(const SourceDocument& doc, const SourceValue& value,
                            std::size_t at = SourceDocument::kAfterValue);
Result<double> decode_f64(const SourceDocument& doc, const SourceValue& value,
                          std::size_t at = SourceDocument::kAfterValue);
Result<std::string> decode_string(const SourceDocument& doc, const SourceValue& value,
                                  std::size_t at = SourceDocument::kAfterValue);
// An object whose member values are all strings (a repeated key keeps its last value).
Result<std::vector<std::pair<std::string, std::string>>> decode_string_map(
    const SourceDocument& doc, const SourceValue& value);

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_JSON_JSON_H_
