/*
 * Runs a graph without a scheduler, using a FIFO queue of dispatched nodes. Each node carries its
 * name, its parsed argument and a shared snapshot of the state text. Each node goes through
 * call_node_body as the engine's callback would. Its envelope is parsed, its update is merged into
 * a map of field texts, and its sends are queued with one state text built for all of them.
 */
#include "host_floor.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

namespace flowloom::bench {
namespace {

using nlohmann::json;

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// True when one of the eight bytes of `word` is below 0x20, '"' or '\\'.
bool needs_escape(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  // Uses the zero-byte test. Subtracting 1 from each byte sets a byte's high bit by borrow where
  // that byte was 0, and & ~v drops bytes whose high bit was already set. Subtracting 0x20 instead
  // tests for bytes below 0x20, and XOR with a repeated '"' or '\\' turns those bytes into zeros.
  auto has_zero = [](uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  return ((word - kOnes * 0x20) & ~word & kHighs) != 0 || has_zero(word ^ (kOnes * '"')) ||
         has_zero(word ^ (kOnes * '\\'));
}

// Appends `text` as a JSON string: runs of plain bytes are found eight at a
// time and copied whole.
void append_json_string(std::string& out, const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (uint64_t word; i + 8 <= text.size(); i += 8) {
      std::memcpy(&word, text.data() + i, 8);
      // A flagged word ends the fast scan at its first byte. The byte checks below then decide
      // that byte, and the next outer pass resumes word scanning one byte later.
      if (needs_escape(word)) break;
    }
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the pending run of plain bytes before the escape. For ab"c this appends ab, then \",
    // and the trailing c is appended after the loop.
    out.append(text, plain_from, i - plain_from);
    plain_from = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += "\\u00"; out += kHex[c >> 4]; out += kHex[c & 15];
    }
  }
  out.append(text, plain_from, std::string::npos);
  out += '"';
}

std::shared_ptr<const std::string> state_text(const std::map<std::string, std::string>& state) {
  auto text = std::make_shared<std::string>("{");
  // std::map iterates in name order, so equal states always give equal texts.
  for (const auto& [name, field] : state) {
    if (text->size() > 1) *text += ',';
    append_json_string(*text, name);
    *text += ':';
    append_json_string(*text, field);
  }
  *text += '}';
  return text;
}

struct Dispatched {
  std::string node;
  json arg;
  std::shared_ptr<const std::string> state;  // the state text at dispatch
};

}  // namespace

FloorRun run_floor(const std::string& initial_state, const std::string& input, NodeBody& body) {
  FloorRun run;
  const json initial = json::parse(initial_state);
  // Field values are kept as JSON texts: a string "a" is stored with its quotes, and a number 1 as
  // 1.
  for (const auto& [name, value] : initial.items()) run.state[name] = value.dump();
  std::deque<Dispatched> queue;
  queue.push_back({"entry", json::parse(input), state_text(run.state)});
  while (!queue.empty()) {
    Dispatched job = std::move(queue.front());
    queue.pop_front();
    const std::string arg_text = job.arg.dump();
    std::unique_ptr<char, FreeDeleter> envelope(
        call_node_body(&body, job.node.c_str(), arg_text.c_str(), job.state->c_str()));
    json reply = json::parse(envelope.get());
    if (!reply.value("ok", false)) throw std::runtime_error("floor node failed: " + reply.dump());
    const json& payload = reply["payload"];
    if (auto update = payload.find("update"); update != payload.end()) {
      for (const auto& [field, text] : update->items()) {
        const std::string& new_text = text.get_ref<const std::string&>();
        // The text null removes the field. erase returns 0 or 1, so removing an absent field
        // counts no change.
        if (new_text == "null") {
          run.changes += run.state.erase(field);
        } else if (auto [it, added] = run.state.try_emplace(field, new_text); added || it->second != new_text) {
          it->second = new_text;
          ++run.changes;
        }
      }
    }
    if (auto sends = payload.find("sends"); sends != payload.end() && !sends->empty()) {
      // Every send of this node sees the state as it is now.
      std::shared_ptr<const std::string> state = state_text(run.state);
      // A send without arg gets null as its argument.
      for (const json& send : *sends) queue.push_back({send["node"].get<std::string>(), send.value("arg", json()), state});
    }
    ++run.executions;
  }
  return run;
}

}  // namespace flowloom::bench
