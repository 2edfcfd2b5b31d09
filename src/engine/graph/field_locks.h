// Node field locks of one run: nodes whose locked fields overlap are never in
// flight at the same time; a node that finds one of its fields taken waits in
// a FIFO deferred queue and is retried after later events.
//
// Thread safety: none; owned and used only by its run loop.
// Invariant: a field is in locked_ iff it is in the record of an admitted job
// whose finish has not been handled; no two records share a field.
#ifndef FLOWLOOM_ENGINE_GRAPH_FIELD_LOCKS_H_
#define FLOWLOOM_ENGINE_GRAPH_FIELD_LOCKS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/base/result.h"
#include "engine/graph/node_lock_table.h"
#include "engine/json/json.h"

namespace flowloom {

// The requested list as the log shows it: ["a", "b"].
std::string debug_field_list(const std::vector<std::string>& fields);

class FieldLocks {
 public:
  // An admitted deferred node. `tag` travels with a deferred node untouched
  // (the run's own key for what the node carries besides its argument).
  struct Admitted {
    std::string node;
    Json arg;
    std::vector<std::string> fields;  // taken; record them under the job's sequence
    uint64_t tag = 0;
  };

  explicit FieldLocks(std::shared_ptr<const NodeLockTable> table) : table_(std::move(table)) {}

  // Admits the node (taking all its fields) and returns them, or returns
  // nullopt after logging the conflict and queuing (node, arg) at the back.
  std::optional<std::vector<std::string>> gate(const std::string& node, Json& arg, uint64_t tag = 0);
  // Records the fields an admitted job holds under its sequence value.
  void record(uint64_t sequence, std::vector<std::string> fields);
  // Frees the fields recorded under `sequence`.
  void release(uint64_t sequence);

  // Admits, in queue order, every deferred node whose fields are all free,
  // each taking its fields before the next is looked at: the nodes that one
  // pass over the whole queue would admit, and in the same order. Looks only
  // at nodes that request a field released since the last call, because
  // since then fields were only taken, never freed, for every other one.
  // Costs in proportion to the nodes looked at, not to the queue.
  std::vector<Admitted> admit_after_release();

  bool has_deferred() const { return !deferred_.empty(); }

  // The fields `node` requests that a job in flight holds now.
  std::vector<std::string> blocking_fields(const std::string& node) const;
  // Writes the conflict line of every node still deferred, in queue order:
  // what passing each of them through gate() again would write.
  void log_deferred() const;

 private:
  struct DeferredNode {
    std::string node;
    Json arg;
    std::vector<std::string> fields;  // requested, empty names removed
    uint64_t tag;
  };

  std::vector<std::string> requested(const std::string& node) const;
  bool all_free(const std::vector<std::string>& fields) const;
  void take(const std::vector<std::string>& fields);
  // Removes a deferred node from the queue and from the index.
  DeferredNode unqueue(std::map<uint64_t, DeferredNode>::iterator it);

  std::shared_ptr<const NodeLockTable> table_;  // shared read-only with the run
  std::unordered_set<std::string> locked_;
  std::unordered_map<uint64_t, std::vector<std::string>> records_;
  // The deferred queue: keys grow with every deferral, so key order is queue
  // order. waiting_on_ indexes it by requested field (every key of
  // deferred_ is in the set of each of its fields, and nothing else is).
  std::map<uint64_t, DeferredNode> deferred_;
  std::unordered_map<std::string, std::set<uint64_t>> waiting_on_;
  uint64_t next_deferred_key_ = 0;
  std::vector<std::string> released_;  // fields freed since the last admit_after_release()
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_GRAPH_FIELD_LOCKS_H_
