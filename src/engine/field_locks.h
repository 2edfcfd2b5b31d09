// Node field locks of one run: nodes whose locked fields overlap are never in
// flight at the same time; a node that finds one of its fields taken waits in
// a FIFO deferred queue and is retried after later events.
//
// Thread safety: none; owned and used only by its run loop.
// Invariant: a field is in locked_ iff it is in the record of an admitted job
// whose finish has not been handled; no two records share a field.
#ifndef FLOWLOOM_ENGINE_FIELD_LOCKS_H_
#define FLOWLOOM_ENGINE_FIELD_LOCKS_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/json.h"
#include "engine/result.h"

namespace flowloom {

// Node name → fields the node locks while in flight.
using NodeLockTable = std::unordered_map<std::string, std::vector<std::string>>;

// Parses {"node": ["field", ...], ...}; errors carry the decoder's position.
Result<NodeLockTable> parse_node_lock_table(std::string_view text);

// The requested list as the log shows it: ["a", "b"].
std::string debug_field_list(const std::vector<std::string>& fields);

class FieldLocks {
 public:
  struct Deferred {
    std::string node;
    Json arg;
  };

  explicit FieldLocks(std::shared_ptr<const NodeLockTable> table) : table_(std::move(table)) {}

  // Admits the node (taking all its fields) and returns them, or returns
  // nullopt after logging the conflict and queuing (node, arg) at the back.
  std::optional<std::vector<std::string>> gate(const std::string& node, Json& arg);
  // Records the fields an admitted job holds under its sequence value.
  void record(uint64_t sequence, std::vector<std::string> fields);
  // Frees the fields recorded under `sequence`.
  void release(uint64_t sequence);

  bool has_deferred() const { return !deferred_.empty(); }
  std::size_t deferred_size() const { return deferred_.size(); }
  Deferred pop_deferred();

 private:
  std::vector<std::string> requested(const std::string& node) const;

  std::shared_ptr<const NodeLockTable> table_;  // shared read-only with the run
  std::unordered_set<std::string> locked_;
  std::unordered_map<uint64_t, std::vector<std::string>> records_;
  std::deque<Deferred> deferred_;
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_FIELD_LOCKS_H_
