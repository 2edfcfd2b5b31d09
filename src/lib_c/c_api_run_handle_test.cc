// Run handles through the C interface: options, cancel and release.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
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

// A failure envelope without a code; the runs' answers below report such failures with the code
// "node_failed".
std::string failed(const std::string& message) { return json{{"ok", false}, {"error", message}}.dump(); }

// A suspend envelope that waits on `channel` until it holds at least one value.
std::string suspend_on(const std::string& channel) {
  return json{{"ok", true},
              {"suspend", {{"kind", "condition"}, {"condition", {{"kind", "channel"}, {"channel", channel}, {"min", 1}}}}}}
      .dump();
}

// Builds `count` sends to `node` with arguments 0 through count - 1.
json sends_to(const std::string& node, int count) {
  json sends = json::array();
  for (int i = 0; i < count; ++i) sends.push_back({{"node", node}, {"arg", i}});
  return sends;
}

double bound_seconds() { return std::chrono::duration<double>(hang_bound()).count(); }

class CApiRunHandle : public EngineTest {
 protected:
  // Starts a run of `request` served by `handler`, which must outlive it.
  rc_run* start(const json& request, Handler& handler) {
    return rc_run_start_json(engine_, request.dump().c_str(), &handler, call_handler);
  }
  // Waits (up to the hang bound) for the run's end and answers the wait's
  // response as JSON; then releases the run.
  json finish(rc_run* run) {
    // With the hang bound as timeout, a run that has not ended answers done false and is then
    // freed anyway.
    json answer = json::parse(take(rc_run_wait_json(run, bound_seconds())));
    rc_run_free(run);
    return answer;
  }
  // The handler is a by-value parameter that lives until finish() has freed the run, which meets
  // start()'s lifetime rule.
  json run_to_end(const json& request, Handler handler) { return finish(start(request, handler)); }
};

// The shape of every coded error answer compared below.
json error(const std::string& message, const std::string& code) {
  return json{{"ok", false}, {"error", message}, {"code", code}};
}

TEST_F(CApiRunHandle, BadRequestsEndTheRunAtOnceWithTheirError) {
  // Any call to this handler fails the test: each bad request must end its run before a callback
  // is made.
  Handler never = [](const std::string&, const json&, const json&) -> std::string {
    ADD_FAILURE() << "callback must not run";
    return "";
  };
  // A null engine yields no handle at all, unlike the other bad inputs, which yield a handle whose
  // run has already ended.
  EXPECT_EQ(rc_run_start_json(nullptr, "{}", nullptr, call_handler), nullptr);
  EXPECT_EQ(take(rc_run_wait_json(nullptr, 0)), R"({"ok":false,"error":"null run pointer","code":"invalid_request"})");
  // Cancel and free take a null run and do nothing.
  rc_run_cancel(nullptr);
  rc_run_free(nullptr);
  // A null callback still yields a handle; its wait answers the error.
  rc_run* no_callback = rc_run_start_json(engine_, R"({"entry":"a","finish":"a"})", nullptr, nullptr);
  EXPECT_EQ(finish(no_callback), error("null callback pointer", "invalid_request"));
  rc_run* no_text = rc_run_start_json(engine_, nullptr, &never, call_handler);
  EXPECT_EQ(finish(no_text), error("Received null pointer", "invalid_request"));

  // Pairs of request text and expected message; the stream_mode and state messages lack the
  // "invalid run request:" prefix.
  const std::pair<const char*, const char*> cases[] = {
      {"[", "invalid run request: EOF while parsing a list at line 1 column 1"},
      {"[]", "invalid run request: it must be a JSON object"},
      {R"({"finish":"a"})", "invalid run request: missing member `entry`"},
      {R"({"entry":1,"finish":"a"})", "invalid run request: `entry` must be a string"},
      {R"({"entry":"a","finish":"a","stat":{}})", "invalid run request: unknown member `stat`"},
      {R"({"entry":"a","finish":"a","deadline":0})",
       "invalid run request: `deadline` must be a positive number of seconds"},
      {R"({"entry":"a","finish":"a","max_steps":0})", "invalid run request: `max_steps` must be a positive integer"},
      {R"({"entry":"a","finish":"a","max_concurrency":1.5})",
       "invalid run request: `max_concurrency` must be a positive integer"},
      {R"({"entry":"a","finish":"a","locks":{"a":"x"}})",
       "invalid run request: `locks` of node `a` must be a list of field names"},
      {R"({"entry":"a","finish":"a","retry":{"*":{"tries":2}}})",
       "invalid run request: unknown member `tries` in `retry` of `*`"},
      {R"({"entry":"a","finish":"a","retry":{"a":{"factor":0.5}}})",
       "invalid run request: `retry.a.factor` must be a number of at least 1"},
      {R"({"entry":"a","finish":"a","reducers":{"x":"sum"}})",
       R"(invalid run request: reducer of field `x` must be one of "append", "extend", "merge", "add", "max", "min")"},
      {R"({"entry":"a","finish":"a","stream_mode":"all"})", "unsupported stream_mode `all`, only `custom` is supported"},
      {R"({"entry":"a","finish":"a","state":[]})", "initial_state must be a JSON object"},
  };
  for (const auto& [request, message] : cases) {
    rc_run* run = rc_run_start_json(engine_, request, &never, call_handler);
    // ASSERT, since finish() would dereference a null handle.
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(finish(run), error(message, "invalid_request")) << request;
  }
}

