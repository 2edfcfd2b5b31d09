#include "engine/base/utf8_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace flowloom {
namespace {

// Each case: the text, and the first fault as (index, valid prefix), or
// nullopt when the text is well-formed.
TEST(Utf8TextTest, FindsTheFirstFault) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::size_t, std::size_t>> fault;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"plain ascii", std::nullopt},
      {"\xC3\xA9\xE3\x80\x80\xF0\x9F\x98\x80", std::nullopt},  // é, U+3000, U+1F600
      {"\xF4\x8F\xBF\xBF", std::nullopt},                       // U+10FFFF
      {"\xC0\xAF", std::pair{0, 1}},                              // overlong "/"
      {"\xE0\x80\xAF", std::pair{0, 1}},                          // overlong, 3 bytes
      {"\xED\xA0\x80", std::pair{0, 1}},                          // surrogate U+D800
      {"\xF4\x90\x80\x80", std::pair{0, 1}},                      // above U+10FFFF
      {"ab\xE3\x80x", std::pair{2, 2}},                           // sequence cut short
      {"\xE3\x80", std::pair{0, 0}},                              // truncated
      {"\x80", std::pair{0, 1}},                                  // lone continuation
      {"\xFF", std::pair{0, 1}},
      {"ok\xC3", std::pair{2, 0}},  // truncated at the end
  };
  for (const Case& c : cases) {
    const std::optional<Utf8Fault> fault = find_utf8_fault(c.text);
    EXPECT_EQ(is_valid_utf8(c.text), !c.fault) << c.text;
    ASSERT_EQ(fault.has_value(), c.fault.has_value()) << c.text;
    if (fault) {
      EXPECT_EQ(fault->index, c.fault->first) << c.text;
      EXPECT_EQ(fault->valid_prefix, c.fault->second) << c.text;
    }
  }
}

TEST(Utf8TextTest, LossyCopyReplacesEachIllFormedPart) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + r + "b"},
      {"a\xE3\x80x", "a" + r + "x"},           // one U+FFFD for the valid prefix
      {"\xED\xA0\x80", r + r + r},            // a surrogate: three ill-formed parts
      {"x\xF0\x9F\x98", "x" + r},             // truncated at the end
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(utf8_lossy(text), expected) << text;
}

TEST(Utf8TextTest, EncodesScalarValues) {
  std::string out;
  for (char32_t c : {U'A', U'\u00E9', U'\u3000', U'\U0001F600', kReplacementCharacter}) append_utf8(out, c);
  EXPECT_EQ(out, "A\xC3\xA9\xE3\x80\x80\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

TEST(Utf8TextTest, TrimsUnicodeWhiteSpaceOnlyAtTheEnds) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" a b ", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},                         // U+00A0, U+3000
      {"\xE2\x80\x80\xE2\x80\x8A" "x" "\xE2\x80\xA8\xE2\x80\xA9", "x"},  // U+2000, U+200A, U+2028/9
      {"\xC2\x85\xE1\x9A\x80x\xE2\x80\xAF\xE2\x81\x9F", "x"},  // U+0085, U+1680, U+202F, U+205F
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not white space
      {"x\xC2\xA0y", "x\xC2\xA0y"},
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_unicode_white_space(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace flowloom
