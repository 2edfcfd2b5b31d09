// Completion-style callbacks through the C interface: the host is handed a
// node call and completes it later, from any thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine/testing/c_api_test_support.h"
#include "engine/testing/hang_bound.h"
#include "flowloom_tarn_core.h"

namespace {

using nlohmann::json;
using namespace flowloom::c_api_testing;
using flowloom::testing::hang_bound;

double bound_seconds() { return std::chrono::duration<double>(hang_bound()).count(); }

// The host side: calls handed to the callback wait in a queue until the
// test takes them, on whatever thread it likes.
struct PendingCalls {
  struct Call {
    rc_node_call* call;
    std::string node;
    json arg;
  };

  static void callback(void* user_data, rc_node_call* call, const char* node, const char* arg, const char*) {
    auto& self = *static_cast<PendingCalls*>(user_data);
    std::lock_guard<std::mutex> lock(self.mu);
    self.calls.push_back(Call{call, node, json::parse(arg)});
    self.changed.notify_all();
  }

  // Waits until at least `n` calls wait, then takes them all.
  std::vector<Call> take_at_least(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(changed.wait_for(lock, hang_bound(), [&] { return calls.size() >= n; })) << calls.size();
    std::vector<Call> taken(calls.begin(), calls.end());
    calls.clear();
    return taken;
  }

