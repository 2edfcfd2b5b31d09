// What the end of a run guarantees a C host: no callback starts after
// rc_run_graph_json has returned, and no channel value taken for the run is
// lost.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "engine/testing/c_api_test_support.h"
#include "flowloom_tarn_core.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

using namespace flowloom::c_api_testing;

std::string completed(const json& sends = json::array()) {
  return json{{"ok", true}, {"payload", {{"sends", sends}}}}.dump();
}

// A callback record that outlives the runs using it, and counts entries and
// exits: the pattern a host uses to learn when user_data may be released.
class CountedCallback {
 public:
  using Body = std::function<std::string(const std::string& node, const json& arg)>;
  explicit CountedCallback(Body body) : body_(std::move(body)) {}

  static char* call(void* user_data, const char* node, const char* arg, const char* /*state*/) {
    auto* self = static_cast<CountedCallback*>(user_data);
    self->entered_.fetch_add(1);
    char* envelope = malloc_copy(self->body_(node, json::parse(arg)));
    self->exited_.fetch_add(1);
    return envelope;
  }

  std::string run(rc_engine* engine, const char* entry, const char* finish, const std::string& input) {
    return take(rc_run_graph_json(engine, entry, finish, "{}", input.c_str(), nullptr, nullptr, this, call));
  }

  // Waits (bounded) until every callback that entered has returned.
  bool wait_until_idle() const {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (entered_.load() != exited_.load()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  Body body_;
  std::atomic<int> entered_{0};
  std::atomic<int> exited_{0};
};

using CApiRunEnd = EngineTest;

TEST_F(CApiRunEnd, NoCallbackStartsAfterTheRunReturned) {
  std::atomic<bool> returned{false};
  std::atomic<int> started_late{0};
  CountedCallback callback([&](const std::string& node, const json&) {
    if (returned.load()) started_late.fetch_add(1);
    if (node == "entry") {
      json sends = json::array({{{"node", "fin"}}});
      for (int i = 0; i < 20; ++i) sends.push_back({{"node", "slow"}, {"arg", i}});
      return completed(sends);
    }
    if (node == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return completed();
  });
  std::string answer = callback.run(engine_, "entry", "fin", "null");
  returned.store(true);
  ASSERT_EQ(json::parse(answer)["ok"], true) << answer;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time for queued nodes to (wrongly) start
  ASSERT_TRUE(callback.wait_until_idle());
  EXPECT_EQ(started_late.load(), 0);
}

// Each run races a publish against its finish: the waiting node's value is
// either delivered to it, or, once the run has ended, back in the channel.
TEST_F(CApiRunEnd, ValuesTakenForAnEndedRunGoBackToTheirChannel) {
  ASSERT_EQ(take(rc_add_async_channel(engine_, "c")), R"({"ok":true})");
  constexpr int kRuns = 300;
  std::mutex mu;
  std::multiset<int> seen;  // guarded by mu
  rc_engine* engine = engine_;
  CountedCallback callback([&](const std::string& node, const json& arg) -> std::string {
    if (node == "entry") return completed(json::array({{{"node", "waiter"}}, {{"node", "publisher"}, {"arg", arg}}}));
    if (node == "waiter") {
      if (arg.contains("__fl_resume_event__")) {
        std::lock_guard<std::mutex> lock(mu);
        seen.insert(arg["__fl_resume_event__"]["value"].get<int>());
        return completed();
      }
      return json{{"ok", true},
                  {"suspend", {{"kind", "condition"}, {"condition", {{"kind", "channel"}, {"channel", "c"}, {"min", 1}}}}}}
          .dump();
    }
    if (node == "publisher") {
      EXPECT_EQ(take(rc_publish_json(engine, "c", arg.dump().c_str())), R"({"ok":true})");
      return completed(json::array({{{"node", "fin"}}}));
    }
    return completed();
  });
  for (int i = 0; i < kRuns; ++i) {
    std::string answer = callback.run(engine_, "entry", "fin", std::to_string(i));
    ASSERT_EQ(json::parse(answer)["ok"], true) << answer;
  }
  ASSERT_TRUE(callback.wait_until_idle());
  // Values given back by waits of ended runs may arrive a little later.
  std::multiset<int> drained;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (seen.size() + drained.size() < static_cast<std::size_t>(kRuns) && Clock::now() < deadline) {
    json reply = json::parse(take(rc_wait_any_of_json(
        engine_, R"({"conditions":[{"kind":"channel","channel":"c","min":1,"max":100000},{"kind":"timer","seconds":0.05}]})")));
    ASSERT_EQ(reply["ok"], true) << reply;
    const json& event = reply["event"];
    if (event["condition"] != "channel") continue;
    if (event["value"].is_array()) {
      for (const json& v : event["value"]) drained.insert(v.get<int>());
    } else {
      drained.insert(event["value"].get<int>());
    }
  }
  std::lock_guard<std::mutex> lock(mu);
  std::multiset<int> all = seen;
  all.insert(drained.begin(), drained.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kRuns));
  int expected = 0;
  for (int v : all) EXPECT_EQ(v, expected++);
}

// A child made by fork() builds its own pools: a new engine works there, and
// an engine of the parent answers with an error instead of hanging.
TEST_F(CApiRunEnd, ForkedChildRunsNewEnginesAndRefusesOldOnes) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not support starting threads after a multi-threaded fork";
#endif
  CountedCallback callback([](const std::string&, const json&) { return completed(); });
  ASSERT_EQ(json::parse(callback.run(engine_, "a", "a", "null"))["ok"], true);  // the pools are busy
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    alarm(20);  // a hang ends the child with SIGALRM, failing the test
    rc_engine* fresh = rc_engine_new();
    const bool ran = json::parse(callback.run(fresh, "a", "a", "null"))["ok"] == true;
    const std::string waited = take(rc_wait_any_of_json(fresh, R"({"conditions":[{"kind":"timer","seconds":0.01}]})"));
    const std::string refused = take(rc_add_async_channel(engine_, "c"));
    rc_engine_free(engine_);  // left alone, never a hang
    rc_engine_free(fresh);
    const bool ok = ran && waited.rfind(R"({"ok":true)", 0) == 0 &&
                    refused == R"({"ok":false,"error":"engine was created before fork() and cannot be used in this process; create a new one"})";
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
