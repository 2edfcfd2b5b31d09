// Engines on a store, in the C interface (their runs' handles are in
// c_api_run_handles.cc), and the workers that serve them.
#include <memory>

#include "c_node_executor.h"
#include "engine/host/run_handle.h"
#include "engine/host/run_operations.h"
#include "engine/host/run_request.h"
#include "engine/host/worker.h"

#include "c_strings.h"
#include "engine_handle.h"
#include "guard.h"
#include "response.h"

// The heap record behind rc_worker: owns the worker.
struct rc_worker {
  // Deleting the rc_worker destroys this worker, which stops it first.
  std::unique_ptr<flowloom::Worker> worker;
};

namespace flowloom::detail {
namespace {

// Clears *engine right after the null check, so every later failure leaves the caller with null.
// On success the caller owns a new rc_engine. Store errors keep their own code, such as
// invalid_request for an unknown URL scheme.
ResponseText open_store_response(const char* url, rc_engine** engine) {
  if (engine == nullptr) return invalid_request_response("null engine pointer");
  *engine = nullptr;
  auto text = decode_input(url);
  if (!text) return invalid_request_response(std::move(text).error());
  Result<Engine> opened = Engine::open_store(*text);
  if (!opened) return coded_error_response(std::move(opened).take_error());
  *engine = new rc_engine{std::move(*opened)};
  return ok_response();
}

// Each unfinished run is listed with its id, status and waiting_on.
ResponseText unfinished_runs_response(const Engine& engine) {
  Result<std::vector<UnfinishedRun>> runs = engine.unfinished_runs();
  if (!runs) return coded_error_response(std::move(runs).take_error());
  Json list = Json::array();
  for (const UnfinishedRun& run : *runs) {
    list.push_back(Json{{"id", run.id}, {"status", run.status}, {"waiting_on", run.waiting_on}});
  }
  return make_response_text(to_json_text(Json{{"ok", true}, {"runs", std::move(list)}}));
}

// Returns the id that RunHandle::enqueue gives the run, or its coded error.
ResponseText enqueue_response(const Engine& engine, const char* request_json) {
  auto text = decode_input(request_json);
  if (!text) return invalid_request_response(std::move(text).error());
  Result<std::string> id = RunHandle::enqueue(engine, parse_run_request(*text));
  if (!id) return coded_error_response(std::move(id).take_error());
  return make_response_text(to_json_text(Json{{"ok", true}, {"id", *id}}));
}

// An operator's answer (run_operations.h) beside "ok":true, about the
// run `id`, or the query `text`.
using Answer = Result<Json> (*)(const Engine& engine, const std::string& text);
// Shared path for operator answers: decode the text, call answer, and merge its members after
// "ok":true. For example, a cancel answer {"status":"cancelled"} becomes
// {"ok":true,"status":"cancelled"}.
ResponseText answer_response(const Engine& engine, const char* text, Answer answer, bool null_is_empty = false) {
  // With null_is_empty a null text becomes an empty string; otherwise decode_input refuses null,
  // so a null id is an invalid request.
  auto decoded = text == nullptr && null_is_empty ? Result<std::string_view>(std::string_view()) : decode_input(text);
  if (!decoded) return invalid_request_response(std::move(decoded).error());
  Result<Json> answered = answer(engine, std::string(*decoded));
  if (!answered) return coded_error_response(std::move(answered).take_error());
  Json response{{"ok", true}};
  response.update(*answered);
  return make_response_text(to_json_text(response));
}

ResponseText stored_run_response(const Engine& engine, const char* id) {
  // Id-based operations pass the default false, so a null id is refused.
  return answer_response(engine, id, stored_run_answer);
}
ResponseText runs_response(const Engine& engine, const char* query_json) {
  // A null query is read as an empty one.
  return answer_response(engine, query_json, runs_answer, true);
}
ResponseText run_history_response(const Engine& engine, const char* id) {
  return answer_response(engine, id, history_answer);
}
ResponseText cancel_run_response(const Engine& engine, const char* id) {
  return answer_response(engine, id, cancel_answer);
}
ResponseText retry_run_response(const Engine& engine, const char* id) {
  return answer_response(engine, id, retry_answer);
}
ResponseText purge_response(const Engine& engine, const char* options_json) {
  // A null options text is read as empty, as for runs_response.
  return answer_response(engine, options_json, purge_answer, true);
}
ResponseText remove_channel_response(const Engine& engine, const char* name) {
  return answer_response(engine, name, remove_channel_answer);
}
// The channel list takes no text, so null is passed with null_is_empty set and the answer gets an
// empty string.
ResponseText channels_response(const Engine& engine) { return answer_response(engine, nullptr, channels_answer, true); }
ResponseText signal_response(const Engine& engine, const char* request_json) {
  return answer_response(engine, request_json, signal_answer);
}

// {"max_runs": n, "claim_batch": n, "versions": [..], "nodes": [..]} or
// {"hand_back": bool}: the member named, or `fallback`
// when the text is null or the member absent.
template <class T>
Result<T> option(const char* options_json, const char* name, T fallback) {
  // Each call decodes and parses options_json again; worker_start_response calls this four times
  // on the same text.
  if (options_json == nullptr) return fallback;
  auto text = decode_input(options_json);
  if (!text) return std::move(text).take_error();
  Result<Json> options = parse_json(*text);
  // A parse failure and a JSON value that is not an object get the same message.
  if (!options || !options->is_object()) {
    return Error{"invalid worker options: not a JSON object", ErrorCode::kInvalidRequest};
  }
  // A missing member gives the fallback just as a null text does.
  if (!options->contains(name)) return fallback;
  const Json& value = (*options)[name];
  if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    std::vector<std::string> names;
    // A value that is not an array is walked as a one-element list holding null, so it fails the
    // string check: "versions":"v1" is refused with the list-of-strings message.
    for (const Json& entry : value.is_array() ? value : Json::array({nullptr})) {
      if (!entry.is_string()) {
        return Error{std::string("invalid worker options: `") + name + "` must be a list of strings",
                     ErrorCode::kInvalidRequest};
      }
      names.push_back(entry.get<std::string>());
    }
    return names;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) {
      return Error{std::string("invalid worker options: `") + name + "` must be a boolean", ErrorCode::kInvalidRequest};
    }
    return value.get<bool>();
  } else {
    // Only integers of at least 1 pass: 0, -3 and 2.5 are all refused, and an accepted value is
    // cast to T.
    if (!value.is_number_integer() || value.get<int64_t>() < 1) {
      return Error{std::string("invalid worker options: `") + name + "` must be a positive integer",
                   ErrorCode::kInvalidRequest};
    }
    return static_cast<T>(value.get<int64_t>());
  }
}

