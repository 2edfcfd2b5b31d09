// Decoding of the string inputs that hosts hand to the rc_ functions.
//
// Every `const char*` input is borrowed for the duration of one call: the
// view returned here points into the host's buffer and must not be kept past
// the call (copy what must outlive it). Thread safety: pure functions.
#ifndef FLOWLOOM_LIB_C_C_STRINGS_H_
#define FLOWLOOM_LIB_C_C_STRINGS_H_

#include <string_view>

#include "engine/base/result.h"

namespace flowloom::detail {

// Reads a NUL-terminated host string as UTF-8. Fails with
// "Received null pointer" for null, and with
// "Invalid UTF-8 input string: invalid utf-8 sequence of <n> bytes from index <i>"
// or "Invalid UTF-8 input string: incomplete utf-8 byte sequence from index <i>".
// The view borrows `text`.
Result<std::string_view> decode_input(const char* text);

}  // namespace flowloom::detail

#endif  // FLOWLOOM_LIB_C_C_STRINGS_H_
