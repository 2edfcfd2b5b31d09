/*
 * Tests run_graph end to end through a real Engine. Most tests call the run helper, which builds
 * RunInputs around a LambdaExecutor whose Body picks each node's outcome from the node name,
 * argument and state snapshot, then blocks until the run ends. Each test then checks the final
 * state text, the error text, engine.updated_field_count or the order and overlap of node starts.
 * Bodies run on node-pool threads, so anything they share with the test goes through atomics, a
 * mutex or StartLog. The last test runs runs, host waits and publishers together on one channel
 * and checks that no value is lost or taken twice.
 */
#include "engine/graph/run_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "engine/host/engine.h"
#include "engine/runtime/block_on.h"
#include "engine/runtime/run_loop_pool.h"
#include "engine/testing/spare_processor_flips.h"
#include "engine/waits/channel_registry.h"
#include "engine/waits/wait_evaluation.h"

namespace flowloom {
namespace {

using Body = std::function<NodeOutcome(const std::string& node, const Json& arg, const FieldMap& state)>;

// Adapts a Body to NodeExecutor; the Body sees only the snapshot's fields, and is never called
// when the start gate is closed, so a node that may not start reports node_not_started instead.
class LambdaExecutor final : public NodeExecutor {
 public:
  explicit LambdaExecutor(Body body) : body_(std::move(body)) {}
  NodeOutcome execute(const std::string& node, const Json& arg, const StateSnapshot& state,
                      NodeStartGate& start) override {
    if (!start.open()) return node_not_started(node);
    return body_(node, arg, *state.fields);
  }

 private:
  Body body_;
};

// Update values are field texts; they appear verbatim as JSON strings in the final state, e.g.
// "\"x\"" comes back as "\"x\"".
NodeCompleted done(UpdateMap update = {}, std::vector<NodeSend> sends = {}) {
  return NodeCompleted{std::move(update), std::move(sends)};
}

// Defaults shared by the tests, which override single members with designated initializers; state
// and locks are JSON text parsed by run.
struct RunSetup {
  std::string entry = "start";
  std::string finish = "end";
  const char* state = "{}";
  Json input = nullptr;
  const char* locks = "{}";
};

// Parses the lock table, wraps body in a fresh LambdaExecutor, takes the engine's run parts, and
// blocks the calling thread until run_graph's coroutine yields its result.
Result<Json> run(const Engine& engine, const RunSetup& setup, Body body) {
  auto table = parse_node_lock_table(setup.locks);
  EXPECT_TRUE(table.ok());
  RunInputs inputs{setup.entry,
                   setup.finish,
                   Json::parse(setup.state),
                   setup.input,
                   std::make_shared<const NodeLockTable>(std::move(table).value()),
                   std::make_shared<LambdaExecutor>(std::move(body)),
                   engine.run_parts()};
  return block_on(run_graph(std::move(inputs)));
}

// Folds success and failure into one string, so a test compares either with a single EXPECT_EQ.
std::string result_text(const Result<Json>& r) { return r.ok() ? to_json_text(*r) : "error: " + r.error(); }

// Records the order in which nodes start.
class StartLog {
 public:
  // Comma-joins entries; the mutex is needed because nodes that run at once add from different
  // node-pool threads.
  void add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mu_);
    log_ += log_.empty() ? entry : "," + entry;
  }
  std::string str() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }

 private:
  std::mutex mu_;
  std::string log_;
};

TEST(RunLoop, ChainPassesArgumentsAndMergesState) {
  Engine engine = Engine::create();
  // Chain start -> middle -> end: start sets n to 1 and sends {"from":"start"} to middle; end gets
  // a null argument and writes n as "null", which leaves n out of the final state.
  auto r = run(engine, {.state = R"({"n":0})", .input = 5}, [](const std::string& node, const Json& arg, const FieldMap& state) {
    if (node == "start") return done({{"n", "1"}}, {{"middle", Json{{"from", "start"}}}});
    if (node == "middle") {
      EXPECT_EQ(state.at("n")->text(), "1");  // the merge happened before dispatch
      EXPECT_EQ(arg, (Json{{"from", "start"}}));
      return done({{"m", "\"x\""}}, {{"end", nullptr}});
    }
    EXPECT_TRUE(arg.is_null());
    return done({{"n", "null"}, {"e", "true"}});
  });
  EXPECT_EQ(result_text(r), R"({"e":"true","m":"\"x\""})");
  // Four counted updates: n 0->1, m added, n removed, e added.
  EXPECT_EQ(engine.updated_field_count(), 4u);
}

