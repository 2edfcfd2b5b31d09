// What graph authors write through run handles: joins, failures that refuse
// their retries, timeouts, signals to a run, and a node's context.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// Builds a send carrying a join member. In these tests the joined node runs once count sends with
// the same key have arrived, and it receives their args as one array.
json join_send(const std::string& node, const json& arg, const std::string& key, uint64_t count) {
  return {{"node", node}, {"arg", arg}, {"join", {{"key", key}, {"count", count}}}};
}

class CApiGraphAuthoring : public EngineTest {
 protected:
  // Runs `request` to its end with `handler`: the wait's answer, and the
  // run's events when it asked for them.
  json run(const json& request, Handler handler, std::vector<json>* events = nullptr) {
    // The handler is passed by address as user data, so it must outlive the run. It does, because
    // the run is waited for and freed before this returns.
    rc_run* run = rc_run_start_json(engine_, request.dump().c_str(), &handler, call_handler);
    const double bound = std::chrono::duration<double>(hang_bound()).count();
    json answer = json::parse(take(rc_run_wait_json(run, bound)));
    // Events are read only after the run has ended, and reading stops at the first reply that has
    // no event member.
    while (events != nullptr) {
      json next = json::parse(take(rc_run_next_event_json(run, bound)));
      if (!next.contains("event")) break;
      events->push_back(next["event"]);
    }
    rc_run_free(run);
    return answer;
  }
};

// This runs once with max_concurrency 1 and once with no cap. Each of the 100 reserve calls sends
// to the reservations join of count 100, and pay must run exactly once with all 100 args.
TEST_F(CApiGraphAuthoring, AJoinRunsItsNodeOnceWithEveryArgumentWhateverTheConcurrency) {
  for (const json& cap : {json(1), json(nullptr)}) {
    std::atomic<int> joined_calls{0};
    std::mutex mu;
    json joined_arg;
    Handler handler = [&](const std::string& node, const json& arg, const json&) {
      if (node == "fan") {
        json sends = json::array();
        for (int i = 0; i < 100; ++i) sends.push_back({{"node", "reserve"}, {"arg", i}});
        return completed({}, sends);
      }
      if (node == "reserve") return completed({}, json::array({join_send("pay", arg, "reservations", 100)}));
      ++joined_calls;
      std::lock_guard lock(mu);
      joined_arg = arg;
      return completed({{"paid", "true"}});
    };
    json request{{"entry", "fan"}, {"finish", "pay"}};
    if (!cap.is_null()) request["max_concurrency"] = cap;
    EXPECT_EQ(run(request, handler), json::parse(R"({"ok":true,"done":true,"state":{"paid":"true"}})")) << cap;
    EXPECT_EQ(joined_calls.load(), 1) << cap;
    ASSERT_TRUE(joined_arg.is_array()) << cap;
    std::multiset<int> args(joined_arg.begin(), joined_arg.end());
    std::multiset<int> expected;
    for (int i = 0; i < 100; ++i) expected.insert(i);
    EXPECT_EQ(args, expected) << cap;
    // Order is checked only with a cap of 1, because without a cap the reserve calls may finish in
    // any order.
    if (cap == json(1)) {  // one callback at a time: the sends arrive in the order they were sent
      std::vector<int> order(joined_arg.begin(), joined_arg.end());
      EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << joined_arg;
    }
  }
}

TEST_F(CApiGraphAuthoring, AJoinFiresEachTimeItsCountIsReachedAndAShortOneEndsTheRun) {
  // Five sends to a join of two: it fires twice, and the fifth is left short.
  std::vector<json> fired;
  std::mutex mu;
  // Sends 0 to 4 arrive in order, so pair fires with [0,1] and [2,3], and 4 is left waiting alone.
  Handler handler = [&](const std::string& node, const json& arg, const json&) {
    if (node == "fan") {
      json sends = json::array();
      for (int i = 0; i < 5; ++i) sends.push_back(join_send("pair", i, "k", 2));
      return completed({}, sends);
    }
    std::lock_guard lock(mu);
    fired.push_back(arg);
    return completed({});
  };
  // The leftover send turns the run into a join_incomplete failure reporting 1 of 2, instead of
  // letting it finish at end.
  EXPECT_EQ(run({{"entry", "fan"}, {"finish", "end"}}, handler),
            json::parse(R"({"ok":false,"error":"join `k` of `pair` got 1 of 2","code":"join_incomplete"})"));
  std::sort(fired.begin(), fired.end());  // the two calls run side by side
  EXPECT_EQ(fired, (std::vector<json>{json::array({0, 1}), json::array({2, 3})}));
}

