/*
 * Google Test checks of the JSON module: compact round trips through parse_json and to_json_text,
 * exact positioned error messages, the 127-level nesting limit, string escaping against a
 * byte-wise reference, and source trees with their offsets and typed-decoding messages. The
 * table-driven tests loop over their cases through two helpers. Each helper records a failed
 * expectation and returns an empty string, so one bad case does not stop the rest.
 */
#include "engine/json/json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace flowloom {
namespace {

// On failure the empty string makes the caller's EXPECT_EQ fail too, naming the case.
std::string round_trip(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.ok()) << text << ": " << (v.ok() ? "" : v.error());
  return v.ok() ? to_json_text(*v) : std::string();
}

std::string parse_error(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_FALSE(v.ok()) << text;
  return v.ok() ? std::string() : v.error();
}

TEST(JsonParse, AcceptsValuesAndWritesThemCompactly) {
  struct Case {
    const char* text;
    const char* written;
  } cases[] = {
      {" {\"b\" : 1 ,\n \"a\":[true,false,null]}\t", R"({"a":[true,false,null],"b":1})"},
      {R"({"k":1,"k":2})", R"({"k":2})"},                       // last repeated key wins
      {R"({"\u00e9":1,"z":1,"A":1})", "{\"A\":1,\"z\":1,\"\xC3\xA9\":1}"},  // byte order of keys
      {"18446744073709551615", "18446744073709551615"},       // u64 max
      {"-9223372036854775808", "-9223372036854775808"},       // i64 min
      {"18446744073709551616", "1.8446744073709552e19"},      // beyond 64 bits: nearest double
      {"2.0", "2.0"},
      {"1e21", "1e21"},
      {"1.5e-7", "1.5e-7"},
      {"0.1", "0.1"},
      {"1e16", "1e16"},
      {"1e15", "1000000000000000.0"},
      {"1e-5", "0.00001"},
      {"1e-6", "1e-6"},
      {"-0.0", "-0.0"},
      {"123.456", "123.456"},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},  // surrogate pair
      {R"("q\"b\\s\/\b\f\n\r\t\u0001\u001f")", R"("q\"b\\s/\b\f\n\r\t\u0001\u001f")"},
  };
  // Keys come back in ascending byte order and a repeated key keeps its last value. Integers
  // beyond 64 bits become doubles, and doubles always carry a fraction or exponent: 2.0 stays 2.0
  // and 1e15 is written out in full.
  for (const Case& c : cases) EXPECT_EQ(round_trip(c.text), c.written) << c.text;
}

TEST(JsonParse, RejectsWithPositionedDescriptions) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"42 x", "trailing characters at line 1 column 4"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"NaN", "expected value at line 1 column 1"},
      {"[1,\nInfinity]", "expected value at line 2 column 1"},
      {"-Infinity", "invalid number at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},  // no byte-order mark
      {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 8"},
      {R"("\udc00")", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 10"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
  };
  // Columns count bytes through the one where the error was found. In "42 x" the x sits at index 3
  // and is reported at column 4, and empty text reports column 0.
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonParse, NestingLimitIs127Levels) {
  // 127 nested arrays is exactly the limit and parses.
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_json(ok).ok());
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  // The 128th bracket is refused as soon as it is read, at column 128.
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
  const std::string deep_objects = [] {
    std::string s;
    for (int i = 0; i < 128; ++i) s += "{\"a\":";
    return s;
  }();
  // The object text is never closed, so only the substring is checked; the depth failure is
  // recorded first.
  EXPECT_NE(parse_error(deep_objects).find("recursion limit exceeded"), std::string::npos);
}

TEST(JsonWrite, EscapesControlCharactersAndKeepsUtf8) {
  std::string out;
  write_json_string(out, std::string("a\"b\\c\x01\x1f\x7f\xC3\xA9", 10));
  // Quote, backslash and bytes below 0x20 are escaped, with lower-case hex; 0x7F and the UTF-8
  // bytes pass through unchanged.
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\u0001\\u001f\x7f\xC3\xA9\"");
}

