/*
 * Drives a registry with its own notifier through the publish() and check() helpers. Each
 * expectation compares a rendered event string, "not ready" or an error text, so a test shows both
 * what was taken and what stayed queued.
 */
#include "engine/waits/channel_registry.h"

#include <gtest/gtest.h>

#include "engine/waits/notifier.h"

namespace flowloom {
namespace {

class ChannelRegistryTest : public ::testing::Test {
 protected:
  void publish(const std::string& channel, const char* value) {
    ASSERT_TRUE(registry_.publish(channel, Json::parse(value)).ok());
  }
  // Collapses the three outcomes of check_and_take() into one string.
  std::string check(std::vector<WaitCondition> conditions, WaitKind kind) {
    auto step = registry_.check_and_take(conditions, kind);
    if (!step) return "error: " + step.error();
    if (!*step) return "not ready";
    return wait_event_text(WaitEvent{std::move(**step)});
  }
  ChannelRegistry registry_{std::make_shared<ChannelNotifier>()};
};

using C = ChannelCondition;
constexpr auto kAll = WaitKind::kAllOf;
constexpr auto kAny = WaitKind::kAnyOf;

TEST_F(ChannelRegistryTest, PublishNeedsAddAndReAddKeepsValues) {
  // Calls the registry directly, because the helper asserts success.
  EXPECT_EQ(registry_.publish("a", 1).error(), "Unknown channel `a`");
  EXPECT_FALSE(registry_.test_queued("a"));
  registry_.add("a");
  publish("a", "1");
  registry_.add("a");
  EXPECT_EQ(registry_.test_queued("a"), 1u);
  EXPECT_FALSE(registry_.test_queued("a "));  // names are exact
}

TEST_F(ChannelRegistryTest, AllOfTakesEverythingOrNothing) {
  registry_.add("a");
  registry_.add("b");
  publish("a", "1");
  EXPECT_EQ(check({C{"a", 1}, C{"b", 1}}, kAll), "not ready");
  EXPECT_EQ(registry_.test_queued("a"), 1u);
  publish("b", "2");
  EXPECT_EQ(check({C{"a", 1}, C{"b", 1}}, kAll),
            R"({"condition":"channel","channel":"__all_of__","value":[{"channel":"a","value":1},{"channel":"b","value":2}]})");
  publish("a", "3");
  // Only one value is left, and both conditions reserve from the same queue.
  EXPECT_EQ(check({C{"a", 1}, C{"a", 1}}, kAll), "not ready");  // reserved counts
  // The min of 2 is unmet, so the all-of walk stops before the unknown name and no error is
  // raised.
  EXPECT_EQ(check({C{"a", 2}, C{"nope", 1}}, kAll), "not ready");  // stops before reaching the unknown name
  EXPECT_EQ(check({C{"a", 1}, C{"nope", 1}}, kAll), "error: Unknown channel `nope`");
  // None of the failed checks took anything.
  EXPECT_EQ(registry_.test_queued("a"), 1u);
}

TEST_F(ChannelRegistryTest, AnyOfTakesEveryConditionThatCanBeMet) {
  registry_.add("a");
  registry_.add("b");
  publish("a", "1");
  publish("b", R"({"y":1,"x":2})");
  // a needs 2 but has 1, so the any-of takes only b; one entry yields an event named b, and the
  // object keys print sorted.
  EXPECT_EQ(check({C{"a", 2}, C{"b", 1}}, kAny), R"({"condition":"channel","channel":"b","value":{"x":2,"y":1}})");
  publish("b", "2");
  // The registry ignores the timer condition.
  EXPECT_EQ(check({C{"a", 1}, C{"b", 1}, TimerCondition{1}}, kAny),
            R"({"condition":"channel","channel":"__any_of__","value":[{"channel":"a","value":1},{"channel":"b","value":2}]})");
  EXPECT_EQ(check({C{"a", 1}, C{"zz", 1}}, kAny), "error: Unknown channel `zz`");
}

TEST_F(ChannelRegistryTest, CountRules) {
  registry_.add("a");
  for (int i = 0; i < 5; ++i) publish("a", std::to_string(i).c_str());
  // A max of 0 takes exactly min.
  EXPECT_EQ(check({C{"a", 2, 0}}, kAny), R"({"condition":"channel","channel":"a","value":[0,1]})");
  EXPECT_EQ(check({C{"a", 1, 5}}, kAny), R"({"condition":"channel","channel":"a","value":[2,3,4]})");
  publish("a", "5");
  EXPECT_EQ(check({C{"a", 1, 5}}, kAny), R"({"condition":"channel","channel":"a","value":5})");
}

TEST_F(ChannelRegistryTest, EmptyRegistryNamesFirstChannelCondition) {
  // The first channel condition is reported even though its min could never be met.
  EXPECT_EQ(check({TimerCondition{1}, C{"first", 5}, C{"second", 1}}, kAll), "error: Unknown channel `first`");
  // There is no channel condition, so the plan is empty.
  EXPECT_EQ(check({TimerCondition{1}}, kAny), "not ready");
}

}  // namespace
}  // namespace flowloom
