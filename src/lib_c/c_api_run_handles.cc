// Run handles of the C interface: runs that go on while the host does, and
// that it can wait for with a timeout, cancel and release.
#include <cmath>
#include <memory>
#include <optional>

#include "c_node_executor.h"
#include "c_strings.h"
#include "engine/graph/node_context.h"
#include "engine/host/run_handle.h"
#include "engine/host/run_request.h"
#include "engine_handle.h"
#include "guard.h"
#include "response.h"
#include "node_calls.h"
#include "run_handle_record.h"

namespace flowloom::detail {
namespace {

// The message for a null rc_run* on every entry point that takes one.
constexpr char kNullRunMessage[] = "null run pointer";

// The request of rc_run_start_json or rc_run_resume_json (decoded by
// `parse`), or the error its run ends with at once.
template <class Callback>
Result<RunRequest> run_request(const Engine* engine, const char* request_json, void* user_data, Callback callback,
                               Result<RunRequest> (*parse)(std::string_view)) {
  // Checked in order: engine, callback, request text, then parsing, so the first failure is the
  // one reported.
  if (engine == nullptr) return Error{kEngineFromParentMessage, ErrorCode::kInvalidRequest};
  if (callback == nullptr) return Error{"null callback pointer", ErrorCode::kInvalidRequest};
  auto text = decode_input(request_json);
  if (!text) return Error{std::move(text).error(), ErrorCode::kInvalidRequest};
  auto request = parse(*text);
  // A parse failure is returned as is, with its own message and code.
  if (!request) return request;
  // Wraps the host's callback and user_data in one executor that the request holds by shared
  // ownership; Callback covers both the plain and the async callback type.
  request->executor = std::make_shared<CNodeExecutor>(callback, user_data, EnvelopeDialect::kExtended);
  return request;
}

// The run handle of rc_run_start_json, rc_run_resume_json and their
// completion-style forms: `begin` (start or resume) with the decoded
// request. Null for a null engine.
template <class Callback>
rc_run* begin_run(rc_engine* engine, const char* request_json, void* user_data, Callback callback,
                  Result<RunRequest> (*parse)(std::string_view),
                  std::shared_ptr<RunHandle> (*begin)(const Engine&, Result<RunRequest>)) {
  // A null engine is the one case that returns no handle; every other failure returns a handle
  // whose run ends with the error.
  if (engine == nullptr) return nullptr;
  // When the engine is not usable, run_request gets a null engine and yields an error request.
  const std::optional<Engine> usable = usable_engine(engine);
  auto request = run_request(usable ? &*usable : nullptr, request_json, user_data, callback, parse);
  // An unusable engine only ever reaches the refusal of the request, never a part.
  return new rc_run{begin(usable ? *usable : engine->engine, std::move(request))};
}

// Answers whether the run ended within the timeout, and its outcome if it did.
ResponseText wait_response(RunHandle& run, double timeout_seconds) {
  // NaN waits for the end, as a negative timeout does.
  std::optional<Result<Json>> outcome = run.wait(std::isnan(timeout_seconds) ? -1 : timeout_seconds);
  // No outcome means the timeout passed first, answered as done false.
  if (!outcome) return run_going_on_response();
  if (!*outcome) return coded_error_response(std::move(*outcome).take_error());
  // The final state is turned into JSON text for the done answer.
  return run_done_response(to_json_text(outcome->value()));
}

ResponseText next_event_response(RunHandle& run, double timeout_seconds) {
  // NaN becomes -1 here as well, a wait without limit.
  auto next = run.next_event(std::isnan(timeout_seconds) ? -1 : timeout_seconds);
  // An error from next_event, such as a callback reading its own run without a timeout, is
  // answered with its code.
  if (!next) return coded_error_response(std::move(next).take_error());
  // An empty optional means the timeout passed with no event ready: a null event, not the end.
  if (!*next) return no_run_event_response();
  // An entry without an event marks the end, which later calls keep answering.
  if (!(*next)->event) return run_events_ended_response();
  return event_response(*(*next)->event);
}

ResponseText emit_response(const char* data_json) {
  auto text = decode_input(data_json);
  if (!text) return invalid_request_response(std::move(text).error());
  auto data = parse_json(*text);
  // Unparsable data is refused before any run event is sent.
  if (!data) return invalid_request_response("invalid JSON value: " + data.error());
  // emit_run_event takes no run; its status reports a call made outside a run's callback.
  return coded_status_response(emit_run_event(std::move(*data)));
}

// {"ok":true,"context":{...}} on the thread of a node's callback.
ResponseText node_context_response() {
  // NodeContext::current() is null on any thread that is not running a node callback.
  const NodeContext* context = NodeContext::current();
  if (context == nullptr) {
    return coded_error_response(
        Error{"rc_node_context_json is called outside a node callback", ErrorCode::kInvalidRequest});
  }
  return make_response_text(to_json_text(Json{{"ok", true}, {"context", context->value()}}));
}

}  // namespace
}  // namespace flowloom::detail

