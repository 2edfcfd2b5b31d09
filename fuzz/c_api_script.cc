// The C interface driven by a call script: the input bytes choose a sequence
// of rc_ calls (engines, channels, publishes, waits with short timers,
// streams, small runs whose callback answers with fuzzed envelopes) and
// their arguments. Every call must answer with a response text that is a
// JSON object with a boolean "ok"; nothing may crash or hang. Values are
// conserved: every marked value published (an object {"fuzz_id":<n>}) is
// taken exactly once, by a host wait or a resumed node, or is still queued
// when the script ends.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "engine/json/json.h"
#include "flowloom_tarn_core.h"

namespace {

// Reads the script: bytes, small numbers and short strings, all of them
// defaulting to zero or empty once the input is used up.
class Script {
 public:
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string text() {
    const size_t length = byte() % 24;
    std::string out;
    while (out.size() < length && !done()) out.push_back(static_cast<char>(byte()));
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// The marked values of one script: published (by engine and channel) and
// seen in what waits and resumed nodes received. Thread safety: mu guards
// both; callbacks record from node threads.
struct Conservation {
  std::mutex mu;
  std::map<long long, std::pair<rc_engine*, std::string>> published;
  std::map<long long, int> seen;

  // Counts every marked value in `text` (an event or a resumed node's arg).
  void observe(std::string_view text) {
    static constexpr std::string_view kMark = "\"fuzz_id\":";
    std::lock_guard<std::mutex> lock(mu);
    for (std::size_t at = text.find(kMark); at != std::string_view::npos; at = text.find(kMark, at + 1)) {
      const long long id = std::atoll(std::string(text.substr(at + kMark.size(), 20)).c_str());
      if (published.count(id) != 0) ++seen[id];
    }
  }
};
Conservation* conservation = nullptr;  // the running script's

// Checks a response text and releases it.
void check(char* response) {
  if (response == nullptr) std::abort();
  auto parsed = flowloom::parse_json(response);
  if (!parsed || !parsed->is_object() || !parsed->contains("ok") || !(*parsed)["ok"].is_boolean()) std::abort();
  rc_string_free(response);
}

char* copy(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// A JSON string literal holding `text` (escaped by the engine's own writer).
std::string quoted(const std::string& text) { return flowloom::to_json_text(flowloom::Json(text)); }

// The callback of a scripted run: envelopes chosen by the script, at most a
// few calls per run, suspensions only on short timers. Callbacks may run on
// several node threads at once; `mu` serialises their reads of the script.
struct RunScript {
  Script* script;
  std::mutex mu;
  int calls = 0;              // guarded by mu
  std::atomic<int> entered{0};
  std::atomic<int> exited{0};
};

char* envelope_for(RunScript& run) {
  std::lock_guard<std::mutex> lock(run.mu);
  Script& s = *run.script;
  if (++run.calls > 6) return copy(R"({"ok":true,"payload":{}})");
  switch (s.byte() % 6) {
    case 0:
      return copy(R"({"ok":true,"payload":{"update":{)" + quoted(s.text()) + ":" + quoted(s.text()) +
                  R"(},"sends":[{"node":"n","arg":)" + std::to_string(s.byte()) + "}]}}");
    case 1:
      return copy(R"({"ok":true,"payload":{"sends":[{"node":"n"},{"node":)" + quoted(s.text()) + "}]}}");
    case 2:
      return copy(R"({"ok":true,"suspend":{"kind":"any_of","any_of":{"conditions":[{"kind":"timer","seconds":0.001},)"
                  R"({"kind":"channel","channel":)" + quoted(s.text()) + R"(,"min":1}]}}})");
    case 3:
      return copy(R"({"ok":false,"error":)" + quoted(s.text()) + "}");
    case 4:
      return copy(s.text());  // raw bytes: a decoding failure, or by chance an envelope
    default:
      return nullptr;
  }
}

char* scripted_callback(void* user_data, const char* /*node*/, const char* arg, const char* /*state*/) {
  auto* run = static_cast<RunScript*>(user_data);
  run->entered.fetch_add(1);
  // A resumed node's argument nests its earlier argument: only the event
  // that resumed it is new.
  auto parsed = flowloom::parse_json(arg);
  if (parsed && parsed->is_object() && parsed->contains("__fl_resume_event__")) {
    conservation->observe(flowloom::to_json_text((*parsed)["__fl_resume_event__"]));
  }
  char* envelope = envelope_for(*run);
  run->exited.fetch_add(1);
  return envelope;
}

}  // namespace

// Takes every value queued on `channel` until a wait of `seconds` finds
// none.
void drain(rc_engine* engine, const std::string& channel, const char* seconds) {
  const std::string request = R"({"conditions":[{"kind":"channel","channel":)" + quoted(channel) +
                              R"(,"min":1},{"kind":"timer","seconds":)" + seconds + "}]}";
  for (int i = 0; i < 64; ++i) {
    char* event = rc_wait_any_of_json(engine, request.c_str());
    const bool took = event != nullptr && std::strstr(event, R"("condition":"channel")") != nullptr;
    conservation->observe(event != nullptr ? event : "");
    check(event);
    if (!took) return;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script s(data, size);
  Conservation values;
  conservation = &values;
  long long next_id = 1000000007;
  std::vector<rc_engine*> engines;
  auto pick = [&]() -> rc_engine* { return engines.empty() ? nullptr : engines[s.byte() % engines.size()]; };
  for (int step = 0; step < 64 && !s.done(); ++step) {
    switch (s.byte() % 12) {
      case 0:
        if (engines.size() < 3) engines.push_back(rc_engine_new());
        break;
      case 1:
        if (!engines.empty()) {
          // Its channels go with it.
          std::erase_if(values.published, [&](const auto& entry) { return entry.second.first == engines.back(); });
          rc_engine_free(engines.back());
          engines.pop_back();
        }
        break;
      case 2:
        check(rc_add_async_channel(pick(), s.text().c_str()));
        break;
      case 3: {
        rc_engine* engine = pick();
        const std::string channel = s.text();
        const std::string channel_seen = channel.c_str();  // the name the library sees, up to a NUL
        if (s.byte() % 2 == 0) {
          check(rc_publish_json(engine, channel.c_str(), s.text().c_str()));
          break;
        }
        const long long id = next_id++;
        {
          // Recorded before the publish: a waiting node may take it at once.
          std::lock_guard<std::mutex> lock(values.mu);
          values.published[id] = {engine, channel_seen};
        }
        char* published = rc_publish_json(engine, channel.c_str(), (R"({"fuzz_id":)" + std::to_string(id) + "}").c_str());
        if (published == nullptr || std::strncmp(published, R"({"ok":true)", 10) != 0) {
          std::lock_guard<std::mutex> lock(values.mu);
          values.published.erase(id);
        }
        check(published);
        break;
      }
      case 4: {
        char* event = rc_wait_any_of_json(pick(), (R"({"conditions":[{"kind":"channel","channel":)" + quoted(s.text()) +
                                                   R"(,"min":1,"max":)" + std::to_string(s.byte() % 4) +
                                                   R"(},{"kind":"timer","seconds":0.001}]})")
                                                      .c_str());
        values.observe(event != nullptr ? event : "");
        check(event);
        break;
      }
      case 5:
        // Never a raw record: one that waits on a channel could wait for ever.
        check(rc_wait_all_of_json(pick(), s.byte() % 2 == 0
                                              ? R"({"conditions":[{"kind":"timer","seconds":0.001},{"kind":"timer","seconds":0}]})"
                                              : ("x" + s.text()).c_str()));
        break;
      case 6: {
        const std::string mode = s.byte() % 2 == 0 ? "custom" : s.text();
        check(rc_start_stream(pick(), mode.c_str()));
        break;
      }
      case 7:
        check(rc_add_custom_output_stream(pick(), s.text().c_str()));
        break;
      case 8: {
        // A receive follows only an accepted send to the same stream, so it
        // never waits.
        rc_engine* engine = pick();
        const std::string stream = s.text();
        char* sent = rc_send_custom_stream_event(engine, stream.c_str(), s.text().c_str());
        const bool accepted = sent != nullptr && std::strncmp(sent, R"({"ok":true)", 10) == 0;
        check(sent);
        if (accepted) check(rc_receive_stream_json(engine, stream.c_str()));
        break;
      }
      case 9:
        check(rc_close_all_streams(pick()));
        break;
      case 10: {
        RunScript run{&s};
        const std::string finish = s.byte() % 2 == 0 ? "n" : s.text();
        const std::string locks = s.byte() % 2 == 0 ? R"({"n":["f"]})" : s.text();
        check(rc_run_graph_json(pick(), "n", finish.c_str(), "{}", "null", nullptr, locks.c_str(), &run,
                                scripted_callback));
        // Callbacks still running once the run ended must be done before
        // `run` goes away.
        while (run.entered.load() != run.exited.load()) std::this_thread::yield();
        break;
      }
      default:
        (void)rc_get_updated_state_field_count(pick());
        rc_string_free(nullptr);
    }
  }
  std::set<std::pair<rc_engine*, std::string>> channels;
  for (const auto& entry : values.published) channels.insert(entry.second);
  for (const auto& [engine, channel] : channels) drain(engine, channel, "0.001");
  // A value that a wait of an ended run had taken goes back to its channel
  // on the run loop, shortly after the run returned: a missing value gets a
  // patient second look.
  for (const auto& entry : values.published) {
    if (values.seen.count(entry.first) == 0) drain(entry.second.first, entry.second.second, "0.5");
  }
  for (const auto& entry : values.published) {
    const auto seen = values.seen.find(entry.first);
    if (seen == values.seen.end() || seen->second != 1) std::abort();  // lost, or taken twice
  }
  for (rc_engine* engine : engines) rc_engine_free(engine);
  conservation = nullptr;
  return 0;
}
