/*
 * Runs real waits end to end on a registry and notifier that share one channel, a, blocking each
 * caller with block_on and comparing rendered outcomes as text. The tests cover the order of
 * validation, immediate and timed outcomes, and all-of waits that take values before their timer
 * runs. They also cover wakes from publishes and from values given back, and timers too large for
 * the clock.
 */
#include "engine/waits/wait_evaluation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <random>
#include <set>
#include <thread>

#include "engine/runtime/block_on.h"
#include "engine/waits/channel_registry.h"
#include "engine/waits/notifier.h"

namespace flowloom {
namespace {

using Clock = std::chrono::steady_clock;
using C = ChannelCondition;
using T = TimerCondition;

std::string text_of(const Result<WaitEvent>& r) { return r.ok() ? wait_event_text(*r) : "error: " + r.error(); }

// The channel parts of an engine, with its channel calls.
struct TestChannels {
  std::shared_ptr<ChannelNotifier> notifier = std::make_shared<ChannelNotifier>();
  // The registry gets the same notifier the waits sleep on, so its publishes complete their
  // tickets.
  WaitParts parts{std::make_shared<ChannelRegistry>(notifier), notifier};

  void add_async_channel(const std::string& name) const { parts.channels->add(name); }
  Status publish_json(const std::string& name, Json value) const {
    return parts.channels->publish(name, std::move(value));
  }
};

std::string any_of(const TestChannels& e, std::vector<WaitCondition> c) {
  return text_of(block_on(wait_for_any_of_async(e.parts, std::move(c))));
}
std::string all_of(const TestChannels& e, std::vector<WaitCondition> c) {
  return text_of(block_on(wait_for_all_of_async(e.parts, std::move(c))));
}

class WaitTest : public ::testing::Test {
 protected:
  WaitTest() { engine_.add_async_channel("a"); }
  TestChannels engine_;
};

TEST_F(WaitTest, EmptinessAndValidationComeFirst) {
  EXPECT_EQ(any_of(engine_, {}), "error: any_of requires at least one condition");
  EXPECT_EQ(all_of(engine_, {}), "error: all_of requires at least one condition");
  EXPECT_EQ(any_of(engine_, {C{"a", 0, 0}}), "error: channel condition min must be >= 1");
  // A valid channel condition does not save the list: validation checks every timer, and a zero
  // bound fails.
  EXPECT_EQ(all_of(engine_, {C{"a", 1, 0}, T{0}}), "error: timer condition must be > 0");
  // The unknown channel passes validation and fails only when check_and_take looks it up.
  EXPECT_EQ(all_of(engine_, {C{"missing", 1, 0}}), "error: Unknown channel `missing`");
}

TEST_F(WaitTest, AnyOfReturnsAQueuedValueAtOnce) {
  ASSERT_TRUE(engine_.publish_json("a", 7).ok());
  const auto start = Clock::now();
  EXPECT_EQ(any_of(engine_, {C{"a", 1, 0}, T{10}}), R"({"condition":"channel","channel":"a","value":7})");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST_F(WaitTest, TimersUseTheShortestOrLongestBound) {
  auto start = Clock::now();
  // Any-of uses the shortest bound and all-of the longest, and each returns no earlier than that
  // bound.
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
  // The all-of wait takes the queued value on its first step, then sleeps until its 0.3 s timer.
  std::thread all([&] { all_result = all_of(engine_, {C{"a", 1, 0}, T{0.3}}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The all-of wait has already taken the value: a second wait cannot see it.
  EXPECT_EQ(any_of(engine_, {C{"a", 1, 0}, T{0.1}}), R"({"condition":"timer","seconds":0.1})");
  all.join();
  EXPECT_EQ(all_result, R"({"condition":"channel","channel":"a","value":"v"})");
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
}

TEST_F(WaitTest, TimerWinsWhenNothingArrivesAndLaterValuesStayQueued) {
  EXPECT_EQ(any_of(engine_, {C{"a", 1, 0}, T{0.05}}), R"({"condition":"timer","seconds":0.05})");
  ASSERT_TRUE(engine_.publish_json("a", 1).ok());
  // The expired wait took nothing, so the value published afterwards is still queued.
  EXPECT_EQ(engine_.parts.channels->test_queued("a"), 1u);
}

TEST_F(WaitTest, PublishWakesASleepingWait) {
  std::thread publisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(engine_.publish_json("a", 1).ok());
    EXPECT_TRUE(engine_.publish_json("a", 2).ok());
  });
  // With min 2 the event carries both published values as one array.
  EXPECT_EQ(all_of(engine_, {C{"a", 2, 0}}), R"({"condition":"channel","channel":"a","value":[1,2]})");
  publisher.join();
}

TEST_F(WaitTest, ValuesGivenBackWakeASleepingWait) {
  // A receiver that went away gives back what its wait took; a wait that
  // found the channel empty meanwhile must see the value, not sleep on.
  ASSERT_TRUE(engine_.publish_json("a", 1).ok());
  auto taken = engine_.parts.channels->check_and_take({C{"a", 1, 0}}, WaitKind::kAnyOf);
  ASSERT_TRUE(taken.ok() && taken->has_value());
  std::thread receiver_gone([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Resetting the optional destroys the taken event without delivered(), which puts the value
    // back on a while the any-of wait below sleeps.
    taken->reset();
  });
  EXPECT_EQ(any_of(engine_, {C{"a", 1, 0}, T{10}}), R"({"condition":"channel","channel":"a","value":1})");
  receiver_gone.join();
}

TEST_F(WaitTest, UnrepresentableTimerNeverFires) {
  std::thread publisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(engine_.publish_json("a", 1).ok());
  });
  // Each bound exceeds what steady_clock can still count from now, so deadline_after() returns
  // max() and only the publish ends the wait.
  const double huge[] = {std::numeric_limits<double>::infinity(), 1e300, 18446744073709551616.0};
  EXPECT_EQ(any_of(engine_, {C{"a", 1, 0}, T{huge[0]}, T{huge[1]}, T{huge[2]}}),
            R"({"condition":"channel","channel":"a","value":1})");
  publisher.join();
}

}  // namespace
}  // namespace flowloom
