#include "engine/base/utf8_text.h"

namespace flowloom {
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

// The width of the well-formed sequence at `pos`, or the fault there.
struct Sequence {
  std::size_t width = 0;           // 0 when ill-formed
  std::optional<Utf8Fault> fault;  // set when ill-formed
};

Sequence sequence_at(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  const std::size_t width = sequence_width(lead);
  if (width == 0) return {0, Utf8Fault{pos, 1}};
  for (std::size_t k = 1; k < width; ++k) {
    if (pos + k >= text.size()) return {0, Utf8Fault{pos, 0}};
    const auto byte = static_cast<unsigned char>(text[pos + k]);
    const bool fits = k == 1 ? second_byte_fits(lead, byte) : is_continuation(byte);
    if (!fits) return {0, Utf8Fault{pos, k}};
  }
  return {width, std::nullopt};
}

// The code point of the well-formed sequence of `width` bytes at `pos`.
char32_t code_point_at(std::string_view text, std::size_t pos, std::size_t width) {
  constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t code_point = static_cast<unsigned char>(text[pos]) & kLeadBits[width];
  for (std::size_t i = 1; i < width; ++i) {
    code_point = (code_point << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  }
  return code_point;
}

// True when the character at `pos` is well-formed and of the White_Space
// set; `width` gets its length.
bool white_space_at(std::string_view text, std::size_t pos, std::size_t& width) {
  width = sequence_at(text, pos).width;
  if (width == 0) return false;
  const char32_t c = code_point_at(text, pos, width);
  if (c <= 0x7F) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::optional<Utf8Fault> find_utf8_fault(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Sequence sequence = sequence_at(text, pos);
    if (sequence.fault) return sequence.fault;
    pos += sequence.width;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::optional<Utf8Fault> fault = find_utf8_fault(text);
    if (!fault) {
      out += text;
      break;
    }
    out += text.substr(0, fault->index);
    append_utf8(out, kReplacementCharacter);
    if (fault->incomplete()) break;  // the rest is one truncated sequence
    text.remove_prefix(fault->index + fault->valid_prefix);
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t width = 0;
  while (begin < text.size() && white_space_at(text, begin, width)) begin += width;
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    if (!white_space_at(text, start, width) || width != end - start) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace flowloom
