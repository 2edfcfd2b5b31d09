/*
 * Turns a borrowed host C string into a UTF-8 view. It fails on null, or on the first bad byte
 * sequence with a message naming its index.
 */
#include "c_strings.h"

#include <cstring>
#include <string>

#include "engine/base/utf8_text.h"

namespace flowloom::detail {
namespace {

std::string describe_fault(const Utf8Fault& fault) {
  std::string message = "Invalid UTF-8 input string: ";
  if (fault.incomplete()) {
    message += "incomplete utf-8 byte sequence from index ";
  } else {
    message += "invalid utf-8 sequence of " + std::to_string(fault.valid_prefix) +
               " bytes from index ";
  }
  message += std::to_string(fault.index);
  return message;
}

}  // namespace

Result<std::string_view> decode_input(const char* text) {
  if (text == nullptr) return Error{"Received null pointer"};
  // strlen runs before validation, so only the bytes before the first NUL are checked and viewed.
  const std::string_view bytes(text, std::strlen(text));
  if (const auto fault = find_utf8_fault(bytes)) return Error{describe_fault(*fault)};
  return bytes;
}

}  // namespace flowloom::detail