TEST_F(CApiRunHandle, RunsLikeTheBlockingEntryAndReportsWhileItGoesOn) {
  // release holds node "a", so the first two waits find the run still going.
  std::atomic<bool> release{false};
  Handler handler = [&](const std::string& node, const json& arg, const json& state) {
    if (node == "a") {
      EXPECT_EQ(arg, json({{"go", 1}}));
      // The initial state's number 1 reaches the callback as the text "1".
      EXPECT_EQ(state, json({{"n", "1"}}));
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return completed({{"n", "2"}}, sends_to("b", 1));
    }
    return completed({{"b", "true"}});
  };
  rc_run* run = start({{"entry", "a"}, {"finish", "b"}, {"state", {{"n", 1}}}, {"input", {{"go", 1}}}}, handler);
  // A zero timeout answers at once; 0.01 s waits briefly and gives the same not-done answer.
  EXPECT_EQ(take(rc_run_wait_json(run, 0)), R"({"ok":true,"done":false})");
  EXPECT_EQ(take(rc_run_wait_json(run, 0.01)), R"({"ok":true,"done":false})");
  release = true;
  const std::string done = R"({"ok":true,"done":true,"state":{"b":"true","n":"2"}})";
  // -1 waits without limit; this succeeds once release is set.
  EXPECT_EQ(take(rc_run_wait_json(run, -1)), done);
  // The done answer repeats unchanged on later waits.
  EXPECT_EQ(take(rc_run_wait_json(run, 0)), done);  // as often as asked
  rc_run_free(run);
  EXPECT_STREQ(rc_version(), FLOWLOOM_TARN_CORE_VERSION);
}

// However the cancel and the node's completion interleave, the run either
// finished with the node's update or was cancelled; nothing else.
TEST_F(CApiRunHandle, CancelRacingANodesCompletion) {
  Handler handler = [](const std::string&, const json&, const json&) { return completed({{"x", "1"}}); };
  std::set<std::string> outcomes;
  // 300 rounds shift the cancel against the node's completion: at once, after a yield, or after 0
  // to 49 µs.
  for (int i = 0; i < 300; ++i) {
    rc_run* run = start({{"entry", "a"}, {"finish", "a"}}, handler);
    if (i % 3 == 1) std::this_thread::yield();
    if (i % 3 == 2) std::this_thread::sleep_for(std::chrono::microseconds(i % 50));
    rc_run_cancel(run);
    rc_run_cancel(run);  // twice: the first reason stands
    json answer = finish(run);
    // Anything other than the cancel error must be the completed state, so no third outcome
    // passes.
    if (answer != error("run cancelled", "cancelled")) {
      EXPECT_EQ(answer, json::parse(R"({"ok":true,"done":true,"state":{"x":"1"}})"));
    }
    // Collects the distinct answers seen over all rounds.
    outcomes.insert(answer.dump());
  }
  EXPECT_GE(outcomes.size(), 1u);
}

