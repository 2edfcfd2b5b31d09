#include "engine/base/utf8_text.h"

#include <gtest/gtest.h>

#include <string>

namespace flowloom {
namespace {

TEST(Utf8TextTest, ValidatesWellFormedness) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9\xE3\x80\x80\xF0\x9F\x98\x80", true},  // é, U+3000, U+1F600
      {"\xF4\x8F\xBF\xBF", true},                       // U+10FFFF
      {"\xC0\xAF", false},                              // overlong "/"
      {"\xE0\x80\xAF", false},                          // overlong, 3 bytes
      {"\xED\xA0\x80", false},                          // surrogate U+D800
      {"\xF4\x90\x80\x80", false},                      // above U+10FFFF
      {"\xE3\x80", false},                              // truncated
      {"\x80", false},                                  // lone continuation
      {"\xFF", false},
      {"ok\xC3", false},  // truncated at the end
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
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
