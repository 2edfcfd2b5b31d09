// Workers through the C interface, on the embedded store: runs enqueued by
// one engine are served by another's worker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "engine/testing/c_api_test_support.h"
#include "engine/testing/hang_bound.h"
#include "flowloom_tarn_core.h"

namespace {

using nlohmann::json;
using namespace flowloom::c_api_testing;
using flowloom::testing::hang_bound;

// Each test gets a fresh temporary folder holding a SQLite store. Every engine opened with open()
// points at the same runs.db, so runs enqueued through one engine can be served by a worker on
// another.
class CApiWorkers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pattern must be a writable array because mkdtemp replaces the trailing XXXXXX in place.
    char pattern[] = "/tmp/flowloom-workers-test-XXXXXX";
    folder_ = mkdtemp(pattern);
    url_ = "sqlite:///" + folder_ + "/runs.db";
  }
  // Removing the whole folder drops the database between tests, so run ids can repeat across
  // tests.
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // This uses EXPECT rather than ASSERT because gtest's ASSERT cannot be used in a function that
  // returns a value. A failed open is still reported, and the engine pointer is returned as is.
  rc_engine* open() {
    rc_engine* engine = nullptr;
    EXPECT_EQ(take(rc_engine_open_store_json(url_.c_str(), &engine)), R"({"ok":true})");
    return engine;
  }
  // This parses rc_engine_run_json's envelope. The run's fields, such as status, steps and
  // outcome, sit under the "run" member.
  static json record(rc_engine* engine, const std::string& id) {
    return json::parse(take(rc_engine_run_json(engine, id.c_str())));
  }
  // Until the run's record has `status`.
  static void wait_for(rc_engine* engine, const std::string& id, const std::string& status) {
    // The helper polls every 5 ms until the deadline set by hang_bound. On timeout the ASSERT
    // prints the current record and returns from this helper only, not from the calling test.
    const auto until = std::chrono::steady_clock::now() + hang_bound();
    while (record(engine, id)["run"]["status"] != status) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << record(engine, id).dump();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::string folder_, url_;
};

// "count" counts up to the run's input; "approve" waits for a value.
Handler counting(std::atomic<int>* calls) {
  // The atomic counter is needed because the handler is called from worker threads while the test
  // thread reads the count.
  return [calls](const std::string& node, const json& arg, const json&) -> std::string {
    ++*calls;
    // On the first call to "approve", arg is not an object, so the run suspends on channel "go"
    // until at least one value arrives. On resume, arg is an object with the published value under
    // __fl_resume_event__.
    if (node == "approve") {
      if (!arg.is_object()) {
        return json{{"ok", true},
                    {"suspend",
                     {{"kind", "condition"}, {"condition", {{"kind", "channel"}, {"channel", "go"}, {"min", 1}}}}}}
            .dump();
      }
      return completed({{"approved", arg["__fl_resume_event__"]["value"].dump()}});
    }
    // "count" stores its input and schedules itself with n-1 while n > 1. Input 3 runs count 3, 2,
    // 1, which is three steps, and each step overwrites "count", leaving {"count":"1"}.
    const int n = arg.get<int>();
    return completed({{"count", std::to_string(n)}},
                     n > 1 ? json::array({{{"node", "count"}, {"arg", n - 1}}}) : json::array());
  };
}