// Templated on the callback type so the blocking and async C callbacks share one path. Checks run
// in order: worker pointer, callback, then max_runs, claim_batch, versions and nodes, and the
// first error is returned.
template <class Callback>
ResponseText worker_start_response(const Engine& engine, const char* options_json, void* user_data,
                                   Callback callback, rc_worker** worker) {
  if (worker == nullptr) return invalid_request_response("null worker pointer");
  *worker = nullptr;
  if (callback == nullptr) return invalid_request_response("null callback pointer");
  // Sizes the caller leaves out take their values from a default-built Worker::Options; versions
  // and nodes default to empty lists.
  const Worker::Options defaults;
  Result<std::size_t> max_runs = option<std::size_t>(options_json, "max_runs", defaults.max_runs);
  if (!max_runs) return invalid_request_response(std::move(max_runs).error());
  Result<std::size_t> claim_batch = option<std::size_t>(options_json, "claim_batch", defaults.claim_batch);
  if (!claim_batch) return invalid_request_response(std::move(claim_batch).error());
  Result<std::vector<std::string>> versions = option<std::vector<std::string>>(options_json, "versions", {});
  if (!versions) return invalid_request_response(std::move(versions).error());
  Result<std::vector<std::string>> nodes = option<std::vector<std::string>>(options_json, "nodes", {});
  if (!nodes) return invalid_request_response(std::move(nodes).error());
  // The executor wraps the C callback and its user data with the extended envelope dialect, and
  // the options are given in Worker::Options field order.
  Result<std::unique_ptr<Worker>> started =
      Worker::start(engine, std::make_shared<CNodeExecutor>(callback, user_data, EnvelopeDialect::kExtended),
                    Worker::Options{*max_runs, *claim_batch, std::move(*versions), std::move(*nodes)});
  if (!started) return coded_error_response(std::move(started).take_error());
  *worker = new rc_worker{std::move(*started)};
  return ok_response();
}

}  // namespace
}  // namespace flowloom::detail

