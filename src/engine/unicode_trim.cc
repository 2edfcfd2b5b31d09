#include "engine/unicode_trim.h"

#include <array>
#include <cstddef>

namespace flowloom {
namespace {

// The UTF-8 encodings of every White_Space character. Each starts with a
// lead byte and is complete, so a match at either end of a text is always a
// whole character, even when other parts of the text are not valid UTF-8.
constexpr std::array<std::string_view, 25> kWhiteSpaceEncodings = {
    "\x09", "\x0A", "\x0B", "\x0C", "\x0D", "\x20",
    "\xC2\x85",      // U+0085 next line
    "\xC2\xA0",      // U+00A0 no-break space
    "\xE1\x9A\x80",  // U+1680 ogham space mark
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A",  // U+2000..U+200A
    "\xE2\x80\xA8",  // U+2028 line separator
    "\xE2\x80\xA9",  // U+2029 paragraph separator
    "\xE2\x80\xAF",  // U+202F narrow no-break space
    "\xE2\x81\x9F",  // U+205F medium mathematical space
    "\xE3\x80\x80",  // U+3000 ideographic space
};

// Byte length of the white space character `text` starts with, or 0.
std::size_t leading_white_space_length(std::string_view text) {
  for (std::string_view encoding : kWhiteSpaceEncodings) {
    if (text.starts_with(encoding)) return encoding.size();
  }
  return 0;
}

// Byte length of the white space character `text` ends with, or 0.
std::size_t trailing_white_space_length(std::string_view text) {
  for (std::string_view encoding : kWhiteSpaceEncodings) {
    if (text.ends_with(encoding)) return encoding.size();
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
  while (std::size_t n = leading_white_space_length(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_white_space_length(text)) text.remove_suffix(n);
  return text;
}

}  // namespace flowloom