TEST_F(CApiWorkers, AWorkerServesEnqueuedRunsAndHandsBackTheOnesThatWait) {
  rc_engine* enqueuing = open();
  // Channel "go" is registered before the approval run is enqueued, because that run suspends on
  // it.
  ASSERT_EQ(take(rc_add_async_channel(enqueuing, "go")), R"({"ok":true})");
  for (int n = 1; n <= 3; ++n) {
    const json request = {{"id", "count-" + std::to_string(n)}, {"entry", "count"}, {"finish", "end"}, {"input", n}};
    EXPECT_EQ(take(rc_run_enqueue_json(enqueuing, request.dump().c_str())),
              json({{"ok", true}, {"id", "count-" + std::to_string(n)}}).dump());
  }
  const json waiting = {{"id", "approval"}, {"entry", "approve"}, {"finish", "approve"}};
  ASSERT_EQ(json::parse(take(rc_run_enqueue_json(enqueuing, waiting.dump().c_str())))["ok"], true);
  // Before any worker exists, the run is already recorded as running, with zero steps and an empty
  // state.
  json enqueued = record(enqueuing, "count-2")["run"];
  EXPECT_GT(enqueued["created"].get<double>(), 0);
  EXPECT_EQ(enqueued["updated"], enqueued["created"]);  // no node has run yet
  // The timestamps vary from run to run, so they are dropped before the whole record is compared.
  for (const char* member : {"created", "updated"}) enqueued.erase(member);
  EXPECT_EQ(enqueued, json({{"id", "count-2"},
                            {"status", "running"},
                            {"steps", 0},
                            {"state", json::object()},
                            {"version", ""},
                            {"ended", nullptr},
                            {"waiting_on", json::array()}}));

  std::atomic<int> calls{0};
  Handler handler = counting(&calls);
  rc_engine* serving = open();
  rc_worker* worker = nullptr;
  // The worker runs on the second engine, but the waits below read through the enqueuing engine,
  // which shows that both see the same store.
  ASSERT_EQ(take(rc_worker_start_json(serving, R"({"max_runs":2})", &handler, call_handler, &worker)),
            R"({"ok":true})");
  for (int n = 1; n <= 3; ++n) wait_for(enqueuing, "count-" + std::to_string(n), "finished");
  wait_for(enqueuing, "approval", "waiting");
  EXPECT_EQ(record(enqueuing, "count-3")["run"]["outcome"], json({{"count", "1"}}));
  EXPECT_EQ(record(enqueuing, "count-3")["run"]["steps"], 3);

  // Handed back, the waiting run is claimed at once by another worker,
  // which a publish then ends.
  ASSERT_EQ(take(rc_worker_stop_json(worker, nullptr)), R"({"ok":true})");
  // Stopping a worker that is already stopped still answers ok.
  ASSERT_EQ(take(rc_worker_stop_json(worker, nullptr)), R"({"ok":true})");  // stopped already
  // This snapshot lets the later check prove that the second worker, not the stopped one, ran the
  // approval node.
  const int calls_when_stopped = calls.load();
  rc_worker* second = nullptr;
  ASSERT_EQ(take(rc_worker_start_json(enqueuing, nullptr, &handler, call_handler, &second)), R"({"ok":true})");
  // Publishing 7 resumes the approval run. Its value dumps to the text "7", which becomes the
  // "approved" entry.
  ASSERT_EQ(take(rc_publish_json(enqueuing, "go", "7")), R"({"ok":true})");
  wait_for(enqueuing, "approval", "finished");
  EXPECT_EQ(record(enqueuing, "approval")["run"]["outcome"], json({{"approved", "7"}}));
  EXPECT_GT(calls.load(), calls_when_stopped);
  rc_worker_free(second);
  rc_worker_free(worker);
  rc_engine_free(serving);
  rc_engine_free(enqueuing);
}

TEST_F(CApiWorkers, RefusesWhatItCannotServe) {
  rc_engine* memory = rc_engine_new();
  rc_engine* stored = open();
  Handler handler = [](const std::string&, const json&, const json&) { return completed(json::object()); };
  // The out pointer starts non-null so that the check after each call proves that a refusal writes
  // null into it.
  rc_worker* worker = reinterpret_cast<rc_worker*>(&handler);  // overwritten with null on refusal
  struct Case {
    rc_engine* engine;
    const char* options;
    rc_node_callback callback;
    const char* error;
  };
  // The four refusals are a memory-only engine, a zero max_runs, options that are not a JSON
  // object, and a missing callback. Each must come back as an error envelope with that exact
  // message.
  const Case cases[] = {
      {memory, nullptr, call_handler,
       "this engine keeps its runs in memory: open it on a store for durable runs"},
      {stored, R"({"max_runs":0})", call_handler, "invalid worker options: `max_runs` must be a positive integer"},
      {stored, "[1]", call_handler, "invalid worker options: not a JSON object"},
      {stored, nullptr, nullptr, "null callback pointer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(json::parse(take(rc_worker_start_json(c.engine, c.options, &handler, c.callback, &worker)))["error"],
              c.error);
    EXPECT_EQ(worker, nullptr);
  }
  EXPECT_EQ(json::parse(take(rc_worker_stop_json(nullptr, nullptr)))["error"], "null worker pointer");
  EXPECT_EQ(json::parse(take(rc_run_enqueue_json(memory, R"({"entry":"a","finish":"b"})")))["error"],
            "this engine keeps its runs in memory: open it on a store for durable runs");
  EXPECT_EQ(json::parse(take(rc_engine_run_json(stored, "nope")))["error"], "no run `nope` in the store");
  // Freeing a null worker must be a no-op.
  rc_worker_free(nullptr);
  rc_engine_free(stored);
  rc_engine_free(memory);
}