// A value published to a channel a cancelled run waited on is never lost:
// either the resumed node got it, or it is still on the channel.
TEST_F(CApiRunHandle, CancelWhileANodeWaitsOnAChannel) {
  // One channel shared by all 40 rounds; each round must leave it empty for the next.
  ASSERT_EQ(take(rc_add_async_channel(engine_, "approvals")), R"({"ok":true})");
  for (int i = 0; i < 40; ++i) {
    std::atomic<int> delivered{0};
    std::atomic<bool> suspended{false};
    Handler handler = [&](const std::string&, const json& arg, const json&) {
      // The resumed call's argument carries the published value, which must be this round's i.
      if (arg.is_object() && arg.contains("__fl_resume_event__")) {
        EXPECT_EQ(arg["__fl_resume_event__"]["value"], i);
        ++delivered;
        return completed({{"approved", "true"}});
      }
      // Set before the suspend envelope is returned, so the engine may not be waiting yet when the
      // main thread sees it.
      suspended = true;
      return suspend_on("approvals");
    };
    rc_run* run = start({{"entry", "a"}, {"finish", "a"}}, handler);
    while (!suspended.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    // Even rounds cancel first, so the value published afterwards must stay on the channel.
    if (i % 2 == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the wait sleeps by now
      rc_run_cancel(run);
      EXPECT_EQ(finish(run), error("run cancelled", "cancelled"));
      ASSERT_EQ(take(rc_publish_json(engine_, "approvals", std::to_string(i).c_str())), R"({"ok":true})");
    } else {
      // The publish races the cancel.
      ASSERT_EQ(take(rc_publish_json(engine_, "approvals", std::to_string(i).c_str())), R"({"ok":true})");
      rc_run_cancel(run);
      // In odd rounds either outcome is allowed, so the answer is not checked.
      finish(run);
    }
    // A resumed node consumed the value, so there is nothing left to find on the channel.
    if (delivered.load() == 1) continue;
    EXPECT_EQ(delivered.load(), 0);
    // The value is back in its channel, or on its way there: a wait sees it.
    json event = json::parse(take(rc_wait_any_of_json(
        engine_, R"({"conditions":[{"kind":"channel","channel":"approvals","min":1},{"kind":"timer","seconds":10}]})")));
    EXPECT_EQ(event["event"]["value"], i) << "round " << i;
  }
}

TEST_F(CApiRunHandle, RetriesRunAFailedNodeAgainWithItsArgument) {
  std::atomic<int> calls{0};
  Handler flaky = [&](const std::string& node, const json& arg, const json&) {
    // Every call, retries included, gets the same argument 5.
    EXPECT_EQ(arg, 5);
    // Node a fails its first two calls ("try 1", "try 2") and succeeds on the third.
    if (node == "a" && ++calls < 3) return failed("try " + std::to_string(calls.load()));
    return completed({{"ok", "true"}});
  };
  // No initial delay and no jitter, so retries follow each other at once.
  const json no_wait = {{"initial", 0}, {"jitter", false}};
  json policy = no_wait;
  policy["attempts"] = 3;
  // Three attempts cover the two failures, so the run completes.
  EXPECT_EQ(run_to_end({{"entry", "a"}, {"finish", "a"}, {"input", 5}, {"retry", {{"a", policy}}}}, flaky)["done"],
            true);
  EXPECT_EQ(calls.load(), 3);

  calls = 0;
  policy["attempts"] = 2;
  // "*" applies to every node; two attempts both fail, and the answer carries the second failure's
  // message.
  EXPECT_EQ(run_to_end({{"entry", "a"}, {"finish", "a"}, {"input", 5}, {"retry", {{"*", policy}}}}, flaky),
            error("try 2", "node_failed"));  // the last failure's message
  EXPECT_EQ(calls.load(), 2);

  calls = 0;  // a policy for another node leaves this one without retries
  // The policy names only node b, so a fails once and the run ends with "try 1".
  EXPECT_EQ(run_to_end({{"entry", "a"}, {"finish", "a"}, {"input", 5}, {"retry", {{"b", policy}}}}, flaky),
            error("try 1", "node_failed"));
}

TEST_F(CApiRunHandle, ADeadlinePassingDuringRetriesEndsTheRun) {
  std::atomic<int> calls{0};
  Handler always_failing = [&](const std::string&, const json&, const json&) {
    ++calls;
    return failed("down");
  };
  // A constant 0.01 s delay (factor 1) with a million attempts keeps retrying until the 0.2 s
  // deadline ends the run.
  const json request = {{"entry", "a"},
                        {"finish", "a"},
                        {"deadline", 0.2},
                        {"retry", {{"a", {{"attempts", 1000000}, {"initial", 0.01}, {"factor", 1}, {"jitter", false}}}}}};
  EXPECT_EQ(run_to_end(request, always_failing), error("run deadline of 0.2 s passed", "deadline"));
  const int after_release = calls.load();
  // More than one call shows that retries took place before the deadline.
  EXPECT_GT(after_release, 1);
  // 50 ms is five retry delays; no call may arrive in that time.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls.load(), after_release);  // the pending retry's timer went with the run
}

TEST_F(CApiRunHandle, AStepLimitHitInsideAFanOut) {
  std::atomic<int> calls{0};
  Handler fan = [&](const std::string& node, const json&, const json&) {
    ++calls;
    return node == "fan" ? completed({}, sends_to("leaf", 10)) : completed({});
  };
  // fan plus its 10 leaves need 11 executions, so a limit of 5 ends the run partway through the
  // fan-out.
  EXPECT_EQ(run_to_end({{"entry", "fan"}, {"finish", "none"}, {"max_steps", 5}}, fan),
            error("step limit of 5 node executions reached", "step_limit"));
  // No more than 5 callbacks run under a limit of 5.
  EXPECT_LE(calls.load(), 5);
  calls = 0;
  // A limit of exactly 11 is enough: the limit counts executions and is only exceeded by a 12th.
  EXPECT_EQ(run_to_end({{"entry", "fan"}, {"finish", "none"}, {"max_steps", 11}}, fan)["done"], true);
  EXPECT_EQ(calls.load(), 11);
}

// Every node of a fan-out runs, never more than the cap at once, and the
// reducers lose none of the parallel writes.
TEST_F(CApiRunHandle, ConcurrencyCapsAndReducersUnderParallelWriters) {
  // A cap of 0 stands for no max_concurrency member at all.
  for (int cap : {1, 3, 0}) {
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    Handler writers = [&](const std::string& node, const json& arg, const json&) {
      // fan first sets lo to 1000, so the min reducer must bring it down to 0.
      if (node == "fan") return completed({{"lo", "1000"}}, sends_to("w", 100));
      // Tracks the highest number of writers running at once; on failure compare_exchange_weak
      // reloads seen and the loop tries again while now is larger.
      const int now = ++running;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      // The sleep keeps writers overlapping, so the cap is actually tested.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      --running;
      const int i = arg.get<int>();
      const std::string key = std::to_string(i);
      // Writer i adds i to items, [i, i] to pairs, key i to seen, 1 to total, and offers i to hi
      // and lo: 100 writers give 100 items, 200 pairs, 100 keys, total 100, hi 99, lo 0.
      return completed({{"items", key},
                        {"pairs", json::array({i, i}).dump()},
                        {"seen", json{{key, true}}.dump()},
                        {"total", "1"},
                        {"hi", key},
                        {"lo", key}});
    };
    json request = {{"entry", "fan"},
                    {"finish", "none"},
                    {"reducers",
                     {{"items", "append"}, {"pairs", "extend"}, {"seen", "merge"}, {"total", "add"}, {"hi", "max"},
                      {"lo", "min"}}}};
    if (cap > 0) request["max_concurrency"] = cap;
    json answer = run_to_end(request, writers);
    ASSERT_EQ(answer["done"], true) << answer;
    const json& state = answer["state"];
    // items holds a JSON list as text; it is sorted because parallel writers append in any order.
    std::vector<int> items = json::parse(state["items"].get<std::string>()).get<std::vector<int>>();
    std::sort(items.begin(), items.end());
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i) expected[i] = i;
    EXPECT_EQ(items, expected);
    EXPECT_EQ(json::parse(state["pairs"].get<std::string>()).size(), 200u);
    EXPECT_EQ(json::parse(state["seen"].get<std::string>()).size(), 100u);
    EXPECT_EQ(state["total"], "100");
    EXPECT_EQ(state["hi"], "99");
    EXPECT_EQ(state["lo"], "0");
    if (cap > 0) {
      // Checked only when capped; uncapped runs have no limit to compare.
      EXPECT_LE(most.load(), cap);
    }
  }
}