  std::mutex mu;
  std::condition_variable changed;
  std::deque<Call> calls;
};

json complete(rc_node_call* call, const std::string& envelope) {
  return json::parse(take(rc_node_call_complete_json(call, envelope.c_str())));
}

class CApiAsync : public EngineTest {};

json finish(rc_run* run) {
  json answer = json::parse(take(rc_run_wait_json(run, bound_seconds())));
  rc_run_free(run);
  return answer;
}

// A fan-out of 200 nodes, all handed out at once though the node pool has a
// few threads, completed by another thread of the host.
TEST_F(CApiAsync, AFanOutWaitsOnTheHostWithoutHoldingNodeThreads) {
  PendingCalls pending;
  rc_run* run = rc_run_start_async_json(engine_, R"({"entry":"fan","finish":"never","reducers":{"sum":"add"}})",
                                        &pending, PendingCalls::callback);
  std::vector<PendingCalls::Call> fan = pending.take_at_least(1);
  ASSERT_EQ(fan.size(), 1u);
  json sends = json::array();
  for (int i = 0; i < 200; ++i) sends.push_back({{"node", "leaf"}, {"arg", i}});
  EXPECT_EQ(complete(fan[0].call, completed(json::object(), sends)), json::parse(R"({"ok":true,"used":true})"));
  std::vector<PendingCalls::Call> leaves = pending.take_at_least(200);
  ASSERT_EQ(leaves.size(), 200u);  // every leaf waits on the host at once
  std::thread completer([&] {
    for (const auto& leaf : leaves) complete(leaf.call, completed({{"sum", leaf.arg.dump()}}));
  });
  completer.join();
  EXPECT_EQ(finish(run), json::parse(R"({"ok":true,"done":true,"state":{"sum":"19900"}})"));
}

// Calls completed after their run was cancelled are dropped, a call is
// completed once, and a value never handed out is refused, never read.
TEST_F(CApiAsync, ACallIsCompletedOnceAndLateOutcomesAreDropped) {
  PendingCalls pending;
  rc_run* run = rc_run_start_async_json(engine_, R"({"entry":"a","finish":"a"})", &pending, PendingCalls::callback);
  std::vector<PendingCalls::Call> calls = pending.take_at_least(1);
  rc_run_cancel(run);
  EXPECT_EQ(finish(run)["error"], "run cancelled");
  EXPECT_EQ(complete(calls[0].call, completed({{"x", "1"}})), json::parse(R"({"ok":true,"used":false})"));
  const std::string refused = "unknown node call: it was completed before, or never handed to a callback";
  EXPECT_EQ(complete(calls[0].call, completed({{"x", "1"}}))["error"], refused);
  EXPECT_EQ(complete(reinterpret_cast<rc_node_call*>(static_cast<uintptr_t>(1) << 60), "{}")["error"], refused);
  EXPECT_EQ(complete(nullptr, "{}")["error"], refused);

  // A NULL envelope leaves the call open; a bad one fails its node.
  run = rc_run_start_async_json(engine_, R"({"entry":"a","finish":"a"})", &pending, PendingCalls::callback);
  calls = pending.take_at_least(1);
  EXPECT_EQ(json::parse(take(rc_node_call_complete_json(calls[0].call, nullptr)))["error"], "Received null pointer");
  EXPECT_EQ(complete(calls[0].call, "{\"ok\":false,\"error\":\"no model\"}")["used"], true);
  EXPECT_EQ(finish(run)["error"], "no model");
}

// A completion-style callback may complete its call at once, inside; what
// would block there (it runs on a scheduler thread) answers an error.
TEST_F(CApiAsync, ACallbackCompletesInlineAndCannotBlock) {
  struct Host {
    rc_engine* engine;
    std::atomic<rc_run*> run{nullptr};
    std::vector<std::string> answers;
  } host{engine_};
  auto callback = [](void* user_data, rc_node_call* call, const char* node, const char*, const char*) {
    auto& host = *static_cast<Host*>(user_data);
    if (std::string(node) == "a") {
      while (host.run.load() == nullptr) std::this_thread::yield();  // set as soon as the start returns
      host.answers.push_back(json::parse(take(rc_run_wait_json(host.run.load(), 1)))["error"]);
      host.answers.push_back(json::parse(take(rc_wait_any_of_json(
          host.engine, R"({"conditions":[{"kind":"timer","seconds":0.01}]})")))["error"]);
    }
    const std::string envelope =
        completed({{node, "true"}}, std::string(node) == "a" ? json::array({{{"node", "b"}}}) : json::array());
    host.answers.push_back(take(rc_node_call_complete_json(call, envelope.c_str())));
  };
  rc_run* run = rc_run_start_async_json(engine_, R"({"entry":"a","finish":"b"})", &host, callback);
  host.run = run;
  EXPECT_EQ(finish(run), json::parse(R"({"ok":true,"done":true,"state":{"a":"true","b":"true"}})"));
  const std::string blocks =
      "this call blocks, and a completion-style callback (which runs on one of the library's scheduler threads) "
      "must return at once: make it from another thread";
  EXPECT_EQ(host.answers, (std::vector<std::string>{blocks, blocks, R"({"ok":true,"used":true})",
                                                     R"({"ok":true,"used":true})"}));
}

// A completion-style callback that frees its own run cannot wait for the
// run's end there: no callback of the run starts afterwards.
TEST_F(CApiAsync, ARunFreedFromItsCallbackStartsNoOtherCallback) {
  struct Host {
    std::atomic<rc_run*> run{nullptr};
    std::promise<void> freed;
    std::atomic<bool> called_after_free{false};
  } host;
  auto callback = [](void* user_data, rc_node_call* call, const char* node, const char*, const char*) {
    auto& host = *static_cast<Host*>(user_data);
    const std::string name = node;
    if (name == "b") {
      while (host.run.load() == nullptr) std::this_thread::yield();
      rc_run_free(host.run.exchange(nullptr));
      host.freed.set_value();
    } else if (name == "c") {
      host.called_after_free = true;
    }
    const json sends = name == "a" ? json::array({{{"node", "b"}}, {{"node", "c"}}}) : json::array();
    (void)take(rc_node_call_complete_json(call, completed(json::object(), sends).c_str()));
  };
  host.run = rc_run_start_async_json(engine_, R"({"entry":"a","finish":"c"})", &host, callback);
  ASSERT_EQ(host.freed.get_future().wait_for(hang_bound()), std::future_status::ready);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // `c` would have been called by now
  EXPECT_FALSE(host.called_after_free.load());
}

// A worker serves a store's runs with a completion-style callback.
TEST(CApiAsyncWorker, AWorkerTakesCompletionStyleCallbacks) {
  char pattern[] = "/tmp/flowloom-async-test-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  const std::string url = "sqlite:///" + folder + "/runs.db";
  rc_engine* engine = nullptr;
  ASSERT_EQ(take(rc_engine_open_store_json(url.c_str(), &engine)), R"({"ok":true})");
  PendingCalls pending;
  rc_worker* worker = nullptr;
  ASSERT_EQ(take(rc_worker_start_async_json(engine, nullptr, &pending, PendingCalls::callback, &worker)),
            R"({"ok":true})");
  ASSERT_EQ(json::parse(take(rc_run_enqueue_json(engine, R"({"id":"w","entry":"a","finish":"a"})")))["ok"], true);
  std::vector<PendingCalls::Call> calls = pending.take_at_least(1);
  EXPECT_EQ(complete(calls[0].call, completed({{"done", "true"}}))["used"], true);
  const auto until = std::chrono::steady_clock::now() + hang_bound();
  while (json::parse(take(rc_engine_run_json(engine, "w")))["run"]["status"] != "finished") {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  rc_worker_free(worker);
  rc_engine_free(engine);
  std::filesystem::remove_all(folder);
}

}  // namespace