// A join key is bound to the node and count of its first send. A later send naming another count
// or another node fails the sending node, and calls must stay at 1 even though 3 attempts are
// configured.
TEST_F(CApiGraphAuthoring, SendsThatDisagreeOnAJoinFailTheirNodeForGood) {
  const std::pair<json, std::string> cases[] = {
      {json::array({join_send("pay", 1, "k", 3), join_send("pay", 2, "k", 2)}),
       "join `k` is of `pay` with count 3: a send to it names `pay` with count 2"},
      {json::array({join_send("pay", 1, "k", 3), join_send("ship", 2, "k", 3)}),
       "join `k` is of `pay` with count 3: a send to it names `ship` with count 3"},
  };
  for (const auto& [sends, message] : cases) {
    std::atomic<int> calls{0};
    Handler handler = [&, sends = sends](const std::string&, const json&, const json&) {
      ++calls;
      return completed({}, sends);
    };
    // Retries are offered under the * key with 3 attempts and no initial delay, so the single call
    // shows the failure refused them.
    json request{{"entry", "a"}, {"finish", "z"}, {"retry", {{"*", {{"attempts", 3}, {"initial", 0}}}}}};
    EXPECT_EQ(run(request, handler), (json{{"ok", false}, {"error", message}, {"code", "node_failed"}}));
    EXPECT_EQ(calls.load(), 1) << message;
  }
}

TEST_F(CApiGraphAuthoring, AJoinThatIsNotOneIsRefusedWithItsPlace) {
  // Each malformed join fails the sending node. The message is matched as a substring because the
  // full error carries more text around it.
  const std::pair<json, std::string> cases[] = {
      {json{{"key", ""}, {"count", 1}}, "invalid value: string \"\", expected a join key that is not empty"},
      {json{{"key", "k"}, {"count", 0}}, "invalid value: integer `0`, expected a join count of at least 1"},
      {json{{"key", "k"}}, "missing field `count`"},
      {json{{"count", 2}}, "missing field `key`"},
      {json("k"), "invalid type: string \"k\", expected a join {\"key\": text, \"count\": n}"},
  };
  for (const auto& [join, message] : cases) {
    Handler handler = [join = join](const std::string&, const json&, const json&) {
      return completed({}, json::array({{{"node", "b"}, {"join", join}}}));
    };
    json answer = run({{"entry", "a"}, {"finish", "b"}}, handler);
    EXPECT_EQ(answer["code"], "node_failed") << join;
    EXPECT_NE(answer["error"].get<std::string>().find(message), std::string::npos) << answer;
  }
}

// rc_run_graph_json's envelope has no joins: its sends are sends.
TEST_F(CApiGraphAuthoring, TheBlockingRunIgnoresJoinsAndRetryMembers) {
  std::atomic<int> b_calls{0};
  Handler handler = [&](const std::string& node, const json&, const json&) {
    // Both sends share join key k with count 2, yet b is called twice, once per send.
    if (node == "a") return completed({}, json::array({join_send("b", 1, "k", 2), join_send("b", 2, "k", 2)}));
    ++b_calls;
    return completed({{"b", "1"}});
  };
  // The blocking run answers ok with the state and no done member.
  std::string answer = take(rc_run_graph_json(engine_, "a", "c", "{}", "null", nullptr, nullptr, &handler, call_handler));
  EXPECT_EQ(answer, R"({"ok":true,"state":{"b":"1"}})");
  EXPECT_EQ(b_calls.load(), 2);
}

// An error envelope with retry false ends the run after one call despite 4 attempts. With retry
// true, all 4 attempts run and the last failure becomes the answer.
TEST_F(CApiGraphAuthoring, AFailureThatRefusesItsRetriesEndsTheRunAtOnce) {
  for (const bool retry : {false, true}) {
    std::atomic<int> calls{0};
    Handler handler = [&](const std::string&, const json&, const json&) {
      ++calls;
      return json{{"ok", false}, {"error", "card declined"}, {"retry", retry}}.dump();
    };
    json request{{"entry", "pay"}, {"finish", "pay"}, {"retry", {{"pay", {{"attempts", 4}, {"initial", 0}}}}}};
    EXPECT_EQ(run(request, handler), json::parse(R"({"ok":false,"error":"card declined","code":"node_failed"})"));
    EXPECT_EQ(calls.load(), retry ? 4 : 1);
  }
}

