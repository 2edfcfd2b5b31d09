// Run events through the C interface: complete and in order whenever the
// reader starts, each kind's members, and the answers around them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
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

// Converts the hang bound to seconds, the unit the C calls take for their timeouts.
double bound_seconds() { return std::chrono::duration<double>(hang_bound()).count(); }

// Fixture whose start() serializes the request and passes the handler's address as user_data, with
// call_handler as the callback, so the handler must outlive the run.
class CApiRunEvents : public EngineTest {
 protected:
  rc_run* start(json request, Handler& handler) {
    return rc_run_start_json(engine_, request.dump().c_str(), &handler, call_handler);
  }
};

// Reads events until the end answer; checks the sequence's own invariants
// (gapless seq, monotonic t, one final event, the run id on each).
std::vector<json> read_all(rc_run* run) {
  // Collects the event objects in arrival order; the end answer itself is not stored.
  std::vector<json> events;
  double last_t = 0;
  for (;;) {
    // Each call waits at most the hang bound; the answer holds an end marker, an event, or a null
    // event when the wait timed out.
    json answer = json::parse(take(rc_run_next_event_json(run, bound_seconds())));
    EXPECT_EQ(answer["ok"], true) << answer;
    // The end marker is checked before any event member, since the end answer carries no event.
    if (answer.contains("end")) break;
    json& event = answer["event"];
    // A null event here means the hang bound passed, so the loop stops instead of spinning forever
    // on timeouts.
    if (event.is_null()) {
      ADD_FAILURE() << "no event within the hang bound";
      break;
    }
    // seq must equal the event's index: the first event is seq 0, and any gap or repeat shifts
    // every later check.
    EXPECT_EQ(event["seq"], events.size());
    // last_t starts at 0, so the first event's t must also be non-negative.
    EXPECT_GE(event["t"].get<double>(), last_t);
    last_t = event["t"].get<double>();
    events.push_back(std::move(event));
  }
  EXPECT_FALSE(events.empty());
  // Guards the back() and front() calls below, which would be undefined on an empty vector.
  if (events.empty()) return events;
  // Only the last event may be run_finished; i + 1 < size() keeps the last one out of this loop.
  for (size_t i = 0; i + 1 < events.size(); ++i) EXPECT_NE(events[i]["kind"], "run_finished") << i;
  EXPECT_EQ(events.back()["kind"], "run_finished");
  // Every event carries the same run id as the first one.
  for (const json& event : events) EXPECT_EQ(event["run"], events.front()["run"]);
  // The end stays the end.
  EXPECT_EQ(take(rc_run_next_event_json(run, 0)), R"({"ok":true,"end":true})");
  return events;
}

// Tallies events per kind; std::map::operator[] starts a missing kind at 0, so absent kinds read
// as 0 in the checks.
std::map<std::string, int> count_kinds(const std::vector<json>& events) {
  std::map<std::string, int> counts;
  for (const json& event : events) ++counts[event["kind"].get<std::string>()];
  return counts;
}

