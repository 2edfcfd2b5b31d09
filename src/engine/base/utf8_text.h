// UTF-8 validation and Unicode white-space trimming for configuration values.
//
// Pure functions over borrowed byte strings; safe from any thread.
#ifndef FLOWLOOM_ENGINE_BASE_UTF8_TEXT_H_
#define FLOWLOOM_ENGINE_BASE_UTF8_TEXT_H_

#include <string_view>

namespace flowloom {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view text);

// `text` without leading and trailing characters of the Unicode White_Space
// set (ASCII blanks, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). Assumes is_valid_utf8(text). The result views
// the same bytes as `text`.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_BASE_UTF8_TEXT_H_