// Every node's event reaches the run loop whether it comes while the loop
// spins for it, just as the spin gives up, or once the loop has suspended:
// a chain makes one such hand-off per node in each direction.
TEST(RunLoop, ChainHandOffsLoseNothingWhileSpinningTurnsOnAndOff) {
  testing::SpareProcessorFlips flips;
  constexpr int kLength = 5000;
  Engine engine = Engine::create();
  // Each node gets k, expects n == k-1, writes n = k and sends k+1 back to start until k reaches
  // kLength; input 1 against n 0 makes the first check pass, and the last node sends nothing, so
  // the run ends when work runs out.
  auto r = run(engine, {.state = R"({"n":0})", .input = 1},
               [](const std::string&, const Json& arg, const FieldMap& state) {
                 const int k = arg.get<int>();
                 EXPECT_EQ(state.at("n")->text(), std::to_string(k - 1));
                 std::vector<NodeSend> sends;
                 if (k < kLength) sends.push_back({"start", k + 1});
                 return done({{"n", std::to_string(k)}}, std::move(sends));
               });
  EXPECT_EQ(result_text(r), R"({"n":")" + std::to_string(kLength) + R"("})");
}

// Readers of a snapshot on node threads race the merges that follow on the
// run loop; under ThreadSanitizer a missing happens-before between the last
// read and an in-place merge shows up within a few thousand runs.
TEST(RunLoop, FanOutReadersNeverRaceTheMerges) {
  Engine engine = Engine::create();
  // start fans out to four leaves with arguments 0..3, and each leaf reads every field of its
  // snapshot while the others' updates are merged.
  auto body = [](const std::string& node, const Json& arg, const FieldMap& state) {
    if (node == "start") {
      return done({{"seen", "0"}}, {{"leaf", 0}, {"leaf", 1}, {"leaf", 2}, {"leaf", 3}});
    }
    std::size_t bytes = 0;
    for (const auto& [name, value] : state) bytes += name.size() + value->text().size();
    return done({{"leaf" + arg.dump(), std::to_string(bytes)}});
  };
  for (int run_index = 0; run_index < 3000; ++run_index) {
    auto r = run(engine, {.state = R"({"base":1})"}, body);
    ASSERT_TRUE(r.ok()) << r.error();
    // Six fields: base, seen and leaf0..leaf3.
    ASSERT_EQ(r->size(), 6u);
  }
}

TEST(RunLoop, EndsWhenWorkRunsOutAndCountsEachRunAfresh) {
  Engine engine = Engine::create();
  // finish is "never", so the run can only end when no node is in flight or waiting.
  auto fan = [](const std::string& node, const Json&, const FieldMap&) {
    if (node == "start") {
      std::vector<NodeSend> sends;
      for (int i = 0; i < 20; ++i) sends.push_back({"leaf", i});
      return done({{"a", "1"}, {"b", "1"}}, std::move(sends));
    }
    return done({{"a", "1"}});  // same text: counts nothing
  };
  auto r = run(engine, {.finish = "never", .state = R"({"a":0})"}, fan);
  EXPECT_EQ(result_text(r), R"({"a":"1","b":"1"})");
  // Only a (0 -> "1") and b (new) count; the 20 leaves write a with the same text.
  EXPECT_EQ(engine.updated_field_count(), 2u);
  r = run(engine, {.finish = "never", .state = R"({"a":0,"b":1})"}, fan);
  // A fresh count: a changes, b already holds text 1.
  EXPECT_EQ(engine.updated_field_count(), 1u);
  r = run(engine, {.state = "[]"}, fan);
  EXPECT_EQ(result_text(r), "error: initial_state must be a JSON object");
  // A non-object initial state fails before any node runs, and the count resets to zero for that
  // run.
  EXPECT_EQ(engine.updated_field_count(), 0u);
}

TEST(RunLoop, FinishEndsTheRunAtOnce) {
  Engine engine = Engine::create();
  // Shared, not borrowed: the slow job outlives the run and this test.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // slow is still spinning when run returns, since release is set only afterwards; the final state
  // lacks slow's field, so finish did not wait for it.
  auto r = run(engine, {}, [release](const std::string& node, const Json&, const FieldMap&) {
    if (node == "start") return done({}, {{"slow", nullptr}, {"end", nullptr}});
    if (node == "slow") {
      while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return done({{"slow", "1"}});
    }
    return done({{"finished", "1"}}, {{"start", nullptr}});  // sends discarded
  });
  *release = true;
  EXPECT_EQ(result_text(r), R"({"finished":"1"})");
  // Entry equal to finish: runs once, its sends are discarded.
  std::atomic<int> calls{0};
  // When entry equals finish, the one call ends the run and its self-send never starts.
  r = run(engine, {.entry = "only", .finish = "only"}, [&](const std::string&, const Json&, const FieldMap&) {
    ++calls;
    return done({{"x", "1"}}, {{"only", nullptr}});
  });
  EXPECT_EQ(result_text(r), R"({"x":"1"})");
  EXPECT_EQ(calls.load(), 1);
}

