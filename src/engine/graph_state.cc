/*
 * Keeps a run's state as a shared map from each field name to that field's compact JSON text. The
 * map is copied on write, so snapshots that still hold the old map stay unchanged. encode_initial
 * builds the map from a JSON object, and apply_updates merges update texts into it and counts the
 * real changes. to_result and write_state_text turn it back into an object whose members are the
 * field texts as strings.
 */
#include "engine/graph_state.h"

#include <algorithm>
#include <map>

namespace flowloom {

Result<GraphState> GraphState::encode_initial(const Json& initial_state) {
  if (!initial_state.is_object()) return Error{"initial_state must be a JSON object"};
  auto fields = std::make_shared<FieldMap>();
  fields->reserve(initial_state.size());
  for (const auto& [key, value] : initial_state.items()) {
    fields->emplace(key, std::make_shared<const std::string>(to_json_text(value)));
  }
  return GraphState(std::move(fields));
}

FieldMap& GraphState::mutable_fields() {
  // Snapshots only ever give references away (on this thread) and drop them
  // (on any thread), so a count of 1 means nobody else can see the map.
  if (fields_.use_count() > 1) fields_ = std::make_shared<FieldMap>(*fields_);
  return *fields_;
}

uint64_t GraphState::apply_updates(UpdateMap updates) {
  // An empty update returns before mutable_fields, so it never copies a shared map.
  if (updates.empty()) return 0;
  FieldMap& fields = mutable_fields();
  uint64_t changed = 0;
  for (auto& [name, text] : updates) {
    // Only the exact text "null" deletes a field. erase returns 0 or 1, so removing a missing
    // field adds nothing to the count.
    if (text == "null") {
      changed += fields.erase(name);
      continue;
    }
    auto it = fields.find(name);
    if (it != fields.end()) {
      // Texts are compared byte by byte: "1" against "1.0" counts as a change, while identical
      // text is skipped and not counted.
      if (*it->second == text) continue;
      it->second = std::make_shared<const std::string>(std::move(text));
    } else {
      fields.emplace(name, std::make_shared<const std::string>(std::move(text)));
    }
    ++changed;
  }
  return changed;
}

Json GraphState::to_result() const {
  Json result = Json::object();
  auto& members = result.get_ref<Json::object_t&>();
  for (const auto& [name, text] : *fields_) members.emplace(name, *text);
  return result;
}

void write_state_text(std::string& out, const FieldMap& fields) {
  std::size_t size = 2;
  // The 8 extra bytes per field allow for the quotes, colon and comma around each pair. Escaping
  // can still grow the text past this estimate.
  for (const auto& [name, text] : fields) size += name.size() + text->size() + 8;
  out.reserve(out.size() + size);
  out += '{';
  bool first = true;
  for (const auto& [name, text] : fields) {
    if (!first) out += ',';
    first = false;
    write_json_string(out, name);
    out += ':';
    write_json_string(out, *text);
  }
  out += '}';
}

}  // namespace flowloom
