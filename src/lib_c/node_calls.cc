/*
 * Keeps a process-wide table of deferred node executions keyed by increasing numbers, and gives
 * each number to the host cast to an rc_node_call pointer. begin_node_call stores a completion and
 * a node name and returns the handle; withdraw_node_call drops an entry unused; complete_node_call
 * decodes the host's envelope and passes it to the stored completion at most once. Each table
 * access holds the registry mutex for a single insert, lookup or removal, so decoding and delivery
 * run without the lock.
 */
#include "node_calls.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>

#include "callback_envelope.h"
#include "engine/base/mutex.h"
#include "engine/base/utf8_text.h"
#include "engine/json/json.h"

namespace flowloom::detail {
namespace {

constexpr char kUnknownCallMessage[] =
    "unknown node call: it was completed before, or never handed to a callback";

struct OpenCall {
  std::shared_ptr<NodeCompletion> completion;
  std::string node;
};

// Process-wide, never destroyed: a host may complete calls during exit.
class NodeCallRegistry {
 public:
  static NodeCallRegistry& instance() {
    // Function-local static initialisation runs once, even when several threads make the first
    // call at the same time.
    static NodeCallRegistry* const registry = new NodeCallRegistry();
    return *registry;
  }

  uint64_t add(OpenCall call) LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    // Numbers start at 1 and only grow, so a null handle maps to 0 and is never found.
    const uint64_t number = next_++;
    open_.emplace(number, std::move(call));
    return number;
  }

  // The node of the call numbered `number`; nullopt when there is none.
  std::optional<std::string> node_of(uint64_t number) LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    auto it = open_.find(number);
    if (it == open_.end()) return std::nullopt;
    // Returns a copy of the name so the caller can decode without holding the lock.
    return it->second.node;
  }

  // The call numbered `number`, taken out; nullopt when there is none.
  std::optional<OpenCall> take(uint64_t number) LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    auto it = open_.find(number);
    if (it == open_.end()) return std::nullopt;
    OpenCall call = std::move(it->second);
    open_.erase(it);
    return call;
  }

 private:
  Mutex mu_;
  uint64_t next_ GUARDED_BY(mu_) = 1;
  std::unordered_map<uint64_t, OpenCall> open_ GUARDED_BY(mu_);
};

// Reverses the cast in begin_node_call; for example, handle 0x3 gives number 3.
uint64_t number_of(rc_node_call* call) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(call)); }

}  // namespace

rc_node_call* begin_node_call(std::shared_ptr<NodeCompletion> completion, std::string node) {
  const uint64_t number = NodeCallRegistry::instance().add(OpenCall{std::move(completion), std::move(node)});
  return reinterpret_cast<rc_node_call*>(static_cast<uintptr_t>(number));
}

void withdraw_node_call(rc_node_call* call) { (void)NodeCallRegistry::instance().take(number_of(call)); }

ResponseText complete_node_call(rc_node_call* call, const char* envelope_json) {
  if (envelope_json == nullptr) return invalid_request_response("Received null pointer");
  NodeCallRegistry& registry = NodeCallRegistry::instance();
  // Decoded before the call is taken out: a failure to decode (memory
  // exhausted) leaves it open.
  std::optional<std::string> node = registry.node_of(number_of(call));
  if (!node) return coded_error_response(Error{kUnknownCallMessage, ErrorCode::kNotFound});
  const std::string envelope = utf8_lossy(std::string_view(envelope_json, std::strlen(envelope_json)));
  NodeOutcome outcome = decode_callback_envelope(envelope, *node, EnvelopeDialect::kExtended);
  // Taking the entry out before complete() runs makes delivery happen at most once; a call refused
  // below is already removed, so a repeated completion with that handle reports not found.
  std::optional<OpenCall> open = registry.take(number_of(call));
  // Completed meanwhile, on another thread.
  if (!open) return coded_error_response(Error{kUnknownCallMessage, ErrorCode::kNotFound});
  switch (open->completion->complete(std::move(outcome))) {
    case NodeCompletion::Delivery::kUsed:
      return make_response_text(R"({"ok":true,"used":true})");
    case NodeCompletion::Delivery::kDropped:
      return make_response_text(R"({"ok":true,"used":false})");
    case NodeCompletion::Delivery::kRefused:
      break;
  }
  return coded_error_response(Error{kUnknownCallMessage, ErrorCode::kNotFound});
}

}  // namespace flowloom::detail
