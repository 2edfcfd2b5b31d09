/*
 * Runs the any-of and all-of waits end to end through block_on, comparing event text or "error: "
 * plus the message as strings. The fixture tests cover error order for empty and invalid lists,
 * shortest versus longest timer bounds, all-of waits taking channel values early, wake-up on
 * publish, and timers too large for the clock. A stress test has host waits, a graph of suspending
 * nodes and three publishers share one channel, then checks by counting that each published
 * integer is recorded exactly once.
 */
#include "engine/wait_evaluation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <random>
#include <set>
#include <thread>

#include "engine/channel_registry.h"
#include "engine/run_loop.h"
#include "engine/block_on.h"
#include "engine/run_loop_pool.h"

namespace flowloom {
namespace {

using Clock = std::chrono::steady_clock;
using C = ChannelCondition;
using T = TimerCondition;

std::string text_of(const Result<WaitEvent>& r) { return r.ok() ? wait_event_text(*r) : "error: " + r.error(); }

std::string any_of(const Engine& e, std::vector<WaitCondition> c) {
  return text_of(block_on(wait_for_any_of_async(e, std::move(c))));
}
std::string all_of(const Engine& e, std::vector<WaitCondition> c) {
  return text_of(block_on(wait_for_all_of_async(e, std::move(c))));
}

class WaitTest : public ::testing::Test {
 protected:
  // Each test gets a fresh engine with only channel "a", so queued values never carry over between
  // tests.
  WaitTest() : engine_(Engine::create()) { engine_.add_async_channel("a"); }
  Engine engine_;
};

TEST_F(WaitTest, EmptinessAndValidationComeFirst) {
  // Empty lists are rejected before validate_and_plan_timer runs, so the message names the wait
  // kind rather than a condition.
  EXPECT_EQ(any_of(engine_, {}), "error: any_of requires at least one condition");
  EXPECT_EQ(all_of(engine_, {}), "error: all_of requires at least one condition");
  EXPECT_EQ(any_of(engine_, {C{"a", 0, 0}}), "error: channel condition min must be >= 1");
  EXPECT_EQ(all_of(engine_, {C{"a", 1, 0}, T{0}}), "error: timer condition must be > 0");
  EXPECT_EQ(all_of(engine_, {C{"missing", 1, 0}}), "error: Unknown channel `missing`");
}

TEST_F(WaitTest, AnyOfReturnsAQueuedValueAtOnce) {
  ASSERT_TRUE(engine_.publish_json("a", 7).ok());
  const auto start = Clock::now();
  // The value is queued before the wait starts, so the first check_and_take returns it and the 10
  // s timer is never slept on; the 5 s limit only catches a wait that slept.
  EXPECT_EQ(any_of(engine_, {C{"a", 1, 0}, T{10}}), R"({"condition":"channel","channel":"a","value":7})");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST_F(WaitTest, TimersUseTheShortestOrLongestBound) {
  auto start = Clock::now();
  // Any-of uses the 0.05 bound and all-of the 0.2 bound; each deadline counts from validation, so
  // the elapsed time is at least that bound.
  EXPECT_EQ(any_of(engine_, {T{0.2}, T{0.05}}), R"({"condition":"timer","seconds":0.05})");
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  start = Clock::now();
  EXPECT_EQ(all_of(engine_, {T{0.2}, T{0.05}}), R"({"condition":"timer","seconds":0.2})");
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
}

TEST_F(WaitTest, AllOfTakesChannelValuesEarlyButReturnsAfterItsTimer) {
  ASSERT_TRUE(engine_.publish_json("a", "v").ok());
  const auto start = Clock::now();
  std::string all_result;
  // The all-of wait takes "v" at its first check, then sleeps only on its timer until 0.3 s have
  // passed.
  std::thread all([&] { all_result = all_of(engine_, {C{"a", 1, 0}, T{0.3}}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The all-of wait has already taken the value: a second wait cannot see it.
  EXPECT_EQ(any_of(engine_, {C{"a", 1, 0}, T{0.1}}), R"({"condition":"timer","seconds":0.1})");
  all.join();
  EXPECT_EQ(all_result, R"({"condition":"channel","channel":"a","value":"v"})");
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
}

TEST_F(WaitTest, TimerWinsWhenNothingArrivesAndLaterValuesStayQueued) {
  // Nothing is queued, so the timer wins; the later publish then stays queued with a count of 1,
  // showing the timed-out wait took nothing.
  EXPECT_EQ(any_of(engine_, {C{"a", 1, 0}, T{0.05}}), R"({"condition":"timer","seconds":0.05})");
  ASSERT_TRUE(engine_.publish_json("a", 1).ok());
  EXPECT_EQ(engine_.channels->test_queued("a"), 1u);
}

TEST_F(WaitTest, PublishWakesASleepingWait) {
  std::thread publisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(engine_.publish_json("a", 1).ok());
    EXPECT_TRUE(engine_.publish_json("a", 2).ok());
  });
  // With min 2, the wait sleeps until both publishes land 30 ms later and returns them together as
  // an array in publish order.
  EXPECT_EQ(all_of(engine_, {C{"a", 2, 0}}), R"({"condition":"channel","channel":"a","value":[1,2]})");
  publisher.join();
}

TEST_F(WaitTest, UnrepresentableTimerNeverFires) {
  std::thread publisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(engine_.publish_json("a", 1).ok());
  });
  // Infinity, 1e300 and 2^64 seconds all exceed the clock's range, so deadline_after turns each
  // into time_point::max() and only the publish can end the wait.
  const double huge[] = {std::numeric_limits<double>::infinity(), 1e300, 18446744073709551616.0};
  EXPECT_EQ(any_of(engine_, {C{"a", 1, 0}, T{huge[0]}, T{huge[1]}, T{huge[2]}}),
            R"({"condition":"channel","channel":"a","value":1})");
  publisher.join();
}

// Publishers and takers (host waits and suspended nodes, with min/max mixes)
// compete for one channel; every value must be taken once or stay queued.
TEST(WaitConcurrency, EveryPublishedValueIsTakenExactlyOnce) {
  Engine engine = Engine::create();
  engine.add_async_channel("jobs");
  constexpr int kPublishers = 3, kPerPublisher = 200;
  std::mutex mu;
  std::multiset<int> taken;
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
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      while (!stop.load()) {
        // Host waiter w asks for a min of 1 + w values; the 0.02 s timer makes the loop recheck
        // stop regularly.
        auto r = block_on(wait_for_any_of_async(engine, {C{"jobs", 1 + static_cast<uint64_t>(w), 3}, T{0.02}}));
        ASSERT_TRUE(r.ok());
        if (auto* c = std::get_if<ChannelEvent>(&*r)) record(c->value);
        mark_delivered(*r);
      }
    });
  }
  class Taker final : public NodeExecutor {
   public:
    explicit Taker(std::function<void(const Json&)> record) : record_(std::move(record)) {}
    NodeOutcome execute(const std::string& node, const Json& arg, const StateSnapshot&, NodeStartGate& start) override {
      if (!start.open()) return node_not_started(node);
      int depth = 0;
      // depth counts the nested __fl_resume_arg__ wrappers; above zero, a channel value in the
      // resume event is recorded.
      for (const Json* a = &arg; a->contains("__fl_resume_arg__"); a = &(*a)["__fl_resume_arg__"]) ++depth;
      if (depth > 0) {
        const Json& event = arg["__fl_resume_event__"];
        if (event["condition"] == "channel") record_(event["value"]);
      }
      // Depth 20 completes the node; even depths suspend on min 1 with a 0.05 s timer, odd depths
      // on min 2 with a 0.01 s timer.
      if (depth == 20) return NodeCompleted{};
      if (depth % 2 == 0) return NodeSuspended{AnyOfCondition{{C{"jobs", 1, 2}, T{0.05}}}};
      return NodeSuspended{AnyOfCondition{{C{"jobs", 2, 0}, T{0.01}}}};
    }

   private:
    std::function<void(const Json&)> record_;
  };
  std::thread runner([&] {
    auto body = std::make_shared<Taker>(record);
    // At most three graph runs, ending early once stop is set.
    for (int run = 0; run < 3 && !stop.load(); ++run) {
      RunInputs inputs{"n", "n", Json::object(), nullptr, nullptr, body, engine, nullptr};
      auto r = block_on(run_graph(std::move(inputs)));
      EXPECT_TRUE(r.ok()) << r.error();
    }
  });
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&, p] {
      for (int i = 0; i < kPerPublisher; ++i) {
        // Values are p * 200 + i, so the three publishers together send 0..599, each exactly once.
        ASSERT_TRUE(engine.publish_json("jobs", p * kPerPublisher + i).ok());
        if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  for (auto& t : publishers) t.join();
  // The pause gives takers time to take what was published before stop ends their loops.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  for (auto& t : threads) t.join();
  runner.join();
  // Drain what is left.
  for (;;) {
    // Any event other than a channel event ends the drain loop; each take may return up to 1000
    // values.
    auto r = block_on(wait_for_any_of_async(engine, {C{"jobs", 1, 1000}, T{0.01}}));
    ASSERT_TRUE(r.ok());
    auto* c = std::get_if<ChannelEvent>(&*r);
    if (c == nullptr) break;
    record(c->value);
    mark_delivered(*r);
  }
  // The multiset iterates in sorted order, so a size of 600 plus each value equalling its rank
  // proves nothing was lost or taken twice.
  ASSERT_EQ(taken.size(), static_cast<std::size_t>(kPublishers * kPerPublisher));
  int expected = 0;
  for (int v : taken) EXPECT_EQ(v, expected++);
}

}  // namespace
}  // namespace flowloom