TEST_F(CApiRunHandle, AReducerTypeMismatchNamesTheFieldAndTheNode) {
  // The update is a JSON string while the add reducer needs a number, and the field already holds
  // 1.
  Handler writer = [](const std::string&, const json&, const json&) { return completed({{"n", "\"x\""}}); };
  EXPECT_EQ(run_to_end({{"entry", "w"}, {"finish", "w"}, {"state", {{"n", 1}}}, {"reducers", {{"n", "add"}}}}, writer),
            error("reducer `add` of field `n` needs a number as its update, and node `w` sent something else",
                  "failed"));
}

TEST_F(CApiRunHandle, AWaitForItsOwnEndFromACallbackFailsInsteadOfHanging) {
  // run starts null; the callback spins on started so it reads the handle only after start() has
  // returned and the assignment is done.
  rc_run* run = nullptr;
  std::atomic<bool> started{false};
  std::string answer;
  Handler self_waiting = [&](const std::string&, const json&, const json&) {
    while (!started.load()) std::this_thread::yield();
    // A wait without limit on its own run from inside its callback must answer an error rather
    // than block forever.
    answer = take(rc_run_wait_json(run, -1));
    return completed({});
  };
  run = start({{"entry", "a"}, {"finish", "a"}}, self_waiting);
  started = true;
  // The run still finishes after the refused wait.
  EXPECT_EQ(finish(run)["done"], true);
  EXPECT_EQ(answer, R"({"ok":false,"error":"a run's callback cannot wait for the end of its own run",)"
                    R"("code":"invalid_request"})");
}

