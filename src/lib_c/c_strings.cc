#include "lib_c/c_strings.h"

#include <cstring>
#include <string>

namespace flowloom::detail {
namespace {

// Length of the sequence that `lead` starts: 1 to 4, or 0 when no sequence
// may start with it (continuation bytes, C0, C1, F5..FF).
std::size_t sequence_width(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The second byte's range depends on the lead: it is what excludes overlong
// forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
bool second_byte_fits(unsigned char lead, unsigned char second) {
  switch (lead) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return is_continuation(second);
  }
}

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

std::optional<Utf8Fault> find_utf8_fault(std::string_view text) {
  std::size_t index = 0;
  while (index < text.size()) {
    const auto lead = static_cast<unsigned char>(text[index]);
    const std::size_t width = sequence_width(lead);
    if (width == 0) return Utf8Fault{index, 1};
    for (std::size_t k = 1; k < width; ++k) {
      if (index + k >= text.size()) return Utf8Fault{index, 0};
      const auto byte = static_cast<unsigned char>(text[index + k]);
      const bool fits = k == 1 ? second_byte_fits(lead, byte) : is_continuation(byte);
      if (!fits) return Utf8Fault{index, k};
    }
    index += width;
  }
  return std::nullopt;
}

Result<std::string_view> decode_input(const char* text) {
  if (text == nullptr) return Error{"Received null pointer"};
  const std::string_view bytes(text, std::strlen(text));
  if (const auto fault = find_utf8_fault(bytes)) return Error{describe_fault(*fault)};
  return bytes;
}

}  // namespace flowloom::detail
