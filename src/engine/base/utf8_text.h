// UTF-8: the one validator, the one lossy converter, an encoder, and
// Unicode white-space trimming for configuration values.
//
// Well-formed means the Unicode standard's table of well-formed byte
// sequences: no overlong forms, no surrogates (U+D800..U+DFFF), nothing
// above U+10FFFF, no lead bytes C0, C1, F5..FF, no stray continuation bytes
// and no truncated sequence. Pure functions over borrowed byte strings;
// safe from any thread.
#ifndef FLOWLOOM_ENGINE_BASE_UTF8_TEXT_H_
#define FLOWLOOM_ENGINE_BASE_UTF8_TEXT_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace flowloom {

// U+FFFD, the stand-in for what cannot be shown.
inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Where and how a byte string stops being UTF-8.
struct Utf8Fault {
  std::size_t index = 0;  // byte offset where the bad sequence starts
  // Bytes of that sequence that were still valid (1 to 3), or 0 when the text
  // ends inside a sequence that was valid so far.
  std::size_t valid_prefix = 0;

  bool incomplete() const { return valid_prefix == 0; }
};

// The first place where `text` is not well-formed UTF-8, or nullopt.
std::optional<Utf8Fault> find_utf8_fault(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return !find_utf8_fault(text); }

// A copy of `text` in which each maximal ill-formed part (the bytes of a
// sequence that were valid so far, or one bad byte) becomes U+FFFD; a
// truncated sequence at the end becomes one U+FFFD.
std::string utf8_lossy(std::string_view text);

// Appends the UTF-8 form of `code_point`, which must be a Unicode scalar
// value (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// `text` without leading and trailing characters of the Unicode White_Space
// set (ASCII blanks, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). Assumes is_valid_utf8(text). The result views
// the same bytes as `text`.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_BASE_UTF8_TEXT_H_