TEST(RunLoop, FailuresEndTheRunWithTheirMessage) {
  Engine engine = Engine::create();
  // bad and fine are both sent; whatever fine does, the run's error is bad's message.
  auto r = run(engine, {}, [](const std::string& node, const Json&, const FieldMap&) -> NodeOutcome {
    if (node == "start") return done({}, {{"bad", nullptr}, {"fine", nullptr}});
    if (node == "bad") return NodeFailed{"boom `bad`"};
    return done();
  });
  EXPECT_EQ(result_text(r), "error: boom `bad`");
}

TEST(RunLoop, LockedNodesAreDeferredInOrder) {
  // locks maps node names to field names; each send's argument is its index, so a start logs as
  // node name plus index, e.g. "a0".
  struct Scenario {
    const char* name;
    const char* locks;
    std::vector<std::string> sends;
    const char* expected_starts;
  } scenarios[] = {
      {"same node twice", R"({"w":["f"]})", {"w", "w"}, "start,w0,w1"},
      {"common field", R"({"a":["f","g"],"b":["g"]})", {"a", "b"}, "start,a0,b1"},
      {"blank names never defer", R"({"a":["",""]})", {"a", "a"}, "start,a0,a1"},
  };
  for (const Scenario& s : scenarios) {
    Engine engine = Engine::create();
    StartLog log;
    std::atomic<int> in_flight{0};
    std::atomic<int> max_in_flight{0};
    // The 20 ms sleep widens the overlap window: two nodes sharing a field would push
    // max_in_flight to 2 if they were not deferred.
    auto r = run(engine, {.finish = "none", .locks = s.locks}, [&](const std::string& node, const Json& arg, const FieldMap&) {
      if (node == "start") {
        log.add("start");
        std::vector<NodeSend> sends;
        for (std::size_t i = 0; i < s.sends.size(); ++i) sends.push_back({s.sends[i], static_cast<int>(i)});
        return done({}, std::move(sends));
      }
      log.add(node + std::to_string(arg.get<int>()));
      int now = ++in_flight;
      int seen = max_in_flight.load();
      // Raises max_in_flight to now only while now is larger; a failed compare_exchange_weak
      // reloads seen, so the loop stops once another thread has stored a value at least as large.
      while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      --in_flight;
      return done();
    });
    ASSERT_TRUE(r.ok()) << s.name;
    // Blank field names share no lock, so the two starts may overlap and come in any order; only
    // success is checked.
    if (std::string(s.name) != "blank names never defer") {
      EXPECT_EQ(log.str(), s.expected_starts) << s.name;
      EXPECT_EQ(max_in_flight.load(), 1) << s.name;
    }
  }
}

TEST(RunLoop, ReleasesLocksBeforeDispatchingSends) {
  Engine engine = Engine::create();
  std::atomic<int> runs{0};
  // loop holds f and sends itself; arguments go null (read as 0), 1, 2, 3, so four calls finish
  // only if every send starts after its sender has let go of f.
  auto r = run(engine, {.entry = "loop", .finish = "none", .locks = R"({"loop":["f"]})"},
               [&](const std::string&, const Json& arg, const FieldMap&) {
                 ++runs;
                 int n = arg.is_null() ? 0 : arg.get<int>();
                 if (n == 3) return done();
                 return done({}, {{"loop", n + 1}});
               });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(runs.load(), 4);
}

TEST(RunLoop, SuspendedNodeResumesWithNestedArguments) {
  Engine engine = Engine::create();
  std::vector<Json> seen;
  std::mutex mu;
  // Each timer suspension resumes the same node with an argument that wraps the previous argument
  // and the timer event; the third call's argument nests twice.
  auto r = run(engine, {.entry = "w", .finish = "w", .input = "first"}, [&](const std::string&, const Json& arg, const FieldMap&) -> NodeOutcome {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(arg);
    if (seen.size() < 3) return NodeSuspended{WaitCondition{TimerCondition{0.01}}};
    return done({{"done", "1"}});
  });
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(seen.size(), 3u);
  const Json timer_event = {{"condition", "timer"}, {"seconds", 0.01}};
  EXPECT_EQ(seen[1], (Json{{"__fl_resume_arg__", "first"}, {"__fl_resume_event__", timer_event}}));
  EXPECT_EQ(seen[2], (Json{{"__fl_resume_arg__", seen[1]}, {"__fl_resume_event__", timer_event}}));
  // rfind at 0 is a prefix test: the serialized argument starts with the nested resume key, so key
  // order and nesting both show in the text.
  EXPECT_EQ(to_json_text(seen[2]).rfind(R"({"__fl_resume_arg__":{"__fl_resume_arg__":"first")", 0), 0u);
}