TEST(JsonWrite, EscapesEveryPositionOfLongStrings) {
  // The writer skips plain bytes in blocks: put each special byte at each
  // offset of strings longer than a block and compare with a byte-wise escape.
  auto reference = [](const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        // Named escapes for the five control characters that have one, as in the writer's rules.
        const char* named = c == '\b' ? "\\b" : c == '\t' ? "\\t" : c == '\n' ? "\\n" : c == '\f' ? "\\f" : c == '\r' ? "\\r" : nullptr;
        if (named != nullptr) {
          out += named;
        } else {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        }
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  };
  // The specials cover both escaped bytes and bytes that must pass through, each placed at every
  // offset of lengths 1 to 40.
  for (char special : {'"', '\\', '\x00', '\x1f', '\n', '\x7f', '\xe9'}) {
    for (std::size_t length = 1; length <= 40; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string text(length, 'a');
        text[at] = special;
        std::string out;
        write_json_string(out, text);
        ASSERT_EQ(out, reference(text)) << "length " << length << " at " << at;
      }
    }
  }
}

TEST(SourceDocument, KeepsSourceOrderDuplicatesAndOffsets) {
  auto doc = parse_source(R"({"b":1,"a":[2.5,"x"],"b":-3})");
  ASSERT_TRUE(doc.ok()) << doc.error();
  const SourceValue& root = doc->root();
  ASSERT_EQ(root.members.size(), 3u);
  EXPECT_EQ(root.members[0].key, "b");
  // Offsets are just past each value: {"b":1 is 6 bytes, the 2.5 ends at 15, and the closing brace
  // ends at 28, the text's length.
  EXPECT_EQ(root.members[0].value.end, 6u);
  EXPECT_EQ(root.members[1].value.items[0].end, 15u);
  EXPECT_EQ(root.end, 28u);
  // to_json drops the duplicate, keeping b's last value, and sorts the keys.
  EXPECT_EQ(to_json_text(root.to_json()), R"({"a":[2.5,"x"],"b":-3})");

  auto dup = find_unique_member(*doc, root, "b");
  ASSERT_FALSE(dup.ok());
  // The error sits just past the second b's value -3, at column 27.
  EXPECT_EQ(dup.error(), "duplicate field `b` at line 1 column 27");
}

TEST(SourceDocument, TypedDecodingMessages) {
  auto doc = parse_source(R"([1.5,-1,"s",null,true,{},[]])");
  ASSERT_TRUE(doc.ok());
  const auto& items = doc->root().items;
  // Each error is placed just past its value, e.g. 1.5 ends at column 4 and -1 at column 7.
  EXPECT_EQ(decode_u64(*doc, items[0]).error(), "invalid type: floating point `1.5`, expected u64 at line 1 column 4");
  EXPECT_EQ(decode_u64(*doc, items[1]).error(), "invalid value: integer `-1`, expected u64 at line 1 column 7");
  EXPECT_EQ(decode_u64(*doc, items[2]).error(), "invalid type: string \"s\", expected u64 at line 1 column 11");
  EXPECT_EQ(decode_string(*doc, items[3]).error(), "invalid type: null, expected a string at line 1 column 16");
  EXPECT_EQ(decode_f64(*doc, items[4]).error(), "invalid type: boolean `true`, expected f64 at line 1 column 21");
  EXPECT_EQ(decode_string(*doc, items[5]).error(), "invalid type: map, expected a string at line 1 column 24");
  EXPECT_EQ(decode_string(*doc, items[6]).error(), "invalid type: sequence, expected a string at line 1 column 27");
  // decode_f64 accepts a signed integer and converts it.
  EXPECT_EQ(*decode_f64(*doc, items[1]), -1.0);
}

}  // namespace
}  // namespace flowloom
