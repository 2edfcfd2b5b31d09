/*
 * Parses a run's node lock table from source text, checking each shape with the decoder's own type
 * errors so that every failure carries its position.
 */
#include "engine/graph/node_lock_table.h"

#include "engine/json/json.h"

namespace flowloom {

Result<NodeLockTable> parse_node_lock_table(std::string_view text) {
  auto doc = parse_source(text);
  if (!doc) return std::move(doc).take_error();
  const SourceValue& root = doc->root();
  if (root.kind != SourceValue::Kind::kObject) return doc->invalid_type(root, "a map");
  NodeLockTable table;
  for (const SourceMember& m : root.members) {
    if (m.value.kind != SourceValue::Kind::kArray) return doc->invalid_type(m.value, "a sequence");
    std::vector<std::string> fields;
    fields.reserve(m.value.items.size());
    for (const SourceValue& item : m.value.items) {
      // Each field name must decode as a string; the first item that does not ends the parse with
      // its error, and no partial table is returned.
      auto field = decode_string(*doc, item);
      if (!field) return std::move(field).take_error();
      fields.push_back(std::move(*field));
    }
    table[m.key] = std::move(fields);  // a repeated node keeps its last list
  }
  return table;
}

}  // namespace flowloom
