// Channel and wait functions of the C interface. The waits block the calling
// thread while the wait itself runs on the run-loop pool.
#include "c_strings.h"
#include "engine/host/host_calls.h"
#include "engine_handle.h"
#include "response.h"

namespace flowloom::detail {
namespace {

// When the channel name cannot be decoded from the C string, the error response goes back before
// the engine is touched.
ResponseText add_async_channel(const Engine& engine, const char* channel) {
  auto name = decode_input(channel);
  if (!name) return error_response(name.error());
  // Fails only on an engine on a store whose write fails.
  return status_response(engine.add_channel(std::string(*name)));
}

// Both C strings are decoded first and the value is then parsed as JSON. Each failure returns its
// own error response, so only a parsed value is moved into the engine.
ResponseText publish_json(const Engine& engine, const char* channel, const char* value_json) {
  auto name = decode_input(channel);
  if (!name) return error_response(name.error());
  auto text = decode_input(value_json);
  if (!text) return error_response(text.error());
  auto value = parse_json(*text);
  if (!value) return error_response("invalid JSON value: " + value.error());
  return status_response(engine.publish_json(std::string(*name), std::move(*value)));
}

// The response text is built before mark_delivered, so the taken values count as delivered only
// once their form for the caller exists. If building it failed, dropping the still-undelivered
// event would give the values back to their channels.
ResponseText answer_wait(Result<WaitEvent> event) {
  if (!event) return error_response(event.error());
  ResponseText response = event_response(wait_event_text(*event));
  mark_delivered(*event);
  return response;
}

// Only the parsed conditions list is passed on, and WaitKind::kAllOf picks how the conditions
// combine. Parse failures are prefixed with "invalid all_of JSON:".
ResponseText wait_all_of(const Engine& engine, const char* all_of_json) {
  auto text = decode_input(all_of_json);
  if (!text) return error_response(text.error());
  auto record = parse_all_of_condition(*text);
  if (!record) return error_response("invalid all_of JSON: " + record.error());
  return answer_wait(wait_for(engine, std::move(record->conditions), WaitKind::kAllOf));
}

// This mirrors wait_all_of, using kAnyOf and the "invalid any_of JSON:" prefix.
ResponseText wait_any_of(const Engine& engine, const char* any_of_json) {
  auto text = decode_input(any_of_json);
  if (!text) return error_response(text.error());
  auto record = parse_any_of_condition(*text);
  if (!record) return error_response("invalid any_of JSON: " + record.error());
  return answer_wait(wait_for(engine, std::move(record->conditions), WaitKind::kAnyOf));
}

}  // namespace
}  // namespace flowloom::detail

using flowloom::detail::engine_call;

// Each exported function hands its handle and C strings to the matching function above through
// engine_call.
extern "C" char* rc_add_async_channel(rc_engine* engine, const char* channel) {
  return engine_call(engine, flowloom::detail::add_async_channel, channel);
}

extern "C" char* rc_publish_json(rc_engine* engine, const char* channel, const char* value_json) {
  return engine_call(engine, flowloom::detail::publish_json, channel, value_json);
}

extern "C" char* rc_wait_all_of_json(rc_engine* engine, const char* all_of_json) {
  return engine_call(engine, flowloom::detail::wait_all_of, all_of_json);
}

extern "C" char* rc_wait_any_of_json(rc_engine* engine, const char* any_of_json) {
  return engine_call(engine, flowloom::detail::wait_any_of, any_of_json);
}
