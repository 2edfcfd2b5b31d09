// Callback-envelope decoding, in both dialects: any text becomes an outcome,
// never a crash; a decoding failure names the node; a completed or suspended
// outcome written back as an envelope decodes to the same outcome.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "lib_c/callback_envelope.h"
#include "record_text.h"

namespace {

using flowloom::Json;

// The envelope of a completed outcome.
Json completed_envelope(const flowloom::NodeCompleted& completed) {
  Json update = Json::object();
  for (const auto& [field, text] : completed.update) update[field] = text;
  Json sends = Json::array();
  for (const flowloom::NodeSend& send : completed.sends) {
    Json written{{"node", send.node}, {"arg", send.arg}};
    if (send.join) written["join"] = Json{{"key", send.join->key}, {"count", send.join->count}};
    sends.push_back(std::move(written));
  }
  return Json{{"ok", true}, {"payload", Json{{"update", std::move(update)}, {"sends", std::move(sends)}}}};
}

bool same_sends(const std::vector<flowloom::NodeSend>& a, const std::vector<flowloom::NodeSend>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].node != b[i].node || a[i].arg != b[i].arg || a[i].join != b[i].join) return false;
  }
  return true;
}

void check(std::string_view text, flowloom::EnvelopeDialect dialect) {
  using namespace flowloom;
  const std::string node = "node";
  NodeOutcome outcome = decode_callback_envelope(text, node, dialect);
  if (const auto* failed = std::get_if<NodeFailed>(&outcome)) {
    const std::string& message = failed->message;
    if (message.rfind("decode callback envelope for `node` failed: ", 0) == 0) {
      if (!fuzzing::is_positioned_message(message)) std::abort();
    }
    if (dialect == EnvelopeDialect::kBasic && !failed->retry) std::abort();  // only the extended one refuses retries
    return;
  }
  if (const auto* suspended = std::get_if<NodeSuspended>(&outcome)) {
    const std::string again_text = to_json_text(Json{{"ok", true}, {"suspend", fuzzing::request_value(suspended->request)}});
    NodeOutcome again = decode_callback_envelope(again_text, node, dialect);
    const auto* again_suspended = std::get_if<NodeSuspended>(&again);
    if (again_suspended == nullptr || !fuzzing::same_request(again_suspended->request, suspended->request)) std::abort();
    return;
  }
  const auto& completed = std::get<NodeCompleted>(outcome);
  // Duplicate fields are refused on decoding, so the update writes back as an
  // object without losing any of them.
  NodeOutcome again = decode_callback_envelope(to_json_text(completed_envelope(completed)), node, dialect);
  const auto* again_completed = std::get_if<NodeCompleted>(&again);
  if (again_completed == nullptr || !same_sends(again_completed->sends, completed.sends)) std::abort();
  UpdateMap expected = completed.update;
  UpdateMap written = again_completed->update;  // in the writer's member order
  std::sort(expected.begin(), expected.end());
  std::sort(written.begin(), written.end());
  if (written != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text, flowloom::EnvelopeDialect::kBasic);
  check(text, flowloom::EnvelopeDialect::kExtended);
  return 0;
}
