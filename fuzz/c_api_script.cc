// The C interface driven by a call script: the input bytes choose a sequence
// of rc_ calls (engines, channels, publishes, waits with short timers,
// streams, small runs whose callback answers with fuzzed envelopes) and
// their arguments. Every call must answer with a response text that is a
// JSON object with a boolean "ok"; nothing may crash or hang.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <mutex>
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

char* scripted_callback(void* user_data, const char* /*node*/, const char* /*arg*/, const char* /*state*/) {
  auto* run = static_cast<RunScript*>(user_data);
  run->entered.fetch_add(1);
  char* envelope = envelope_for(*run);
  run->exited.fetch_add(1);
  return envelope;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script s(data, size);
  std::vector<rc_engine*> engines;
  auto pick = [&]() -> rc_engine* { return engines.empty() ? nullptr : engines[s.byte() % engines.size()]; };
  for (int step = 0; step < 64 && !s.done(); ++step) {
    switch (s.byte() % 12) {
      case 0:
        if (engines.size() < 3) engines.push_back(rc_engine_new());
        break;
      case 1:
        if (!engines.empty()) {
          rc_engine_free(engines.back());
          engines.pop_back();
        }
        break;
      case 2:
        check(rc_add_async_channel(pick(), s.text().c_str()));
        break;
      case 3: {
        const std::string channel = s.text();
        check(rc_publish_json(pick(), channel.c_str(), s.text().c_str()));
        break;
      }
      case 4:
        check(rc_wait_any_of_json(pick(), (R"({"conditions":[{"kind":"channel","channel":)" + quoted(s.text()) +
                                           R"(,"min":1,"max":)" + std::to_string(s.byte() % 4) +
                                           R"(},{"kind":"timer","seconds":0.001}]})")
                                              .c_str()));
        break;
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
  for (rc_engine* engine : engines) rc_engine_free(engine);
  return 0;
}
