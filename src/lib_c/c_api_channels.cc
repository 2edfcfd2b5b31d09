// Channel and wait functions of the C interface. The waits block the calling
// thread while the wait itself runs on the run-loop pool.
#include "c_strings.h"
#include "engine/host/host_calls.h"
#include "engine_handle.h"
#include "guard.h"
#include "response.h"

namespace flowloom::detail {
namespace {

ResponseText add_async_channel(rc_engine* handle, const char* channel) {
  const Engine* engine = usable_engine(handle);
  if (engine == nullptr) return unusable_engine_response(handle);
  auto name = decode_input(channel);
  if (!name) return error_response(name.error());
  engine->add_async_channel(std::string(*name));
  return ok_response();
}

ResponseText publish_json(rc_engine* handle, const char* channel, const char* value_json) {
  const Engine* engine = usable_engine(handle);
  if (engine == nullptr) return unusable_engine_response(handle);
  auto name = decode_input(channel);
  if (!name) return error_response(name.error());
  auto text = decode_input(value_json);
  if (!text) return error_response(text.error());
  auto value = parse_json(*text);
  if (!value) return error_response("invalid JSON value: " + value.error());
  return status_response(engine->publish_json(std::string(*name), std::move(*value)));
}

ResponseText answer_wait(Result<WaitEvent> event) {
  if (!event) return error_response(event.error());
  ResponseText response = event_response(wait_event_text(*event));
  mark_delivered(*event);
  return response;
}

ResponseText wait_all_of(rc_engine* handle, const char* all_of_json) {
  const Engine* engine = usable_engine(handle);
  if (engine == nullptr) return unusable_engine_response(handle);
  auto text = decode_input(all_of_json);
  if (!text) return error_response(text.error());
  auto record = parse_all_of_condition(*text);
  if (!record) return error_response("invalid all_of JSON: " + record.error());
  return answer_wait(wait_for(*engine, std::move(record->conditions), CheckKind::kAllOf));
}

ResponseText wait_any_of(rc_engine* handle, const char* any_of_json) {
  const Engine* engine = usable_engine(handle);
  if (engine == nullptr) return unusable_engine_response(handle);
  auto text = decode_input(any_of_json);
  if (!text) return error_response(text.error());
  auto record = parse_any_of_condition(*text);
  if (!record) return error_response("invalid any_of JSON: " + record.error());
  return answer_wait(wait_for(*engine, std::move(record->conditions), CheckKind::kAnyOf));
}

}  // namespace
}  // namespace flowloom::detail

using flowloom::detail::guarded_call;

extern "C" char* rc_add_async_channel(rc_engine* engine, const char* channel) {
  return guarded_call([&] { return flowloom::detail::add_async_channel(engine, channel).release(); });
}

extern "C" char* rc_publish_json(rc_engine* engine, const char* channel, const char* value_json) {
  return guarded_call([&] { return flowloom::detail::publish_json(engine, channel, value_json).release(); });
}

extern "C" char* rc_wait_all_of_json(rc_engine* engine, const char* all_of_json) {
  return guarded_call([&] { return flowloom::detail::wait_all_of(engine, all_of_json).release(); });
}

extern "C" char* rc_wait_any_of_json(rc_engine* engine, const char* any_of_json) {
  return guarded_call([&] { return flowloom::detail::wait_any_of(engine, any_of_json).release(); });
}