using flowloom::detail::guarded_call;

extern "C" {

rc_run* rc_run_start_json(rc_engine* engine, const char* request_json, void* user_data,
                          rc_node_callback callback) {
  // Each entry point goes through guarded_call, which also gives the pointer the host receives.
  return guarded_call([&] {
    return flowloom::detail::begin_run(engine, request_json, user_data, callback, flowloom::parse_run_request,
                                       flowloom::RunHandle::start);
  });
}

// Same parse and start as rc_run_start_json; only the callback type differs.
rc_run* rc_run_start_async_json(rc_engine* engine, const char* request_json, void* user_data,
                                rc_node_async_callback callback) {
  return guarded_call([&] {
    return flowloom::detail::begin_run(engine, request_json, user_data, callback, flowloom::parse_run_request,
                                       flowloom::RunHandle::start);
  });
}

// Resume requests use their own parser and RunHandle::resume.
rc_run* rc_run_resume_json(rc_engine* engine, const char* request_json, void* user_data, rc_node_callback callback) {
  return guarded_call([&] {
    return flowloom::detail::begin_run(engine, request_json, user_data, callback, flowloom::parse_resume_request,
                                       flowloom::RunHandle::resume);
  });
}

rc_run* rc_run_resume_async_json(rc_engine* engine, const char* request_json, void* user_data,
                                 rc_node_async_callback callback) {
  return guarded_call([&] {
    return flowloom::detail::begin_run(engine, request_json, user_data, callback, flowloom::parse_resume_request,
                                       flowloom::RunHandle::resume);
  });
}

// Ownership of the released response text passes to the caller.
char* rc_node_call_complete_json(rc_node_call* call, const char* envelope_json) {
  return guarded_call([&] { return flowloom::detail::complete_node_call(call, envelope_json).release(); });
}

char* rc_run_detach_json(rc_run* run) {
  return guarded_call([&] {
    if (run == nullptr) return flowloom::detail::invalid_request_response(flowloom::detail::kNullRunMessage).release();
    // The handle's detach status, with its code.
    return flowloom::detail::coded_status_response(run->handle->detach()).release();
  });
}

char* rc_run_wait_json(rc_run* run, double timeout_seconds) {
  return guarded_call([&] {
    if (run == nullptr) return flowloom::detail::invalid_request_response(flowloom::detail::kNullRunMessage).release();
    // The handle stays owned by the host; only the response text is released to it.
    return flowloom::detail::wait_response(*run->handle, timeout_seconds).release();
  });
}

char* rc_run_next_event_json(rc_run* run, double timeout_seconds) {
  return guarded_call([&] {
    if (run == nullptr) return flowloom::detail::invalid_request_response(flowloom::detail::kNullRunMessage).release();
    return flowloom::detail::next_event_response(*run->handle, timeout_seconds).release();
  });
}

char* rc_run_emit_json(const char* data_json) {
  // No run argument: emit_run_event works out the target run itself.
  return guarded_call([&] { return flowloom::detail::emit_response(data_json).release(); });
}

char* rc_node_context_json(void) {
  return guarded_call([] { return flowloom::detail::node_context_response().release(); });
}

void rc_run_cancel(rc_run* run) {
  guarded_call([run] {
    // A null run is ignored; a second cancel keeps the first reason, as the tests show.
    if (run != nullptr) run->handle->cancel();
  });
}

void rc_run_free(rc_run* run) {
  guarded_call([run] {
    if (run == nullptr) return;
    // release() runs before delete, so the wrapper is deleted only after its handle has let go of
    // the run.
    run->handle->release();
    delete run;
  });
}

// Returns the version macro, a string literal that must not be freed.
const char* rc_version(void) { return FLOWLOOM_TARN_CORE_VERSION; }

}  // extern "C"
