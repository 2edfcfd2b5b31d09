/*
 * Gates one run's nodes on named fields. gate() takes all requested fields or defers the node
 * under a growing key, indexed by field in waiting_on_. After the caller records taken fields
 * under a job sequence, release() frees them and notes freed fields that have waiters.
 * admit_after_release() then walks only those fields' waiters in key order. The expected order per
 * job is gate, record, release, then admit_after_release, recording each Admitted's fields.
 */
#include "engine/graph/field_locks.h"

#include <algorithm>
#include <cstdio>

#include "engine/runtime/diagnostics.h"

namespace flowloom {

std::string debug_field_list(const std::vector<std::string>& fields) {
  std::string out = "[";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char ch : fields[i]) {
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

namespace {

void log_conflict(const std::string& node, const std::vector<std::string>& fields) {
  log_line("enqueue node=" + node + " due to lock conflict (requested=" + debug_field_list(fields) + ")");
}

}  // namespace

std::vector<std::string> FieldLocks::requested(const std::string& node) const {
  std::vector<std::string> fields;
  auto it = table_->find(node);
  if (it == table_->end()) return fields;
  for (const std::string& field : it->second) {
    if (!field.empty()) fields.push_back(field);
  }
  return fields;
}

bool FieldLocks::all_free(const std::vector<std::string>& fields) const {
  // With nothing held, every request is free, the empty one included.
  if (locked_.empty()) return true;
  for (const std::string& field : fields) {
    if (locked_.count(field) != 0) return false;
  }
  return true;
}

void FieldLocks::take(const std::vector<std::string>& fields) {
  for (const std::string& field : fields) locked_.insert(field);
}

std::optional<std::vector<std::string>> FieldLocks::gate(const std::string& node, Json& arg, uint64_t tag) {
  std::vector<std::string> fields = requested(node);
  if (all_free(fields)) {
    take(fields);
    return fields;
  }
  if (debug_enabled()) log_conflict(node, fields);
  // Keys only grow, so key order is arrival order. An empty request is always free, so a deferred
  // node has at least one field and thus sits under some waiting_on_ entry.
  const uint64_t key = next_deferred_key_++;
  for (const std::string& field : fields) waiting_on_[field].insert(key);
  deferred_.emplace(key, DeferredNode{node, std::move(arg), std::move(fields), tag});
  return std::nullopt;
}

void FieldLocks::record(uint64_t sequence, std::vector<std::string> fields) {
  if (!fields.empty()) records_.emplace(sequence, std::move(fields));
}

void FieldLocks::release(uint64_t sequence) {
  auto it = records_.find(sequence);
  if (it == records_.end()) return;
  for (std::string& field : it->second) {
    // erase returns 0 for a field already freed earlier in this record, so ["q","q"] pushes q
    // once. Fields nobody waits on are skipped.
    if (locked_.erase(field) != 0 && waiting_on_.count(field) != 0) released_.push_back(std::move(field));
  }
  records_.erase(it);
}

FieldLocks::DeferredNode FieldLocks::unqueue(std::map<uint64_t, DeferredNode>::iterator it) {
  for (const std::string& field : it->second.fields) {
    auto waiting = waiting_on_.find(field);
    if (waiting == waiting_on_.end()) continue;
    waiting->second.erase(it->first);
    // Dropping empty sets keeps a waiting_on_ entry meaning a live waiter, which release() relies
    // on.
    if (waiting->second.empty()) waiting_on_.erase(waiting);
  }
  DeferredNode node = std::move(it->second);
  deferred_.erase(it);
  return node;
}

std::vector<FieldLocks::Admitted> FieldLocks::admit_after_release() {
  std::vector<Admitted> admitted;
  std::vector<std::string> released;
  // Swapping empties released_, so fields freed later are collected for the next call.
  released.swap(released_);
  // One cursor per released field over the keys waiting on it, merged in key
  // order. A field taken again ends its cursor: every key after it requests
  // that field too, so none of them can be admitted now.
  struct Cursor {
    const std::string* field;
    uint64_t key;
  };
  // Used as the heap order, it keeps the smallest key on top.
  auto later = [](const Cursor& a, const Cursor& b) { return a.key > b.key; };
  std::vector<Cursor> cursors;
  for (const std::string& field : released) {  // `released` outlives every cursor
    auto waiting = waiting_on_.find(field);
    // A field taken again since its release, or one with no waiters, gets no cursor.
    if (waiting != waiting_on_.end() && locked_.count(field) == 0) {
      cursors.push_back({&field, *waiting->second.begin()});
    }
  }
  std::make_heap(cursors.begin(), cursors.end(), later);
  while (!cursors.empty()) {
    std::pop_heap(cursors.begin(), cursors.end(), later);
    Cursor cursor = cursors.back();
    cursors.pop_back();
    // A field taken by a node admitted earlier in this loop ends its cursor here.
    if (locked_.count(*cursor.field) != 0) continue;
    auto waiting = waiting_on_.find(*cursor.field);
    // The set may be gone if its last waiter was admitted through another field.
    if (waiting == waiting_on_.end()) continue;
    // Moves the cursor past `cursor.key` before the node behind it may leave.
    auto next = waiting->second.upper_bound(cursor.key);
    if (next != waiting->second.end()) {
      cursors.push_back({cursor.field, *next});
      std::push_heap(cursors.begin(), cursors.end(), later);
    }
    auto it = deferred_.find(cursor.key);
    // Example: keys 3 {x}, 5 {x,y}, 8 {y}, with x and y released. 3 is admitted and takes x, which
    // ends the x cursor and blocks 5, and the y cursor then admits 8. The result is [3, 8], as one
    // full pass gives.
    if (it == deferred_.end() || !all_free(it->second.fields)) continue;  // admitted via another field, or blocked
    take(it->second.fields);
    DeferredNode node = unqueue(it);
    admitted.push_back(Admitted{std::move(node.node), std::move(node.arg), std::move(node.fields), node.tag});
  }
  return admitted;
}

std::vector<std::string> FieldLocks::blocking_fields(const std::string& node) const {
  std::vector<std::string> fields = requested(node);
  // Keeps only the requested fields now held; an unlisted node gives an empty list.
  std::erase_if(fields, [this](const std::string& field) { return locked_.count(field) == 0; });
  return fields;
}

void FieldLocks::log_deferred() const {
  // Unlike gate(), this does not check debug_enabled() itself.
  for (const auto& [key, node] : deferred_) log_conflict(node.node, node.fields);
}

}  // namespace flowloom
