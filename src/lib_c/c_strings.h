// Decoding of the string inputs that hosts hand to the rc_ functions.
//
// Every `const char*` input is borrowed for the duration of one call: the
// view returned here points into the host's buffer and must not be kept past
// the call (copy what must outlive it). Thread safety: pure functions.
#ifndef FLOWLOOM_LIB_C_C_STRINGS_H_
#define FLOWLOOM_LIB_C_C_STRINGS_H_

#include <cstddef>
#include <optional>
#include <string_view>

#include "engine/base/result.h"

namespace flowloom::detail {

// Where and how a byte string stops being UTF-8.
struct Utf8Fault {
  std::size_t index = 0;  // byte offset where the bad sequence starts
  // Bytes of that sequence that were still valid (1 to 3), or 0 when the text
  // ends inside a sequence that was valid so far.
  std::size_t valid_prefix = 0;

  bool incomplete() const { return valid_prefix == 0; }
};

// The first place where `text` is not UTF-8, or nullopt when all of it is.
// Overlong forms, surrogates (U+D800..U+DFFF), code points above U+10FFFF,
// the lead bytes C0, C1, F5..FF and stray continuation bytes are rejected.
std::optional<Utf8Fault> find_utf8_fault(std::string_view text);

// Reads a NUL-terminated host string as UTF-8. Fails with
// "Received null pointer" for null, and with
// "Invalid UTF-8 input string: invalid utf-8 sequence of <n> bytes from index <i>"
// or "Invalid UTF-8 input string: incomplete utf-8 byte sequence from index <i>".
// The view borrows `text`.
Result<std::string_view> decode_input(const char* text);

}  // namespace flowloom::detail

#endif  // FLOWLOOM_LIB_C_C_STRINGS_H_