TEST(RunLoop, SuspendedNodeFreesItsLocksAndResumesOnPublish) {
  Engine engine = Engine::create();
  engine.add_async_channel("approvals");
  std::atomic<bool> other_ran{false};
  // gate and other share f, so other can start only once gate suspends; its publish to approvals
  // is what resumes gate.
  auto r = run(engine, {.entry = "start", .finish = "gate", .locks = R"({"gate":["f"],"other":["f"]})"},
               [&](const std::string& node, const Json& arg, const FieldMap&) -> NodeOutcome {
                 if (node == "start") return done({}, {{"gate", nullptr}, {"other", nullptr}});
                 if (node == "other") {  // deferred until gate suspends
                   other_ran = true;
                   EXPECT_TRUE(engine.publish_json("approvals", "yes").ok());
                   return done({{"other", "1"}});
                 }
                 // The first call has no input and gets null; the resumed call gets an object with
                 // the resume keys.
                 if (arg.is_null()) return NodeSuspended{AnyOfCondition{{ChannelCondition{"approvals", 1, 0}}}};
                 EXPECT_EQ(arg["__fl_resume_event__"]["value"], "yes");
                 EXPECT_EQ(arg["__fl_resume_event__"]["channel"], "approvals");
                 return done({{"approved", "true"}});
               });
  EXPECT_TRUE(other_ran.load());
  EXPECT_EQ(result_text(r), R"({"approved":"true","other":"1"})");
}

TEST(RunLoop, WaitErrorsEndTheRun) {
  Engine engine = Engine::create();
  struct Case {
    WaitRequest request;
    const char* error;
  } cases[] = {
      {AllOfCondition{}, "error: all_of requires at least one condition"},
      {WaitCondition{ChannelCondition{"nowhere", 1, 0}}, "error: Unknown channel `nowhere`"},
      {AnyOfCondition{{TimerCondition{-1}}}, "error: timer condition must be > 0"},
  };
  // Each invalid wait ends the run with its own message.
  for (const Case& c : cases) {
    auto r = run(engine, {}, [&](const std::string&, const Json&, const FieldMap&) -> NodeOutcome {
      return NodeSuspended{c.request};
    });
    EXPECT_EQ(result_text(r), c.error);
  }
}