using flowloom::detail::guarded_call;

extern "C" {

char* rc_engine_open_store_json(const char* url, rc_engine** engine) {
  // ResponseText::release hands the text to the C caller, and guarded_call wraps the whole call.
  return guarded_call([&] { return flowloom::detail::open_store_response(url, engine).release(); });
}

char* rc_engine_unfinished_runs_json(rc_engine* engine) {
  // Entry points pass their own arguments after the engine to engine_call, which forwards them to
  // the matching response builder.
  return flowloom::detail::engine_call(engine, flowloom::detail::unfinished_runs_response);
}

char* rc_run_enqueue_json(rc_engine* engine, const char* request_json) {
  return flowloom::detail::engine_call(engine, flowloom::detail::enqueue_response, request_json);
}

char* rc_engine_run_json(rc_engine* engine, const char* id) {
  return flowloom::detail::engine_call(engine, flowloom::detail::stored_run_response, id);
}

char* rc_engine_runs_json(rc_engine* engine, const char* query_json) {
  return flowloom::detail::engine_call(engine, flowloom::detail::runs_response, query_json);
}

char* rc_engine_run_history_json(rc_engine* engine, const char* id) {
  return flowloom::detail::engine_call(engine, flowloom::detail::run_history_response, id);
}

char* rc_engine_cancel_run_json(rc_engine* engine, const char* id) {
  return flowloom::detail::engine_call(engine, flowloom::detail::cancel_run_response, id);
}

char* rc_engine_retry_run_json(rc_engine* engine, const char* id) {
  return flowloom::detail::engine_call(engine, flowloom::detail::retry_run_response, id);
}

char* rc_engine_purge_runs_json(rc_engine* engine, const char* options_json) {
  return flowloom::detail::engine_call(engine, flowloom::detail::purge_response, options_json);
}

char* rc_engine_remove_channel_json(rc_engine* engine, const char* name) {
  return flowloom::detail::engine_call(engine, flowloom::detail::remove_channel_response, name);
}

char* rc_engine_channels_json(rc_engine* engine) {
  return flowloom::detail::engine_call(engine, flowloom::detail::channels_response);
}

char* rc_engine_signal_json(rc_engine* engine, const char* request_json) {
  return flowloom::detail::engine_call(engine, flowloom::detail::signal_response, request_json);
}

char* rc_worker_start_json(rc_engine* engine, const char* options_json, void* user_data, rc_node_callback callback,
                           rc_worker** worker) {
  // The template argument chooses the blocking callback type; the async entry point below differs
  // only in this.
  return flowloom::detail::engine_call(engine, flowloom::detail::worker_start_response<rc_node_callback>,
                                       options_json, user_data, callback, worker);
}

char* rc_worker_start_async_json(rc_engine* engine, const char* options_json, void* user_data,
                                 rc_node_async_callback callback, rc_worker** worker) {
  return flowloom::detail::engine_call(engine, flowloom::detail::worker_start_response<rc_node_async_callback>,
                                       options_json, user_data, callback, worker);
}

char* rc_worker_stop_json(rc_worker* worker, const char* options_json) {
  return guarded_call([&]() -> char* {
    if (worker == nullptr) return flowloom::detail::invalid_request_response("null worker pointer").release();
    // hand_back defaults to true when the options text is null or lacks the member.
    auto hand_back = flowloom::detail::option<bool>(options_json, "hand_back", true);
    if (!hand_back) return flowloom::detail::invalid_request_response(std::move(hand_back).error()).release();
    (void)worker->worker->stop(*hand_back);
    // A worker's last error does not make the stop fail: it is reported beside "ok":true.
    const std::string last_error = worker->worker->last_error();
    if (last_error.empty()) return flowloom::detail::ok_response().release();
    return flowloom::detail::make_response_text(
               flowloom::to_json_text(flowloom::Json{{"ok", true}, {"last_error", last_error}}))
        .release();
  });
}

// Deleting null is a no-op in C++, so a null worker is accepted.
void rc_worker_free(rc_worker* worker) {
  guarded_call([&] {
    delete worker;  // stops it first, handing its runs back
    // The lambda returns a value only because guarded_call expects one; it is discarded.
    return 0;
  });
}

}  // extern "C"