// The first call blocks for about 300 ms against a 0.05 s timeout, so it always times out. With 2
// attempts, the quick second call finishes the run, and the late update from the first call must
// not appear in the state.
TEST_F(CApiGraphAuthoring, ACallPastItsTimeoutFailsAndItsLateResultIsDropped) {
  // attempts 1: the run fails with the timeout; attempts 2: the second,
  // quick, call finishes it, and the first call's late update never lands.
  for (const uint64_t attempts : {1, 2}) {
    std::atomic<int> calls{0};
    std::atomic<bool> release{false};
    Handler handler = [&](const std::string&, const json&, const json&) {
      if (++calls == 1) {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return completed({{"late", "true"}});
      }
      return completed({{"quick", "true"}});
    };
    json request{{"entry", "slow"},
                 {"finish", "slow"},
                 {"events", {"nodes"}},
                 {"retry", {{"slow", {{"attempts", attempts}, {"initial", 0}, {"timeout", 0.05}}}}}};
    std::vector<json> events;
    // Joined only after run() returns, so release is set while the first call may still be
    // blocked.
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      release = true;
    });
    json answer = run(request, handler, &events);
    releaser.join();
    if (attempts == 1) {
      EXPECT_EQ(answer, json::parse(R"({"ok":false,"error":"node `slow` timed out after 0.05 s","code":"node_failed"})"));
    } else {
      EXPECT_EQ(answer, json::parse(R"({"ok":true,"done":true,"state":{"quick":"true"}})"));
    }
    // Both cases must produce exactly one node_failed event, and its retries member is true only
    // when a second attempt follows.
    std::vector<json> failed;
    for (const json& event : events) {
      if (event["kind"] == "node_failed") failed.push_back(event);
    }
    ASSERT_EQ(failed.size(), 1u) << attempts;
    EXPECT_EQ(failed[0]["error"], "node `slow` timed out after 0.05 s");
    EXPECT_EQ(failed[0]["retries"], attempts == 2);
  }
}

// The envelope suspends the node on a condition of kind signal. rc_run_start_json accepts this,
// while the blocking run refuses it.
std::string suspend_on_signal(const std::string& name) {
  return json{{"ok", true},
              {"suspend", {{"kind", "condition"}, {"condition", {{"kind", "signal"}, {"name", name}}}}}}
      .dump();
}

// Two runs wait on the same signal name. A signal reaches only the run named by its id, and
// repeating it with the same key reports delivered false.
TEST_F(CApiGraphAuthoring, ASignalGoesToItsRunOnlyOncePerKeyAndEndedRunsRefuseIt) {
  Handler handler = [](const std::string& node, const json& arg, const json&) {
    // A resumed call finds its wait's event under __fl_resume_event__ and stores that event's JSON
    // text in the state under its node name.
    if (arg.is_object() && arg.contains("__fl_resume_event__")) return completed({{node, arg["__fl_resume_event__"].dump()}});
    return suspend_on_signal("approval");
  };
  const double bound = std::chrono::duration<double>(hang_bound()).count();
  rc_run* waiting = rc_run_start_json(engine_, R"({"id":"order-1","entry":"ask","finish":"ask","events":["nodes"]})",
                                      &handler, call_handler);
  rc_run* beside = rc_run_start_json(engine_, R"({"id":"order-2","entry":"ask","finish":"ask"})", &handler,
                                     call_handler);
  // The first signal, sent once its node waits, wakes it; its key makes a
  // second send of it a no-op.
  for (;;) {
    // Events are read until node_suspended appears, so the signal is sent only once the node is
    // actually waiting.
    json event = json::parse(take(rc_run_next_event_json(waiting, bound)))["event"];
    ASSERT_FALSE(event.is_null());
    if (event["kind"] == "node_suspended") {
      EXPECT_EQ(event["request"]["condition"], json::parse(R"({"kind":"signal","name":"approval"})"));
      break;
    }
  }
  const char* signal = R"({"run":"order-1","name":"approval","value":{"by":"dana"},"key":"k"})";
  EXPECT_EQ(json::parse(take(rc_engine_signal_json(engine_, signal))), json::parse(R"({"ok":true,"delivered":true})"));
  EXPECT_EQ(json::parse(take(rc_engine_signal_json(engine_, signal))), json::parse(R"({"ok":true,"delivered":false})"));
  // The resume event carries condition signal, the signal's name and the signal's value.
  EXPECT_EQ(json::parse(take(rc_run_wait_json(waiting, bound)))["state"]["ask"],
            R"({"condition":"signal","name":"approval","value":{"by":"dana"}})");
  // A bound of 0 answers at once, and order-2 is still suspended, so done is false.
  EXPECT_EQ(take(rc_run_wait_json(beside, 0)), R"({"ok":true,"done":false})") << "a signal to another run";
  rc_run_free(waiting);
  rc_run_free(beside);

  // The full reply text is compared, which fixes member order as ok, error, code. An ended run, an
  // unknown id and a malformed request each get their own code.
  const std::pair<const char*, std::string> refusals[] = {
      {R"({"run":"order-1","name":"approval"})", R"("error":"run `order-1` has ended","code":"run_ended")"},
      {R"({"run":"order-9","name":"approval"})", R"("error":"no run `order-9` goes on in this engine","code":"not_found")"},
      {R"({"name":"approval"})", R"("error":"invalid signal: missing member `run`","code":"invalid_request")"},
      {R"({"run":"order-1","name":1})", R"("error":"invalid signal: `name` must be a string","code":"invalid_request")"},
      {R"({"run":"order-1","name":"a","keys":"k"})",
       R"("error":"invalid signal: unknown member `keys`","code":"invalid_request")"},
      {"[]", R"("error":"invalid signal: it must be a JSON object","code":"invalid_request")"},
  };
  for (const auto& [request, error] : refusals) {
    EXPECT_EQ(take(rc_engine_signal_json(engine_, request)), R"({"ok":false,)" + error + "}") << request;
  }
  // A null request text is refused as invalid_request, the same as malformed JSON.
  EXPECT_EQ(json::parse(take(rc_engine_signal_json(engine_, nullptr)))["code"], "invalid_request");
  // A retried signal whose key came before says so, also once its run has ended.
  EXPECT_EQ(json::parse(take(rc_engine_signal_json(engine_, signal))), json::parse(R"({"ok":true,"delivered":false})"));
}

