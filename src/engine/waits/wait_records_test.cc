/*
 * Tests the wait record parsers, the validation and the text renderings against literal expected
 * values. It checks that object and array condition forms decode to the same record, that decoder
 * errors give their exact wording and position, that the three request variants parse, that
 * validation reports the first failure and keeps timer bounds, and that events have their text and
 * value forms. Every check compares exact strings, so a change to message wording, column counting
 * or key order fails here.
 */
#include "engine/waits/wait_records.h"

#include <gtest/gtest.h>

namespace flowloom {
namespace {

// On a failed parse this records a test failure with the parser's message and returns a default
// ChannelCondition instead of dereferencing, so the loop goes on to the next text. std::get still
// throws if the parse gave a timer.
ChannelCondition channel_of(const Result<WaitCondition>& r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? std::get<ChannelCondition>(*r) : ChannelCondition{};
}

TEST(WaitConditionParse, ObjectAndArrayFormsAgree) {
  // Each text must decode to channel jobs, min 2, max 0. Member order does not matter, and unknown
  // members such as extra, or seconds under a channel kind, are skipped. The array form takes max
  // as an optional fourth element, and absent means 0.
  const char* equivalent[] = {
      R"({"kind":"channel","channel":"jobs","min":2})",
      R"({"min":2,"channel":"jobs","kind":"channel","extra":[1,{}]})",
      R"({"kind":"channel","channel":"jobs","min":2,"max":0,"seconds":"ignored"})",
      R"(["channel","jobs",2])",
      R"(["channel","jobs",2,0])",
  };
  for (const char* text : equivalent) {
    EXPECT_EQ(channel_of(parse_wait_condition(text)), (ChannelCondition{"jobs", 2, 0})) << text;
  }
  // A stray channel member of the wrong type is skipped under kind timer, just as seconds was
  // skipped under kind channel.
  auto timer = parse_wait_condition(R"({"seconds":2,"kind":"timer","channel":5})");
  ASSERT_TRUE(timer.ok());
  EXPECT_EQ(std::get<TimerCondition>(*timer).seconds, 2.0);
  // The array form names the variant first and then lists its fields in declaration order.
  EXPECT_EQ(std::get<TimerCondition>(*parse_wait_condition(R"(["timer",0.5])")).seconds, 0.5);
}

TEST(WaitConditionParse, ErrorsNameTheProblemAndPosition) {
  // Columns are where decoding stopped, counted from 1. The first object is 23 characters long and
  // its missing kind is noticed only at the closing brace, column 23. A min of 1.0 is the wrong
  // type for u64, -1 is an integer out of range, and a null max is refused rather than read as
  // absent.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"channel":"a","min":1})", "missing field `kind` at line 1 column 23"},
      {R"({"kind":"chan","min":1})", "unknown variant `chan`, expected one of `channel`, `timer` at line 1 column 23"},
      {R"({"kind":"channel","min":1})", "missing field `channel` at line 1 column 26"},
      {R"({"kind":"channel","channel":"a"})", "missing field `min` at line 1 column 32"},
      {R"({"kind":"channel","channel":"a","min":1.0})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 42"},
      {R"({"kind":"channel","channel":"a","min":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 41"},
      {R"({"kind":"channel","channel":"a","min":1,"max":null})",
       "invalid type: null, expected u64 at line 1 column 51"},
      {R"({"kind":"channel","channel":"a","min":1,"min":2})", "duplicate field `min` at line 1 column 48"},
      {R"({"kind":"timer","kind":"timer","seconds":1})", "duplicate field `kind` at line 1 column 43"},
      {R"({"kind":"timer","seconds":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 30"},
      {R"(["channel","jobs"])", "invalid length 2, expected struct variant WaitCondition::Channel with 3 elements"
                                " at line 1 column 18"},
      {R"(["channel","a",1,0,9])", "invalid length 4, expected 3 elements in sequence at line 1 column 21"},
      {R"(["timer"])", "invalid length 1, expected struct variant WaitCondition::Timer with 1 element"
                       " at line 1 column 9"},
      {R"("channel")", "invalid type: string \"channel\", expected internally tagged enum WaitCondition"
                       " at line 1 column 9"},
      {R"({"kind":"timer","seconds":1} x)", "trailing characters at line 1 column 30"},
  };
  for (const Case& c : cases) {
    // ASSERT_FALSE ends the test at the first text that unexpectedly parses, before error() is
    // read.
    auto r = parse_wait_condition(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// A request is tagged by kind with a member of the same name. Its conditions list may mix object
// and array forms.
TEST(WaitRequestParse, VariantsAndMessages) {
  auto any = parse_wait_request(
      R"({"any_of":{"conditions":[{"kind":"channel","channel":"jobs","min":2},["timer",2.5]]},"kind":"any_of"})");
  ASSERT_TRUE(any.ok()) << any.error();
  const auto& conditions = std::get<AnyOfCondition>(*any).conditions;
  ASSERT_EQ(conditions.size(), 2u);
  EXPECT_EQ(std::get<TimerCondition>(conditions[1]).seconds, 2.5);

  auto single = parse_wait_request(R"(["condition",{"kind":"timer","seconds":1}])");
  ASSERT_TRUE(single.ok()) << single.error();
  EXPECT_TRUE(std::holds_alternative<WaitCondition>(*single));

  // This is the array form of AllOfCondition: [[]] is a one-element sequence holding an empty
  // conditions list. An empty list parses because validation is a separate step.
  auto all = parse_wait_request(R"({"kind":"all_of","all_of":[[]]})");
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_TRUE(std::get<AllOfCondition>(*all).conditions.empty());

  // The kind decides which member is required, so a condition member cannot stand in for all_of.
  EXPECT_EQ(parse_wait_request(R"({"kind":"all_of","condition":{}})").error(),
            "missing field `all_of` at line 1 column 32");
  EXPECT_EQ(parse_wait_request(R"({"kind":"wait"})").error(),
            "unknown variant `wait`, expected one of `condition`, `any_of`, `all_of` at line 1 column 15");
  EXPECT_EQ(parse_all_of_condition(R"({"other":1})").error(), "missing field `conditions` at line 1 column 11");
  EXPECT_EQ(parse_any_of_condition(R"({"conditions":[{"kind":"timer"}]})").error(),
            "missing field `seconds` at line 1 column 31");
  // An empty array is too short for AnyOfCondition, whose array form has exactly one element, its
  // conditions.
  EXPECT_EQ(parse_any_of_condition("[]").error(),
            "invalid length 0, expected struct AnyOfCondition with 1 element at line 1 column 2");
}

// Validation returns the message of the first failing condition in list order. On success it
// returns the smallest and largest timer seconds.
TEST(ValidateConditions, FirstFailureWinsAndBoundsAreKept) {
  using C = std::vector<WaitCondition>;
  // With min 0 the check fails even though max is 5. A range of 3 to 2 fails the max rule. Timers
  // of 0, -1 and NaN all fail. The last list fails on its second entry, the channel, and never
  // reaches its zero timer.
  struct Case {
    C conditions;
    const char* error;
  } failing[] = {
      {C{ChannelCondition{"a", 0, 5}}, "channel condition min must be >= 1"},
      {C{ChannelCondition{"a", 3, 2}}, "channel condition max must be 0 or >= min"},
      {C{TimerCondition{0}}, "timer condition must be > 0"},
      {C{TimerCondition{-1}}, "timer condition must be > 0"},
      {C{TimerCondition{std::nan("")}}, "timer condition must be > 0"},
      {C{TimerCondition{1}, ChannelCondition{"a", 0, 0}, TimerCondition{0}}, "channel condition min must be >= 1"},
  };
  for (const Case& c : failing) EXPECT_EQ(validate_conditions(c.conditions).error(), c.error);

  // Timers 5 and 2 give shortest 2 and longest 5, and the channel between them has no effect on
  // the bounds.
  auto bounds = validate_conditions(C{TimerCondition{5}, ChannelCondition{"a", 3, 3}, TimerCondition{2}});
  ASSERT_TRUE(bounds.ok());
  EXPECT_EQ(bounds->shortest, 2.0);
  EXPECT_EQ(bounds->longest, 5.0);
  // A list of channels only validates with both bounds absent, not zero.
  auto none = validate_conditions(C{ChannelCondition{"a", 3, 0}});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->shortest.has_value());
  EXPECT_FALSE(none->longest.has_value());
}

// The text form writes condition first and the remaining members after it. The value form sorts
// every key, so channel comes before condition. Nested objects are key-ordered in both, so
// {"b":1,"a":2} comes out as {"a":2,"b":1}.
TEST(WaitEventForms, TextPutsConditionFirstValueIsKeyOrdered) {
  WaitEvent channel = ChannelEvent{"jobs", Json::parse(R"({"b":1,"a":2})")};
  EXPECT_EQ(wait_event_text(channel), R"({"condition":"channel","channel":"jobs","value":{"a":2,"b":1}})");
  EXPECT_EQ(to_json_text(wait_event_value(channel)), R"({"channel":"jobs","condition":"channel","value":{"a":2,"b":1}})");
  // Whole seconds keep a decimal point in the text form, so 2 prints as 2.0, while 0.05 stays 0.05
  // in the value form.
  EXPECT_EQ(wait_event_text(TimerEvent{2}), R"({"condition":"timer","seconds":2.0})");
  EXPECT_EQ(to_json_text(wait_event_value(TimerEvent{0.05})), R"({"condition":"timer","seconds":0.05})");
}

TEST(DebugString, RendersVariantAndFields) {
  // The debug string prints max 0 as it stands.
  EXPECT_EQ(debug_string(ChannelCondition{"jobs", 2, 0}), R"(Channel { channel: "jobs", min: 2, max: 0 })");
  EXPECT_EQ(debug_string(TimerCondition{2.5}), "Timer { seconds: 2.5 }");
}

}  // namespace
}  // namespace flowloom
