/*
 * Parses the per-node lock table from JSON source text and gates one run's nodes on it. gate()
 * either takes all of a node's fields or logs and queues the node. record() files the taken fields
 * under a job sequence, and release() frees them by that sequence. Fields taken by gate() but
 * never recorded stay held, because release() finds them only through records_.
 */
#include "engine/field_locks.h"

#include <cstdio>

#include "engine/diagnostics.h"

namespace flowloom {

Result<NodeLockTable> parse_node_lock_table(std::string_view text) {
  auto doc = parse_source(text);
  if (!doc) return std::move(doc).take_error();
  const SourceValue& root = doc->root();
  // Any root that is not an object, such as an array, fails before any member is read.
  if (root.kind != SourceValue::Kind::kObject) return doc->invalid_type(root, "a map");
  NodeLockTable table;
  for (const SourceMember& m : root.members) {
    if (m.value.kind != SourceValue::Kind::kArray) return doc->invalid_type(m.value, "a sequence");
    std::vector<std::string> fields;
    fields.reserve(m.value.items.size());
    for (const SourceValue& item : m.value.items) {
      auto field = decode_string(*doc, item);
      if (!field) return std::move(field).take_error();
      fields.push_back(std::move(*field));
    }
    table[m.key] = std::move(fields);  // a repeated node keeps its last list
  }
  return table;
}

std::string debug_field_list(const std::vector<std::string>& fields) {
  std::string out = "[";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char ch : fields[i]) {
      // Casting to unsigned keeps bytes of 0x80 and above out of the control-code test, so they
      // are copied unchanged.
      const auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
          } else {
            out += ch;
          }
      }
    }
    out += '"';
  }
  return out + "]";
}

std::vector<std::string> FieldLocks::requested(const std::string& node) const {
  std::vector<std::string> fields;
  auto it = table_->find(node);
  if (it == table_->end()) return fields;
  for (const std::string& field : it->second) {
    // Empty names are dropped, so a node listing only "" locks nothing. Duplicates stay, and the
    // set locked_ absorbs them.
    if (!field.empty()) fields.push_back(field);
  }
  return fields;
}

std::optional<std::vector<std::string>> FieldLocks::gate(const std::string& node, Json& arg) {
  std::vector<std::string> fields = requested(node);
  // An empty request, or nothing held yet, skips the scan and admits at once.
  if (!fields.empty() && !locked_.empty()) {
    for (const std::string& field : fields) {
      if (locked_.count(field) == 0) continue;
      if (debug_enabled()) {
        log_line("enqueue node=" + node + " due to lock conflict (requested=" + debug_field_list(fields) +
                 ")");
      }
      // arg is moved from only here; an admitted node leaves the caller's arg untouched.
      deferred_.push_back(Deferred{node, std::move(arg)});
      return std::nullopt;
    }
  }
  for (const std::string& field : fields) locked_.insert(field);
  return fields;
}

void FieldLocks::record(uint64_t sequence, std::vector<std::string> fields) {
  // An empty list is not recorded, so a later release of that sequence does nothing.
  if (!fields.empty()) records_.emplace(sequence, std::move(fields));
}

void FieldLocks::release(uint64_t sequence) {
  auto it = records_.find(sequence);
  if (it == records_.end()) return;
  // A field listed twice is erased on its first occurrence; the second erase finds nothing.
  for (const std::string& field : it->second) locked_.erase(field);
  records_.erase(it);
}

FieldLocks::Deferred FieldLocks::pop_deferred() {
  // Precondition: the queue is non-empty, so check has_deferred() first, since front() on an empty
  // deque is undefined.
  Deferred front = std::move(deferred_.front());
  deferred_.pop_front();
  return front;
}

}  // namespace flowloom