// A host frees user_data as soon as rc_run_free returns; no callback may
// touch it afterwards (the sanitizer builds catch a late one).
struct Counter {
  // Bumped once per callback, which numbers each call.
  std::atomic<int> calls{0};
  std::atomic<int> scratch[64] = {};  // atomic: callbacks run at once; a free is still a race with them
};

// A raw C callback that reads and writes user_data throughout, so a call after release touches
// freed memory.
char* busy_node(void* user_data, const char* node, const char* /*arg*/, const char* /*state*/) {
  auto* counter = static_cast<Counter*>(user_data);
  const int n = ++counter->calls;
  for (std::atomic<int>& x : counter->scratch) x.store(n, std::memory_order_relaxed);  // touches user_data throughout
  // Sleeps 0 to 180 µs, in steps of 30, depending on n % 7.
  std::this_thread::sleep_for(std::chrono::microseconds(n % 7 * 30));
  for (std::atomic<int>& x : counter->scratch) x.fetch_add(1, std::memory_order_relaxed);
  // Every fan node sends three more, so with "finish":"none" the run never runs out of work and is
  // still going when it is freed.
  const std::string sends = std::string(node) == "fan" ? sends_to("fan", 3).dump() : "[]";
  // The reply is a heap copy of the envelope, with no update and the sends.
  return malloc_copy(R"({"ok":true,"payload":{"update":{},"sends":)" + sends + "}}");
}

TEST_F(CApiRunHandle, NoCallbackRunsAfterRelease) {
  // 60 rounds free the run after 0 to about 1.5 ms, catching it at varied points of its callbacks.
  for (int i = 0; i < 60; ++i) {
    auto* counter = new Counter;
    rc_run* run = rc_run_start_json(engine_, R"({"entry":"fan","finish":"none","max_concurrency":4})", counter,
                                    busy_node);
    std::this_thread::sleep_for(std::chrono::microseconds(i * 37 % 1500));
    rc_run_free(run);
    // Deleted right after the free, so any later callback reads freed memory.
    delete counter;
  }
}

TEST_F(CApiRunHandle, ACallbackMayReleaseItsOwnRun) {
  struct Self {
    rc_run* run = nullptr;
    std::atomic<bool> ready{false};
    std::atomic<bool> released{false};
  } self;
  // A captureless lambda converts to the plain C callback type.
  auto releasing = [](void* user_data, const char*, const char*, const char*) -> char* {
    auto* s = static_cast<Self*>(user_data);
    while (!s->ready.load()) std::this_thread::yield();
    rc_run_free(s->run);  // waits for the run's other callbacks only
    s->released = true;
    return malloc_copy(R"({"ok":true,"payload":{"update":{},"sends":[]}})");
  };
  // Starts the run whose callback will free it.
  self.run = rc_run_start_json(engine_, R"({"entry":"a","finish":"a"})", &self, releasing);
  self.ready = true;
  // Polls until the callback reports the release, or the hang bound passes.
  const auto deadline = std::chrono::steady_clock::now() + hang_bound();
  while (!self.released.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(self.released.load());
}

}  // namespace
