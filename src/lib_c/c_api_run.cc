// rc_run_graph_json: decodes the run's inputs, starts streaming if asked,
// and runs the graph to its end, blocking the caller.
#include "c_node_executor.h"
#include "c_strings.h"
#include "engine/host/host_calls.h"
#include "engine/host/run_request.h"
#include "engine_handle.h"
#include "response.h"

namespace flowloom::detail {
namespace {

// Decodes the C string and parses it as JSON. A decode error is passed on unchanged; a parse error
// is prefixed, for example "invalid initial_state JSON: " followed by the parser's message.
Result<Json> parse_input_json(const char* text, std::string_view what) {
  auto decoded = decode_input(text);
  if (!decoded) return std::move(decoded).take_error();
  auto value = parse_json(*decoded);
  if (!value) return Error{"invalid " + std::string(what) + " JSON: " + value.error()};
  return value;
}

// Checks and decodes every input in order, returning an error response at the first failure, so no
// run starts on bad input. It then hands the request to `run_graph_to_end`.
ResponseText run_graph_json(const Engine& engine, const char* entry_point, const char* finish_point,
                            const char* initial_state_json, const char* initial_input_json, const char* stream_mode,
                            const char* node_locked_fields_json, void* user_data, rc_node_callback callback) {
  // Checked before any input is decoded, so a null callback is reported even when other inputs are
  // invalid.
  if (callback == nullptr) return error_response("null callback pointer");
  RunRequest request;
  // Entry and finish names share one decode path; each pair points at the request field that
  // receives the name.
  for (auto [input, out] : {std::pair{entry_point, &request.entry}, {finish_point, &request.finish}}) {
    auto name = decode_input(input);
    if (!name) return error_response(name.error());
    *out = std::string(*name);
  }
  auto initial_state = parse_input_json(initial_state_json, "initial_state");
  if (!initial_state) return error_response(initial_state.error());
  request.state = std::move(*initial_state);
  auto initial_input = parse_input_json(initial_input_json, "initial_input");
  if (!initial_input) return error_response(initial_input.error());
  request.input = std::move(*initial_input);
  // A null stream mode leaves the request's default in place.
  if (stream_mode != nullptr) {
    auto decoded = decode_input(stream_mode);
    if (!decoded) return error_response(decoded.error());
    request.stream_mode = std::string(*decoded);
  }
  // Locks are optional. The table maps a node to the fields it locks, for example `{"w":["f"]}`.
  if (node_locked_fields_json != nullptr) {
    auto decoded = decode_input(node_locked_fields_json);
    if (!decoded) return error_response(decoded.error());
    auto table = parse_node_lock_table(*decoded);
    if (!table) return error_response("invalid node_locked_fields JSON: " + table.error());
    request.locks = std::move(*table);
  }
  // The executor holds the C callback and `user_data` for the run's nodes, reading envelopes in
  // the basic dialect.
  request.executor = std::make_shared<CNodeExecutor>(callback, user_data, EnvelopeDialect::kBasic);
  // Blocks the caller until the graph ends.
  Result<Json> result = run_graph_to_end(engine, std::move(request));
  if (!result) return error_response(result.error());
  // Wraps the final state, for example `{"ok":true,"state":{"first":"1","second":"2"}}`.
  return state_response(to_json_text(result.value()));
}

}  // namespace
}  // namespace flowloom::detail

extern "C" char* rc_run_graph_json(rc_engine* engine, const char* entry_point, const char* finish_point,
                                   const char* initial_state_json, const char* initial_input_json,
                                   const char* stream_mode, const char* node_locked_fields_json, void* user_data,
                                   rc_node_callback callback) {
  // `engine_call` resolves the handle to the `const Engine&` that `run_graph_json` takes and
  // forwards the other arguments unchanged.
  return flowloom::detail::engine_call(engine, flowloom::detail::run_graph_json, entry_point, finish_point,
                                       initial_state_json, initial_input_json, stream_mode, node_locked_fields_json,
                                       user_data, callback);
}
