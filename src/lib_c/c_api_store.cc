// Engines on a store and their durable runs, in the C interface.
#include <memory>

#include "c_node_executor.h"
#include "c_strings.h"
#include "engine/host/run_handle.h"
#include "engine/host/run_request.h"
#include "engine_handle.h"
#include "guard.h"
#include "response.h"
#include "run_handle_record.h"

namespace flowloom::detail {
namespace {

ResponseText open_store_response(const char* url, rc_engine** engine) {
  if (engine == nullptr) return error_response("null engine pointer");
  *engine = nullptr;
  auto text = decode_input(url);
  if (!text) return error_response(text.error());
  Result<Engine> opened = Engine::open_store(*text);
  if (!opened) return error_response(opened.error());
  *engine = new rc_engine{std::move(*opened)};
  return ok_response();
}

ResponseText unfinished_runs_response(const Engine& engine) {
  Result<std::vector<UnfinishedRun>> runs = engine.unfinished_runs();
  if (!runs) return error_response(runs.error());
  Json list = Json::array();
  for (const UnfinishedRun& run : *runs) {
    list.push_back(Json{{"id", run.id}, {"status", run.status}, {"waiting_on", run.waiting_on}});
  }
  return make_response_text(to_json_text(Json{{"ok", true}, {"runs", std::move(list)}}));
}

Result<RunRequest> resume_request(const Engine* engine, const char* request_json, void* user_data,
                                  rc_node_callback callback) {
  if (engine == nullptr) return Error{kEngineFromParentMessage};
  if (callback == nullptr) return Error{"null callback pointer"};
  auto text = decode_input(request_json);
  if (!text) return std::move(text).take_error();
  auto request = parse_resume_request(*text);
  if (!request) return request;
  request->executor = std::make_shared<CNodeExecutor>(callback, user_data);
  return request;
}

}  // namespace
}  // namespace flowloom::detail

using flowloom::detail::guarded_call;

extern "C" {

char* rc_engine_open_store_json(const char* url, rc_engine** engine) {
  return guarded_call([&] { return flowloom::detail::open_store_response(url, engine).release(); });
}

char* rc_engine_unfinished_runs_json(rc_engine* engine) {
  return flowloom::detail::engine_call(engine, flowloom::detail::unfinished_runs_response);
}

rc_run* rc_run_resume_json(rc_engine* engine, const char* request_json, void* user_data, rc_node_callback callback) {
  return guarded_call([&]() -> rc_run* {
    if (engine == nullptr) return nullptr;
    const flowloom::Engine* usable = flowloom::detail::usable_engine(engine);
    auto request = flowloom::detail::resume_request(usable, request_json, user_data, callback);
    return new rc_run{flowloom::RunHandle::resume(usable != nullptr ? *usable : engine->engine, std::move(request))};
  });
}

char* rc_run_detach_json(rc_run* run) {
  return guarded_call([&] {
    if (run == nullptr) return flowloom::detail::error_response("null run pointer").release();
    return flowloom::detail::status_response(run->handle->detach()).release();
  });
}

}  // extern "C"