// rc_run_graph_json's envelope has channels and timers only.
TEST_F(CApiGraphAuthoring, TheBlockingRunRefusesSignalWaits) {
  // The same suspend envelope fails the run here, because the blocking run decodes waits with
  // channels and timers only.
  Handler handler = [](const std::string&, const json&, const json&) { return suspend_on_signal("approval"); };
  json answer = json::parse(take(rc_run_graph_json(engine_, "a", "a", "{}", "null", nullptr, nullptr, &handler,
                                                   call_handler)));
  EXPECT_NE(answer["error"].get<std::string>().find("unknown variant `signal`, expected one of `channel`, `timer`"),
            std::string::npos)
      << answer;
}

TEST_F(CApiGraphAuthoring, ACallbackKnowsItsRunStepAttemptAndExecution) {
  // Outside a callback there is no node context, so the call answers invalid_request.
  EXPECT_EQ(json::parse(take(rc_node_context_json()))["code"], "invalid_request");
  std::mutex mu;
  std::vector<json> contexts;
  Handler handler = [&](const std::string& node, const json&, const json&) {
    json context = json::parse(take(rc_node_context_json()))["context"];
    std::lock_guard lock(mu);
    contexts.push_back(context);
    if (node == "a") return completed({}, json::array({{{"node", "b"}}}));
    // b fails on attempt 1 and succeeds on attempt 2, which gives three callbacks in this order:
    // a, b attempt 1, b attempt 2.
    if (context["attempt"] == 1) return json{{"ok", false}, {"error", "try again"}}.dump();
    return completed({});
  };
  json request{{"id", "order-17"},
               {"entry", "a"},
               {"finish", "b"},
               {"events", {"nodes"}},
               {"retry", {{"b", {{"attempts", 2}, {"initial", 0}}}}}};
  std::vector<json> events;
  ASSERT_EQ(run(request, handler, &events)["done"], true);
  ASSERT_EQ(contexts.size(), 3u);
  const json &a = contexts[0], &b1 = contexts[1], &b2 = contexts[2];
  for (const json& context : contexts) {
    EXPECT_EQ(context["run"], "order-17");
    EXPECT_EQ(context["rerun"], false);
  }
  EXPECT_EQ(a["node"], "a");
  EXPECT_EQ(b1["node"], "b");
  // A retry keeps the step of its first attempt but runs as a new execution with the next attempt
  // number.
  EXPECT_EQ(b1["step"], b2["step"]) << "a retry keeps its step";
  EXPECT_NE(a["step"], b1["step"]);
  EXPECT_EQ(b1["attempt"], 1);
  EXPECT_EQ(b2["attempt"], 2);
  std::set<std::string> executions{a["execution"], b1["execution"], b2["execution"]};
  EXPECT_EQ(executions.size(), 3u) << "each call is an execution of its own";
  // node_started and its node_finished or node_failed name the same execution.
  std::vector<std::string> started, ended;
  // The calls run one after another, so both the started and the ended execution ids follow the
  // order of the recorded contexts.
  for (const json& event : events) {
    if (event["kind"] == "node_started") started.push_back(event["execution"]);
    if (event["kind"] == "node_finished" || event["kind"] == "node_failed") ended.push_back(event["execution"]);
  }
  EXPECT_EQ(started, (std::vector<std::string>{a["execution"], b1["execution"], b2["execution"]}));
  EXPECT_EQ(ended, started);
}

}  // namespace
