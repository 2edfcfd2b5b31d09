// rc_set_log_callback: the diagnostic lines for a C host.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/testing/c_api_test_support.h"
#include "engine/testing/hang_bound.h"
#include "flowloom_tarn_core.h"

namespace {

using namespace flowloom::c_api_testing;

// Collects the forwarded lines. The mutex is needed because `collect` appends from the library's
// forwarding thread while the test thread reads through `has`.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;

  // Reports whether any collected line contains `part` as a substring, so a check can match one
  // fragment of a longer line.
  bool has(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu);
    for (const std::string& line : lines) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

// The C log callback. `user_data` must be the `Lines` passed to rc_set_log_callback, and each line
// is copied in.
void collect(void* user_data, const char* line) {
  auto* lines = static_cast<Lines*>(user_data);
  std::lock_guard<std::mutex> lock(lines->mu);
  lines->lines.emplace_back(line);
}

// Node callback. "start" sends two "w" nodes and every other node ends with an empty payload; with
// the lock table giving "w" the field "f", the second "w" conflicts with the first.
char* send_w_twice(void*, const char* node, const char*, const char*) {
  const std::string envelope = std::string(node) == "start"
                                   ? R"({"ok":true,"payload":{"sends":[{"node":"w"},{"node":"w"}]}})"
                                   : R"({"ok":true,"payload":{}})";
  return malloc_copy(envelope);
}

TEST_F(EngineTest, LogLinesReachTheCallbackWhileItIsSet) {
  Lines lines;
  EXPECT_EQ(take(rc_set_log_callback(collect, &lines)), R"({"ok":true})");
  EXPECT_EQ(take(rc_run_graph_json(engine_, "start", "none", "{}", "null", nullptr, R"({"w":["f"]})", nullptr,
                                   send_w_twice)),
            R"({"ok":true,"state":{}})");
  // Lines arrive asynchronously, so the check polls for up to the hang bound instead of asserting
  // once.
  const auto deadline = std::chrono::steady_clock::now() + flowloom::testing::hang_bound();
  while (!lines.has("enqueue node=w due to lock conflict (requested=[\"f\"])") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The line must also carry the "[flowloom-runloop]" tag right after a closing bracket.
  EXPECT_TRUE(lines.has("][flowloom-runloop] enqueue node=w due to lock conflict"));
  EXPECT_EQ(take(rc_set_log_callback(nullptr, nullptr)), R"({"ok":true})");
  // Off: nothing more arrives, and `lines` may go.
  EXPECT_EQ(take(rc_add_async_channel(engine_, "quiet")), R"({"ok":true})");
  // Gives the forwarding thread time to deliver any line for "quiet" before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(lines.has("quiet"));
}

}  // namespace