// 1,000 nodes: a chain of 500 steps whose last sends 500 workers at once,
// each of which sends a custom event; the run ends when no work is left.
// The reader starts while the run goes on, or only after its end.
TEST_F(CApiRunEvents, EveryEventExactlyOnceInOrderWheneverTheReaderStarts) {
  // 500 chain steps plus 500 workers gives the 1,000 nodes the counts below expect.
  constexpr int kChain = 500;
  constexpr int kFan = 500;
  // arg is the node's argument: the step index for "step" and the worker index for "work".
  Handler handler = [](const std::string& node, const json& arg, const json&) -> std::string {
    const int i = arg.get<int>();
    if (node == "work") {
      // Emitting from inside a callback answers ok; each worker's event carries its own index i.
      EXPECT_EQ(take(rc_run_emit_json(json{{"i", i}}.dump().c_str())), R"({"ok":true})");
      // Worker i writes field "w<i>", so the final state gets one field per worker.
      return completed({{"w" + std::to_string(i), "1"}});
    }
    // Steps 0 through 498 each send the next step; only step 499 (i + 1 == 500) fans out.
    if (i + 1 < kChain) {
      // Each step overwrites the "step" field with its own index.
      return completed({{"step", std::to_string(i)}}, json::array({{{"node", "step"}, {"arg", i + 1}}}));
    }
    json sends = json::array();
    for (int w = 0; w < kFan; ++w) sends.push_back({{"node", "work"}, {"arg", w}});
    return completed({{"step", std::to_string(i)}}, sends);
  };
  // The same run is made twice, once for each reading mode, and both must yield the same complete
  // sequence.
  for (const bool read_while_running : {true, false}) {
    SCOPED_TRACE(read_while_running ? "read while the run goes on" : "read after the run's end");
    // "finish":"none" lets the run end only when no work is left; the four event kinds asked for
    // are the ones counted below.
    rc_run* run = start({{"entry", "step"}, {"input", 0}, {"finish", "none"}, {"id", "r1"},
                         {"events", {"nodes", "updates", "values", "custom"}}},
                        handler);
    // In the after-the-end mode the run is waited for first, so every event must still be held by
    // the run when reading begins.
    if (!read_while_running) {
      EXPECT_NE(take(rc_run_wait_json(run, bound_seconds())).find(R"("done":true)"), std::string::npos);
    }
    std::vector<json> events = read_all(run);
    rc_run_free(run);
    const int nodes = kChain + kFan;
    std::map<std::string, int> kinds = count_kinds(events);
    // Each of the 1,000 nodes yields one event of each of these five kinds.
    EXPECT_EQ(kinds["node_scheduled"], nodes);
    EXPECT_EQ(kinds["node_started"], nodes);
    EXPECT_EQ(kinds["node_finished"], nodes);
    EXPECT_EQ(kinds["update"], nodes);
    EXPECT_EQ(kinds["values"], nodes);
    // Only the 500 workers emit, so custom events number kFan and not nodes.
    EXPECT_EQ(kinds["custom"], kFan);
    EXPECT_EQ(kinds["run_finished"], 1);
    EXPECT_EQ(events.front()["run"], "r1");
    const json& last = events.back();
    EXPECT_EQ(last["ok"], true);
    // The last step was 499, which wrote "499"; the workers never touch "step".
    EXPECT_EQ(last["state"]["step"], std::to_string(kChain - 1));
    // "step" plus w0 through w499 makes 501 fields.
    EXPECT_EQ(last["state"].size(), static_cast<size_t>(kFan + 1));
    // Every worker's custom event, exactly once.
    std::map<int, int> custom;
    for (const json& event : events) {
      if (event["kind"] == "custom") {
        EXPECT_EQ(event["node"], "work");
        // Counts custom events per worker index, so both a missing worker and a duplicate show up.
        ++custom[event["data"]["i"].get<int>()];
      }
    }
    EXPECT_EQ(custom.size(), static_cast<size_t>(kFan));
    for (const auto& [worker, count] : custom) EXPECT_EQ(count, 1) << worker;
  }
}

