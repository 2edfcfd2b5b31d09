#include "lib_c/response.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/graph/engine.h"

namespace flowloom::detail {
namespace {

constexpr std::string_view kNulByteEnvelope = R"({"error":"NUL byte in output"})";
constexpr std::string_view kNullEngineMessage = "null engine pointer";

// Escape for a byte below 0x20 that has a short form, or 0 if it has none.
char short_escape(unsigned char byte) {
  switch (byte) {
    case 0x08: return 'b';
    case 0x09: return 't';
    case 0x0A: return 'n';
    case 0x0C: return 'f';
    case 0x0D: return 'r';
    default: return 0;
  }
}

void append_control_escape(std::string& out, unsigned char byte) {
  constexpr char kHexDigits[] = "0123456789abcdef";
  if (const char letter = short_escape(byte)) {
    out += '\\';
    out += letter;
    return;
  }
  out += "\\u00";
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0x0F];
}

ResponseText envelope_with_value(std::string_view prefix, std::string_view value) {
  std::string envelope;
  envelope.reserve(prefix.size() + value.size() + 1);
  envelope += prefix;
  envelope += value;
  envelope += '}';
  return make_response_text(envelope);
}

}  // namespace

void free_response_text(char* text) {
  if (text == nullptr) return;
  text[0] = '\0';
  std::free(text);
}

ResponseText make_response_text(std::string_view envelope) {
  if (envelope.find('\0') != std::string_view::npos) envelope = kNulByteEnvelope;
  auto* text = static_cast<char*>(std::malloc(envelope.size() + 1));
  if (text == nullptr) throw std::bad_alloc();
  std::memcpy(text, envelope.data(), envelope.size());
  text[envelope.size()] = '\0';
  return ResponseText(text);
}

ResponseText ok_response() { return make_response_text(R"({"ok":true})"); }

ResponseText state_response(std::string_view state_json) {
  return envelope_with_value(R"({"ok":true,"state":)", state_json);
}

ResponseText event_response(std::string_view event_json) {
  return envelope_with_value(R"({"ok":true,"event":)", event_json);
}

ResponseText stream_event_response(std::string_view event_json) {
  return envelope_with_value(R"({"ok":true,"has_event":true,"event":)", event_json);
}

ResponseText no_stream_event_response() {
  return make_response_text(R"({"ok":true,"has_event":false})");
}

ResponseText error_response(std::string_view message) {
  std::string envelope = R"({"ok":false,"error":")";
  append_escaped_json_string(envelope, message);
  envelope += "\"}";
  return make_response_text(envelope);
}

ResponseText null_engine_response() { return error_response(kNullEngineMessage); }

ResponseText unusable_engine_response(const rc_engine* handle) {
  return handle == nullptr ? null_engine_response() : error_response(kEngineFromParentMessage);
}

ResponseText status_response(const Status& status) {
  return status.ok() ? ok_response() : error_response(status.error());
}

void append_escaped_json_string(std::string& out, std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      append_control_escape(out, byte);
    } else {
      out += c;
    }
  }
}

}  // namespace flowloom::detail
