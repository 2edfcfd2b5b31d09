// Graph state of one run.
//
// GraphState maps field names to field texts. Texts are shared immutably and
// the map itself is copy-on-write, so a snapshot for a node job is one
// reference-count increment and copies no text. Field texts are never parsed
// or reformatted. Each merge that changes something is recorded as a
// StateChange, so a host that converts states can convert only what changed
// since the state it converted before.
//
// Thread safety: a GraphState is owned by its run loop. The StateSnapshots it
// hands out are immutable and may be read on any thread, but must be dropped
// on the owner's thread once their readers are done: the copy-on-write takes
// a reference count of 1 to mean that every read of the map happened before.
#ifndef FLOWLOOM_ENGINE_GRAPH_GRAPH_STATE_H_
#define FLOWLOOM_ENGINE_GRAPH_GRAPH_STATE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/base/result.h"
#include "engine/json/json.h"

namespace flowloom {

// One field's text and, made once with it, its member of a state text
// ("<name>":"<text>", both JSON-escaped): a state text is then a copy of
// members, and no text is escaped again while it stays unchanged.
class FieldValue {
 public:
  FieldValue(std::string_view name, std::string text);

  const std::string& text() const { return text_; }
  const std::string& member() const { return member_; }

 private:
  std::string text_;
  std::string member_;
};

using FieldText = std::shared_ptr<const FieldValue>;
using FieldMap = std::unordered_map<std::string, FieldText>;

// Field name → new field text; which text removes the field is the
// update's NullText.
using UpdateMap = std::vector<std::pair<std::string, std::string>>;

// How an update writes a removal. kRemoves: the text "null" removes the
// field (the callback envelope's rule, so a field never holds null).
// kStores: "null" is a value like any other, stored and reduced, and the
// empty text (never JSON) removes the field.
enum class NullText { kRemoves, kStores };

// An update ready to merge: each kept text already made into a FieldValue
// (null for a removal), so the escaping happens wherever the update is
// prepared (a node thread), not where it is merged.
using PreparedUpdate = std::vector<std::pair<std::string, FieldText>>;
PreparedUpdate prepare_update(UpdateMap update, NullText nulls = NullText::kRemoves);

// One merge that changed the state: its number within the run (1 for the
// first) and the names of the fields it added, changed or removed. Links to
// the merge before it for a bounded number of merges, then to nothing.
struct StateChange {
  uint64_t version = 0;
  std::vector<std::string> fields;
  std::shared_ptr<const StateChange> previous;
  uint64_t linked = 0;  // how many merges `previous` reaches back
};

// The state as one node job sees it: immutable and shareable across threads.
struct StateSnapshot {
  std::shared_ptr<const FieldMap> fields;
  std::shared_ptr<const StateChange> change;  // the last merge; null before the first

  uint64_t version() const { return change ? change->version : 0; }
};

// The names of the fields changed after version `since` up to `snapshot`
// (a name may repeat), or nullopt when those merges are not all linked from
// the snapshot any more or `since` is newer than the snapshot.
std::optional<std::vector<std::string>> fields_changed_since(const StateSnapshot& snapshot, uint64_t since);

class GraphState {
 public:
  // "initial_state must be a JSON object" for anything but an object; each
  // member's value becomes its compact JSON text.
  static Result<GraphState> encode_initial(const Json& initial_state);
  // The state of fields kept as texts (a store's), as they are.
  static GraphState from_texts(const std::vector<std::pair<std::string, std::string>>& fields);

  // Merges updates; returns how many fields were added, changed or removed.
  uint64_t apply_updates(PreparedUpdate updates);

  // The current fields, for reading on the owner's thread only.
  const FieldMap& fields() const { return *fields_; }

  // An immutable view of the current fields; later merges do not reach it.
  StateSnapshot snapshot() const { return {fields_, last_change_}; }

  // The last merge that changed something (null before the first), and its
  // number (0 before the first).
  const std::shared_ptr<const StateChange>& last_change() const { return last_change_; }
  uint64_t version() const { return last_change_ ? last_change_->version : 0; }

  // {"<field>": "<field text>", ...} with members in key order.
  Json to_result() const;

 private:
  explicit GraphState(std::shared_ptr<FieldMap> fields) : fields_(std::move(fields)) {}
  FieldMap& mutable_fields();

  std::shared_ptr<FieldMap> fields_;  // never null
  std::shared_ptr<const StateChange> last_change_;
};

// Writes a state as one JSON object whose member values are JSON strings
// holding each field's text (members in no particular order).
void write_state_text(std::string& out, const FieldMap& fields);

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_GRAPH_GRAPH_STATE_H_