// A worker stopped from a callback of one of its runs answers at once and
// loses nothing: without hand_back the run goes on to its end; with it, the
// run goes back to the store, and the next worker finishes it.
TEST_F(CApiWorkers, AWorkerStoppedFromItsRunsCallbackLetsTheRunEndOrHandsItBack) {
  // Each mode gets its own engine and run id, so the two passes share no state.
  for (const bool hand_back : {false, true}) {
    SCOPED_TRACE(hand_back ? "hand_back" : "graceful");
    const std::string id = hand_back ? "handed-back" : "graceful";
    rc_engine* engine = open();
    // The pointer is atomic because the stop handler reads it on the worker's thread. It is stored
    // before the run is enqueued, so the handler always sees the started worker.
    std::atomic<rc_worker*> worker{nullptr};
    std::promise<std::string> answered;
    std::future<std::string> answer = answered.get_future();
    // The promise is set once per pass, because the "stop" node runs once in each run.
    Handler stopping = [&](const std::string& node, const json&, const json&) -> std::string {
      if (node == "stop") {
        const std::string options = json{{"hand_back", hand_back}}.dump();
        answered.set_value(take(rc_worker_stop_json(worker.load(), options.c_str())));
        // Even after the stop, the node returns a next step "end". Without hand_back the run
        // continues, and the outcome holds both "stopped" and "ended".
        return completed({{"stopped", "true"}}, json::array({{{"node", "end"}}}));
      }
      return completed({{"ended", "true"}});
    };
    rc_worker* started = nullptr;
    ASSERT_EQ(take(rc_worker_start_json(engine, nullptr, &stopping, call_handler, &started)), R"({"ok":true})");
    worker = started;
    const json request = {{"id", id}, {"entry", "stop"}, {"finish", "end"}};
    ASSERT_EQ(json::parse(take(rc_run_enqueue_json(engine, request.dump().c_str())))["ok"], true);
    // The wait is bounded: the stop must answer from inside the callback without waiting for the
    // run. Otherwise this wait would hit hang_bound.
    ASSERT_EQ(answer.wait_for(hang_bound()), std::future_status::ready);
    EXPECT_EQ(answer.get(), R"({"ok":true})");
    if (hand_back) {
      rc_worker_free(started);  // from outside: waits until the run here has ended
      // The handed-back run is back in the store still marked running, not finished. That status
      // is what lets the next worker take it.
      EXPECT_EQ(record(engine, id)["run"]["status"], "running");
      Handler plain = [](const std::string& node, const json&, const json&) {
        return completed({{node, "true"}}, node == "stop" ? json::array({{{"node", "end"}}}) : json::array());
      };
      rc_worker* next = nullptr;
      ASSERT_EQ(take(rc_worker_start_json(engine, nullptr, &plain, call_handler, &next)), R"({"ok":true})");
      wait_for(engine, id, "finished");
      rc_worker_free(next);
    } else {
      wait_for(engine, id, "finished");
      // Keys from both steps end up in the outcome, so state set by separate nodes is merged, not
      // replaced.
      EXPECT_EQ(record(engine, id)["run"]["outcome"], json({{"ended", "true"}, {"stopped", "true"}}));
      rc_worker_free(started);
    }
    rc_engine_free(engine);
  }
}

}  // namespace
