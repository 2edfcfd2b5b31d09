/*
 * Builds the malloc'd JSON envelopes returned to C hosts, each one through make_response_text,
 * which copies the text and applies the NUL rule. Value envelopes put caller JSON between a fixed
 * prefix and a closing brace; error envelopes escape the message with write_json_string.
 */
#include "response.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/host/engine.h"
#include "engine/json/json.h"

namespace flowloom::detail {
namespace {

constexpr std::string_view kNulByteEnvelope = R"({"error":"NUL byte in output"})";
constexpr std::string_view kNullEngineMessage = "null engine pointer";

ResponseText envelope_with_value(std::string_view prefix, std::string_view value) {
  std::string envelope;
  // Room for the prefix, the value and the closing brace; for example, state_response with {"a":1}
  // yields {"ok":true,"state":{"a":1}}.
  envelope.reserve(prefix.size() + value.size() + 1);
  envelope += prefix;
  // The value is appended unescaped, so it must already be JSON text.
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
  // Any embedded NUL, as in "a\0b", replaces the whole text with the fixed error envelope, because
  // a C reader would stop at the first NUL.
  if (envelope.find('\0') != std::string_view::npos) envelope = kNulByteEnvelope;
  auto* text = static_cast<char*>(std::malloc(envelope.size() + 1));
  // Allocation failure is reported by exception, never by a null text.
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

ResponseText no_run_event_response() { return make_response_text(R"({"ok":true,"event":null})"); }

ResponseText run_events_ended_response() { return make_response_text(R"({"ok":true,"end":true})"); }

ResponseText run_going_on_response() { return make_response_text(R"({"ok":true,"done":false})"); }

ResponseText run_done_response(std::string_view state_json) {
  return envelope_with_value(R"({"ok":true,"done":true,"state":)", state_json);
}

ResponseText error_response(std::string_view message) {
  std::string envelope = R"({"ok":false,"error":)";
  write_json_string(envelope, message);
  envelope += '}';
  return make_response_text(envelope);
}

ResponseText coded_error_response(const Error& error) {
  std::string envelope = R"({"ok":false,"error":)";
  write_json_string(envelope, error.message);
  envelope += R"(,"code":")";
  envelope += error_code_name(error.code);
  // The code name goes between the quotes unescaped.
  envelope += "\"}";
  return make_response_text(envelope);
}

ResponseText coded_status_response(const Status& status) {
  // Status carries the message and the code separately; both are copied into an Error.
  return status.ok() ? ok_response() : coded_error_response(Error{status.error(), status.code()});
}

ResponseText null_engine_response() { return error_response(kNullEngineMessage); }

ResponseText unusable_engine_response(const rc_engine* handle) {
  // A non-null handle that was refused gets the made-before-fork message.
  return handle == nullptr ? null_engine_response() : error_response(kEngineFromParentMessage);
}

ResponseText status_response(const Status& status) {
  return status.ok() ? ok_response() : error_response(status.error());
}

}  // namespace flowloom::detail
