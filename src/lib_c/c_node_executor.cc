/*
 * Runs one node through the host's C callback. The node name and the JSON texts of its argument
 * and state are first checked for NUL bytes, since the host only sees them as C strings. The start
 * gate must then open before any host code runs. A synchronous callback's malloc'd envelope is
 * taken over, copied and decoded into the node's outcome. With a completion-style callback, begin
 * defers the node instead, and the outcome arrives later through its completion.
 */
#include "c_node_executor.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "c_strings.h"
#include "callback_envelope.h"
#include "node_calls.h"
#include "engine/base/internal_failure.h"
#include "engine/base/utf8_text.h"

namespace flowloom::detail {
namespace {

// The position is the zero-based byte offset of the first NUL, e.g. 2 for the bytes a, b, NUL.
std::string nul_message(std::string_view what, std::size_t position) {
  return std::string(what) + ": nul byte found in provided data at position: " + std::to_string(position);
}

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

}  // namespace

NodeOutcome CNodeExecutor::execute(const std::string& node, const Json& arg, const StateSnapshot& state,
                                   NodeStartGate& start) {
  // A NUL would cut the name the host reads through c_str(), so the node fails here instead of
  // calling the host with a different name.
  if (std::size_t nul = node.find('\0'); nul != std::string::npos) {
    return NodeFailed{nul_message("invalid node name", nul)};
  }
  const std::string arg_text = to_json_text(arg);
  std::string state_text;
  write_state_text(state_text, *state.fields);
  // The writer escapes NUL inside strings, so these only guard the contract.
  if (std::size_t nul = arg_text.find('\0'); nul != std::string::npos) {
    return NodeFailed{nul_message("invalid arg JSON bytes", nul)};
  }
  if (std::size_t nul = state_text.find('\0'); nul != std::string::npos) {
    return NodeFailed{nul_message("invalid state JSON bytes", nul)};
  }
  // A gate that does not open ends the node here, before the host is called or anything is
  // deferred.
  if (!start.open()) return node_not_started(node);
  if (async_callback_ != nullptr) return begin(node, arg_text, state_text, start);
  std::unique_ptr<char, FreeDeleter> result;
  {
    HostCode host;
    result.reset(callback_(user_data_, node.c_str(), arg_text.c_str(), state_text.c_str()));
  }
  if (!result) return NodeFailed{"callback returned null for `" + node + "`"};
  // strlen stops at the first NUL, so bytes after it are never decoded. The text is copied out
  // before the host buffer is freed on the next line, so decoding never reads host memory.
  std::string envelope = utf8_lossy(std::string_view(result.get(), std::strlen(result.get())));
  result.reset();
  return decode_callback_envelope(envelope, node, dialect_);
}

NodeOutcome CNodeExecutor::begin(const std::string& node, const std::string& arg_text, const std::string& state_text,
                                 NodeStartGate& start) {
  std::shared_ptr<NodeCompletion> completion = start.defer();
  // A null completion means the node could not be deferred; it then fails before the host ever
  // receives a call handle.
  if (!completion) return NodeFailed{"node `" + node + "` could not be handed to its callback: memory exhausted"};
  rc_node_call* call = begin_node_call(std::move(completion), node);
  try {
    HostCode host;
    async_callback_(user_data_, call, node.c_str(), arg_text.c_str(), state_text.c_str());
  } catch (...) {
    withdraw_node_call(call);  // the host never had it
    throw;
  }
  return NodeCompleted{};  // ignored: the completion carries the outcome
}

}  // namespace flowloom::detail
