// Output stream functions of the C interface. rc_receive_stream_json blocks
// the calling thread until an event arrives or the stream closes.
#include "c_strings.h"
#include "engine/host/host_calls.h"
#include "engine_handle.h"
#include "response.h"

namespace flowloom::detail {
namespace {

// A null mode is accepted and passed on as std::nullopt; every other string argument in this file
// goes through decode_input, which turns null into an error response.
ResponseText start_stream(const Engine& engine, const char* stream_mode) {
  if (stream_mode == nullptr) return status_response(engine.start_stream(std::nullopt));
  auto mode = decode_input(stream_mode);
  if (!mode) return error_response(mode.error());
  return status_response(engine.start_stream(*mode));
}

ResponseText add_custom_output_stream(const Engine& engine, const char* stream_name) {
  auto name = decode_input(stream_name);
  if (!name) return error_response(name.error());
  return status_response(engine.add_custom_output_stream(*name));
}

// The name is decoded first, then the event text. A bad name is reported even when the event text
// is also bad. JSON parse failures get the prefix "invalid JSON value: ".
ResponseText send_custom_stream_event(const Engine& engine, const char* stream_name, const char* event_json) {
  auto name = decode_input(stream_name);
  if (!name) return error_response(name.error());
  auto text = decode_input(event_json);
  if (!text) return error_response(text.error());
  auto event = parse_json(*text);
  if (!event) return error_response("invalid JSON value: " + event.error());
  // The engine call returns nothing, so once both inputs decode and the JSON parses, the response
  // is always the plain ok envelope.
  engine.send_custom_stream_event(*name, std::move(*event));
  return ok_response();
}

ResponseText receive_stream_json(const Engine& engine, const char* stream_name) {
  auto name = decode_input(stream_name);
  if (!name) return error_response(name.error());
  // There are two layers. The outer Result carries a failure as an error envelope. An empty inner
  // optional means no event and gives {"ok":true,"has_event":false}.
  Result<std::optional<Json>> event = receive_stream_event(engine, *name);
  if (!event) return error_response(event.error());
  if (!*event) return no_stream_event_response();
  // The event is serialized with to_json_text and goes into the envelope with has_event set to
  // true.
  return stream_event_response(to_json_text(**event));
}

ResponseText close_all_streams(const Engine& engine) {
  engine.close_all_streams();
  return ok_response();
}

}  // namespace
}  // namespace flowloom::detail

using flowloom::detail::engine_call;

// Each exported function hands engine_call the C engine pointer, the matching helper above and the
// raw C arguments. The char* it returns is a response text owned by the caller; the tests release
// these with rc_string_free.
extern "C" char* rc_start_stream(rc_engine* engine, const char* stream_mode) {
  return engine_call(engine, flowloom::detail::start_stream, stream_mode);
}

extern "C" char* rc_add_custom_output_stream(rc_engine* engine, const char* stream_name) {
  return engine_call(engine, flowloom::detail::add_custom_output_stream, stream_name);
}

extern "C" char* rc_send_custom_stream_event(rc_engine* engine, const char* stream_name, const char* event_json) {
  return engine_call(engine, flowloom::detail::send_custom_stream_event, stream_name, event_json);
}

extern "C" char* rc_receive_stream_json(rc_engine* engine, const char* stream_name) {
  return engine_call(engine, flowloom::detail::receive_stream_json, stream_name);
}

extern "C" char* rc_close_all_streams(rc_engine* engine) {
  return engine_call(engine, flowloom::detail::close_all_streams);
}