// The members of each node event, over a run that defers, suspends,
// resumes, fails, retries and finishes.
TEST_F(CApiRunEvents, NodeEventsCarryWhatASpanNeeds) {
  // The channel "go" is the one the waiter suspends on.
  take(rc_add_async_channel(engine_, "go"));
  std::atomic<int> flaky_calls{0};
  // One handler serves every node and branches on its name; flaky_calls is atomic because
  // callbacks can run on other threads.
  Handler handler = [&](const std::string& node, const json& arg, const json&) -> std::string {
    if (node == "start") {
      // "start" sends three nodes at once: holder and blocked both lock field x, and waiter
      // suspends.
      return completed({}, json::array({{{"node", "holder"}, {"arg", 1}}, {{"node", "blocked"}, {"arg", 2}},
                                         {{"node", "waiter"}, {"arg", 3}}}));
    }
    if (node == "holder") {
      // holder keeps the lock on x for 20 ms, so blocked, sent at the same time, gets deferred.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return completed({{"x", "1"}});
    }
    // blocked writes x and a "gone" field; the check below expects "gone" absent from "changed"
    // since it was never in the state.
    if (node == "blocked") return completed({{"x", "2"}, {"gone", "null"}});
    if (node == "waiter") {
      // A first call carries no resume event in its argument; the resumed call does.
      if (!arg.contains("__fl_resume_event__")) {
        // The value 7 is published before suspending, so the condition is already met when the
        // suspension takes hold.
        EXPECT_EQ(take(rc_publish_json(engine_, "go", "7")), R"({"ok":true})");
        return json{{"ok", true},
                    {"suspend", {{"kind", "condition"}, {"condition", {{"kind", "channel"}, {"channel", "go"}, {"min", 1}}}}}}
            .dump();
      }
      // The resumed waiter sends flaky with a null argument.
      return completed({}, json::array({{{"node", "flaky"}, {"arg", nullptr}}}));
    }
    if (node == "flaky") {
      // The first flaky call fails and the second succeeds, which produces exactly one failure and
      // one retry.
      if (flaky_calls++ == 0) return json{{"ok", false}, {"error", "flaked"}}.dump();
      return completed({{"flaky", "true"}});
    }
    return completed({});
  };
  // Both holder and blocked lock x; flaky may run twice with a 1 ms first delay; only node and
  // update events are asked for.
  rc_run* run = start({{"entry", "start"},
                       {"finish", "none"},
                       {"locks", {{"holder", {"x"}}, {"blocked", {"x"}}}},
                       {"retry", {{"flaky", {{"attempts", 2}, {"initial", 0.001}}}}},
                       {"events", {"nodes", "updates"}}},
                      handler);
  std::vector<json> events = read_all(run);
  rc_run_free(run);
  std::map<std::string, std::vector<json>> by_kind;
  // Groups copies of the events by kind; the original order stays in events for the adjacency
  // check below.
  for (json& event : events) by_kind[event["kind"].get<std::string>()].push_back(event);

  // ASSERT rather than EXPECT, because indexing [0] of an empty vector would be undefined.
  ASSERT_EQ(by_kind["node_deferred"].size(), 1u);
  EXPECT_EQ(by_kind["node_deferred"][0]["node"], "blocked");
  EXPECT_EQ(by_kind["node_deferred"][0]["blocked_by"], json::array({"x"}));

  ASSERT_EQ(by_kind["node_suspended"].size(), 1u);
  const json& suspended = by_kind["node_suspended"][0];
  // The echoed request gains "max":0, which the handler never sent, so the engine reports the
  // condition with that member filled in.
  EXPECT_EQ(suspended["request"], json::parse(R"({"kind":"condition","condition":{"kind":"channel","channel":"go","min":1,"max":0}})"));
  ASSERT_EQ(by_kind["node_resumed"].size(), 1u);
  // The resume is matched to its suspension through the shared wait_id.
  EXPECT_EQ(by_kind["node_resumed"][0]["wait_id"], suspended["wait_id"]);
  EXPECT_EQ(by_kind["node_resumed"][0]["event"], json::parse(R"({"condition":"channel","channel":"go","value":7})"));

  ASSERT_EQ(by_kind["node_failed"].size(), 1u);
  EXPECT_EQ(by_kind["node_failed"][0]["error"], "flaked");
  // retries is true on a failure that will be retried.
  EXPECT_EQ(by_kind["node_failed"][0]["retries"], true);
  ASSERT_EQ(by_kind["node_retried"].size(), 1u);
  EXPECT_EQ(by_kind["node_retried"][0]["attempt"], 2);

  // The retried call starts as attempt 2; durations are never negative.
  std::vector<int> flaky_attempts;
  for (const json& event : by_kind["node_started"]) {
    if (event["node"] == "flaky") flaky_attempts.push_back(event["attempt"]);
  }
  // Two starts of flaky with attempts 1 and 2 show the retry counts the first call as attempt 1.
  EXPECT_EQ(flaky_attempts, (std::vector<int>{1, 2}));
  for (const json& event : by_kind["node_finished"]) EXPECT_GE(event["duration"].get<double>(), 0);

  // The blocked node's merge: changed fields, and the update with a removal.
  for (size_t i = 0; i < events.size(); ++i) {
    // The blocked node's update must come right after its node_finished event.
    if (events[i]["kind"] != "node_finished" || events[i]["node"] != "blocked") continue;
    EXPECT_EQ(events[i]["changed"], json::array({"x"}));  // "gone" was never there
    // Stops before reading events[i + 1] past the end.
    ASSERT_LT(i + 1, events.size());
    EXPECT_EQ(events[i + 1]["kind"], "update");
    EXPECT_EQ(events[i + 1]["update"], json::parse(R"({"x":"2","gone":null})"));
  }
  // Values and custom were not requested, so none may appear.
  EXPECT_EQ(by_kind.count("values"), 0u);
  EXPECT_EQ(by_kind.count("custom"), 0u);
}