TEST(RunLoop, WaitsOfAnEndedRunAreAbandoned) {
  Engine engine = Engine::create();
  engine.add_async_channel("c");
  // end finishes the run while waiter is still suspended on c.
  auto r = run(engine, {}, [&](const std::string& node, const Json&, const FieldMap&) -> NodeOutcome {
    if (node == "start") return done({}, {{"waiter", nullptr}, {"end", nullptr}});
    if (node == "waiter") return NodeSuspended{WaitCondition{ChannelCondition{"c", 1, 0}}};
    return done();
  });
  ASSERT_TRUE(r.ok());
  // The run ended while its node waited; a value published now stays for us.
  ASSERT_TRUE(engine.publish_json("c", 42).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The 50 ms pause leaves an abandoned waiter time to take 42 if it still could; the 5 s timer
  // bounds the wait if the value is gone.
  auto event = block_on(wait_for_any_of_async(engine.wait_parts(), {ChannelCondition{"c", 1, 0}, TimerCondition{5}}));
  ASSERT_TRUE(event.ok());
  EXPECT_EQ(wait_event_text(*event), R"({"condition":"channel","channel":"c","value":42})");
}

TEST(RunLoop, ConcurrentRunsOnOneEngineKeepTheirOwnState) {
  Engine engine = Engine::create();
  auto body = [](const std::string& node, const Json& arg, const FieldMap&) {
    if (node == "start") return done({{"who", to_json_text(arg)}}, {{"end", arg}});
    return done({{"end", to_json_text(arg)}});
  };
  // Placeholders, overwritten by each thread's run.
  Result<Json> first = Error{""}, second = Error{""};
  std::thread a([&] { first = run(engine, {.input = 1}, body); });
  std::thread b([&] { second = run(engine, {.input = 2}, body); });
  a.join();
  b.join();
  EXPECT_EQ(result_text(first), R"({"end":"1","who":"1"})");
  EXPECT_EQ(result_text(second), R"({"end":"2","who":"2"})");
}

// Publishers and takers (host waits and suspended nodes, with min/max mixes)
// compete for one channel; every value must be taken once or stay queued.
TEST(WaitConcurrency, EveryPublishedValueIsTakenExactlyOnce) {
  Engine engine = Engine::create();
  engine.add_async_channel("jobs");
  constexpr int kPublishers = 3, kPerPublisher = 200;
  std::mutex mu;
  std::multiset<int> taken;
  // A wait that takes several values yields an array; it is flattened so each value counts once.
  auto record = [&](const Json& value) {
    std::lock_guard<std::mutex> lock(mu);
    if (value.is_array()) {
      for (const Json& v : value) taken.insert(v.get<int>());
    } else {
      taken.insert(value.get<int>());
    }
  };
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Three host waiters, each with different channel condition numbers, loop until stop; the short
  // timer keeps each wait bounded so stop is noticed.
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      while (!stop.load()) {
        auto r = block_on(wait_for_any_of_async(engine.wait_parts(), {ChannelCondition{"jobs", 1 + static_cast<uint64_t>(w), 3}, TimerCondition{0.02}}));
        ASSERT_TRUE(r.ok());
        if (auto* c = std::get_if<ChannelEvent>(&*r)) record(c->value);
        mark_delivered(*r);
      }
    });
  }
  // Counts how many times the node has resumed from the depth of nested resume arguments, records
  // any channel value it received, completes at depth 20, and alternates between two wait shapes.
  class Taker final : public NodeExecutor {
   public:
    explicit Taker(std::function<void(const Json&)> record) : record_(std::move(record)) {}
    NodeOutcome execute(const std::string& node, const Json& arg, const StateSnapshot&, NodeStartGate& start) override {
      if (!start.open()) return node_not_started(node);
      int depth = 0;
      for (const Json* a = &arg; a->contains("__fl_resume_arg__"); a = &(*a)["__fl_resume_arg__"]) ++depth;
      if (depth > 0) {
        const Json& event = arg["__fl_resume_event__"];
        if (event["condition"] == "channel") record_(event["value"]);
      }
      if (depth == 20) return NodeCompleted{};
      if (depth % 2 == 0) return NodeSuspended{AnyOfCondition{{ChannelCondition{"jobs", 1, 2}, TimerCondition{0.05}}}};
      return NodeSuspended{AnyOfCondition{{ChannelCondition{"jobs", 2, 0}, TimerCondition{0.01}}}};
    }

   private:
    std::function<void(const Json&)> record_;
  };
  std::thread runner([&] {
    auto body = std::make_shared<Taker>(record);
    for (int run = 0; run < 3 && !stop.load(); ++run) {
      // No lock table is passed; entry and finish are both n, so each run ends when n completes.
      RunInputs inputs{"n", "n", Json::object(), nullptr, nullptr, body, engine.run_parts()};
      auto r = block_on(run_graph(std::move(inputs)));
      EXPECT_TRUE(r.ok()) << r.error();
    }
  });
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    // Values p*kPerPublisher+i make the 600 values 0..599 distinct across publishers.
    publishers.emplace_back([&, p] {
      for (int i = 0; i < kPerPublisher; ++i) {
        ASSERT_TRUE(engine.publish_json("jobs", p * kPerPublisher + i).ok());
        if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  for (auto& t : publishers) t.join();
  // Gives waiters and suspended nodes time to take what they can before stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  for (auto& t : threads) t.join();
  runner.join();
  // Drain what is left.
  for (;;) {
    auto r = block_on(wait_for_any_of_async(engine.wait_parts(), {ChannelCondition{"jobs", 1, 1000}, TimerCondition{0.01}}));
    ASSERT_TRUE(r.ok());
    auto* c = std::get_if<ChannelEvent>(&*r);
    if (c == nullptr) break;
    record(c->value);
    mark_delivered(*r);
  }
  // Exactly 600 entries that, in sorted order, equal 0..599, so no value was lost or taken twice.
  ASSERT_EQ(taken.size(), static_cast<std::size_t>(kPublishers * kPerPublisher));
  int expected = 0;
  for (int v : taken) EXPECT_EQ(v, expected++);
}

}  // namespace
}  // namespace flowloom
