/*
 * Keeps a run's fields in a copy-on-write map of shared, immutable FieldValues, each holding its
 * text and its JSON-escaped member. prepare_update turns raw texts into FieldValues, or into null
 * for a removal, off the owner's thread. apply_updates then merges them, copying the map only
 * while a snapshot still shares it. Each merge that changes something becomes a numbered
 * StateChange linked to earlier ones up to a bounded chain, which fields_changed_since walks.
 * to_result and write_state_text render the current map, the latter by concatenating the cached
 * members.
 */
#include "engine/graph/graph_state.h"

#include <algorithm>
#include <map>

namespace flowloom {
namespace {

// Merges linked from the newest one; older ones are released.
constexpr uint64_t kLinkedChanges = 64;

}  // namespace

// The member is escaped once here, so write_state_text only copies it; the 8 spare bytes cover the
// quotes and colon plus a little room for escapes.
FieldValue::FieldValue(std::string_view name, std::string text) : text_(std::move(text)) {
  member_.reserve(name.size() + text_.size() + 8);
  write_json_string(member_, name);
  member_ += ':';
  write_json_string(member_, text_);
}

PreparedUpdate prepare_update(UpdateMap update, NullText nulls) {
  PreparedUpdate prepared;
  prepared.reserve(update.size());
  // Matched by exact bytes: with kRemoves only the text null removes, so " null" is stored; with
  // kStores only the empty text removes.
  const std::string_view removal = nulls == NullText::kRemoves ? "null" : "";
  for (auto& [name, text] : update) {
    FieldText value = text == removal ? nullptr : std::make_shared<const FieldValue>(name, std::move(text));
    prepared.emplace_back(std::move(name), std::move(value));
  }
  return prepared;
}

// Walks from the newest change back while versions exceed `since`, so names come newest first and
// may repeat. If `since` equals the snapshot's version, the result is empty.
std::optional<std::vector<std::string>> fields_changed_since(const StateSnapshot& snapshot, uint64_t since) {
  if (since > snapshot.version()) return std::nullopt;
  std::vector<std::string> fields;
  for (const StateChange* change = snapshot.change.get(); change != nullptr && change->version > since;
       change = change->previous.get()) {
    // A change reaches back `linked` merges, down to version - linked. With version 10 and linked
    // 3, since 6 passes (10 - 6 = 4) but since 5 fails (5 > 4).
    if (change->version - since > change->linked + 1) return std::nullopt;  // the chain ends too early
    fields.insert(fields.end(), change->fields.begin(), change->fields.end());
  }
  return fields;
}

Result<GraphState> GraphState::encode_initial(const Json& initial_state) {
  if (!initial_state.is_object()) return Error{"initial_state must be a JSON object", ErrorCode::kInvalidRequest};
  auto fields = std::make_shared<FieldMap>();
  fields->reserve(initial_state.size());
  for (const auto& [key, value] : initial_state.items()) {
    fields->emplace(key, std::make_shared<const FieldValue>(key, to_json_text(value)));
  }
  return GraphState(std::move(fields));
}

GraphState GraphState::from_texts(const std::vector<std::pair<std::string, std::string>>& fields) {
  auto map = std::make_shared<FieldMap>();
  map->reserve(fields.size());
  for (const auto& [name, text] : fields) map->emplace(name, std::make_shared<const FieldValue>(name, text));
  return GraphState(std::move(map));
}

FieldMap& GraphState::mutable_fields() {
  // Snapshots are made and dropped on the owner's thread only (node jobs hand
  // theirs back with their results), so a count of 1 means nobody else can
  // see the map, and every read of it happened before.
  if (fields_.use_count() > 1) fields_ = std::make_shared<FieldMap>(*fields_);
  return *fields_;
}

uint64_t GraphState::apply_updates(PreparedUpdate updates) {
  if (updates.empty()) return 0;
  FieldMap& fields = mutable_fields();
  auto change = std::make_shared<StateChange>();
  for (auto& [name, value] : updates) {
    if (value == nullptr) {
      if (fields.erase(name) != 0) change->fields.push_back(std::move(name));
      continue;
    }
    auto it = fields.find(name);
    if (it != fields.end()) {
      // Texts are compared byte for byte, so "1" to "1.0" counts as a change.
      if (it->second->text() == value->text()) continue;
      it->second = std::move(value);
    } else {
      it = fields.emplace(name, std::move(value)).first;
    }
    change->fields.push_back(std::move(name));
  }
  const uint64_t changed = change->fields.size();
  // A merge that changes nothing takes no version number.
  if (changed == 0) return 0;
  if (last_change_) {
    change->version = last_change_->version + 1;
    if (last_change_->linked + 1 < kLinkedChanges) {
      change->linked = last_change_->linked + 1;
      change->previous = std::move(last_change_);
    }
  } else {
    change->version = 1;
  }
  last_change_ = std::move(change);
  return changed;
}

Json GraphState::to_result() const {
  Json result = Json::object();
  auto& members = result.get_ref<Json::object_t&>();
  // Each value is the field text as a JSON string, not parsed JSON.
  for (const auto& [name, value] : *fields_) members.emplace(name, value->text());
  return result;
}

void write_state_text(std::string& out, const FieldMap& fields) {
  // 2 is for the braces, and one byte per field covers the commas.
  std::size_t size = 2 + fields.size();
  for (const auto& [name, value] : fields) size += value->member().size();
  out.reserve(out.size() + size);
  out += '{';
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out += ',';
    first = false;
    out += value->member();
  }
  out += '}';
}

}  // namespace flowloom