TEST_F(CApiRunEvents, AnswersAroundTheEvents) {
  // A run that asks for no events still ends with its outcome.
  Handler fail = [](const std::string&, const json&, const json&) { return json{{"ok", false}, {"error", "boom"}}.dump(); };
  // No "events" member: the run still yields exactly one event, its final one.
  rc_run* failing = start({{"entry", "a"}, {"finish", "a"}}, fail);
  std::vector<json> events = read_all(failing);
  rc_run_free(failing);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["ok"], false);
  EXPECT_EQ(events[0]["error"], "boom");
  EXPECT_EQ(events[0]["code"], "node_failed");
  // No id was given, so the run gets a generated id of 32 characters.
  EXPECT_EQ(events[0]["run"].get<std::string>().size(), 32u);

  // A timeout answers a null event; a callback cannot wait for its own
  // run's events without one; emitting outside a callback fails.
  rc_run* self = nullptr;
  std::atomic<bool> read{false};
  std::string own_answer;
  // The callback holds node "a" until the main thread's timed read is done, then tries to wait
  // without limit for its own run's events.
  Handler reader = [&](const std::string&, const json&, const json&) {
    while (!read.load()) std::this_thread::yield();
    own_answer = take(rc_run_next_event_json(self, -1));
    return completed({});
  };
  // Only custom events are asked for and the callback is still held, so nothing is ready yet.
  self = start({{"entry", "a"}, {"finish", "a"}, {"events", {"custom"}}}, reader);
  // A 0.01 s timeout with no event ready answers a null event and does not end the stream.
  EXPECT_EQ(take(rc_run_next_event_json(self, 0.01)), R"({"ok":true,"event":null})");
  read = true;
  // The end cannot come before the only callback returns, so own_answer is set once this returns.
  read_all(self);
  rc_run_free(self);
  EXPECT_EQ(own_answer,
            R"({"ok":false,"error":"a run's callback cannot wait for the end of its own run",)"
            R"("code":"invalid_request"})");

  // Called from the test thread, outside any callback.
  EXPECT_EQ(take(rc_run_emit_json("1")),
            R"({"ok":false,"error":"a run event can only be sent from inside a run's callback",)"
            R"("code":"invalid_request"})");
  EXPECT_EQ(take(rc_run_next_event_json(nullptr, 0)),
            R"({"ok":false,"error":"null run pointer","code":"invalid_request"})");
  // An unknown event kind does not make the start fail: the run ends at once, with the error as
  // its only event.
  rc_run* bad = rc_run_start_json(engine_, R"({"entry":"a","finish":"a","events":["nodes","spans"]})", &fail,
                                  call_handler);
  events = read_all(bad);
  rc_run_free(bad);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["error"],
            "invalid run request: unknown event kind `spans` (the kinds are \"nodes\", \"updates\", \"values\", "
            "\"custom\")");
}

// Stream events a callback sends reach the run's own events too, and none
// is lost at the run's end, unlike the stream itself.
TEST_F(CApiRunEvents, StreamEventsFromCallbacksAreKeptPastTheRunsEnd) {
  // Adds the stream "progress" that the callback sends to.
  take(rc_add_custom_output_stream(engine_, "progress"));
  Handler handler = [&](const std::string&, const json&, const json&) {
    // Each of the 50 stream events must also reach the run's own events.
    for (int i = 0; i < 50; ++i) {
      EXPECT_EQ(take(rc_send_custom_stream_event(engine_, "progress", std::to_string(i).c_str())), R"({"ok":true})");
    }
    return completed({});
  };
  // stream_mode custom and a custom event subscription together route stream sends into the run's
  // events.
  rc_run* run = start({{"entry", "a"}, {"finish", "a"}, {"stream_mode", "custom"}, {"events", {"custom"}}}, handler);
  // Waiting for the end first shows the events are kept past the run's end.
  take(rc_run_wait_json(run, bound_seconds()));
  std::vector<json> events = read_all(run);
  rc_run_free(run);
  // 50 stream events plus run_finished make 51.
  ASSERT_EQ(events.size(), 51u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(events[i]["stream"], "progress");
    // The data sent as the text "i" arrives as the number i.
    EXPECT_EQ(events[i]["data"], i);
    EXPECT_EQ(events[i]["node"], "a");
  }
}

}  // namespace
