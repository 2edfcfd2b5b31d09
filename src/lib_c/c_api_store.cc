// Engines on a store, in the C interface (their runs' handles are in
// c_api_run_handles.cc).
#include <memory>

#include "c_strings.h"
#include "engine_handle.h"
#include "guard.h"
#include "response.h"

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

}  // extern "C"
