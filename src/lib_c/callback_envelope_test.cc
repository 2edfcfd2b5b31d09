/*
 * Checks decode_callback_envelope in the basic dialect. A table pairs each envelope text with its
 * exact failure message, or with none for a completion. A second test checks the decoded update,
 * sends and a suspension.
 */
#include "callback_envelope.h"

#include <gtest/gtest.h>

namespace flowloom {
namespace {

// The messages include the decoder's line and column, so any change to reported positions or
// wording breaks these cases.
TEST(CallbackEnvelope, OutcomeRules) {
  struct Case {
    const char* text;
    const char* failure;  // nullptr: not failed
  } cases[] = {
      {R"({"ok":true,"payload":{}})", nullptr},
      {R"({"ok":true})", "callback payload missing for `n`"},
      {R"({"ok":true,"payload":null})", "callback payload missing for `n`"},
      {R"({"ok":false,"error":"boom","payload":{}})", "boom"},
      {R"({"ok":false})", "callback reported error for `n`"},
      {R"({"payload":{}})", "decode callback envelope for `n` failed: missing field `ok` at line 1 column 14"},
      {R"({"ok":null})", "decode callback envelope for `n` failed: invalid type: null, expected a boolean at line 1 column 10"},
      {R"({"ok":true,"ok":true})", "decode callback envelope for `n` failed: duplicate field `ok` at line 1 column 20"},
      {R"({"ok":true,"payload":{"update":{"count":3}}})",
       "decode callback envelope for `n` failed: invalid type: integer `3`, expected a string at line 1 column 41"},
      {R"({"ok":true,"payload":{"sends":[{"arg":1}]}})",
       "decode callback envelope for `n` failed: missing field `node` at line 1 column 40"},
      {R"({"ok":true,"payload":{"sends":{}}})",
       "decode callback envelope for `n` failed: invalid type: map, expected a sequence at line 1 column 32"},
      {"not json", "decode callback envelope for `n` failed: expected value at line 1 column 2"},
  };
  for (const Case& c : cases) {
    // Every message that names the node shows it as `n`.
    NodeOutcome outcome = decode_callback_envelope(c.text, "n");
    if (c.failure == nullptr) {
      EXPECT_TRUE(std::holds_alternative<NodeCompleted>(outcome)) << c.text;
    } else {
      // ASSERT ends the test before std::get could throw on another alternative.
      ASSERT_TRUE(std::holds_alternative<NodeFailed>(outcome)) << c.text;
      EXPECT_EQ(std::get<NodeFailed>(outcome).message, c.failure) << c.text;
    }
  }
}

TEST(CallbackEnvelope, CompletedAndSuspendedContents) {
  // The error under ok true is ignored, and the repeated update key x checks that only its last
  // value survives. The escaped quotes check that values are decoded JSON strings.
  NodeOutcome done = decode_callback_envelope(
      R"({"ok":true,"error":"ignored","payload":{"update":{"x":"1","x":"2","name":"\"x\""},
          "sends":[{"node":"b"},{"node":"c","arg":{"k":[1]}}]}})",
      "a");
  const auto& completed = std::get<NodeCompleted>(done);
  EXPECT_EQ(completed.update, (UpdateMap{{"x", "2"}, {"name", "\"x\""}}));
  ASSERT_EQ(completed.sends.size(), 2u);
  EXPECT_EQ(completed.sends[0].node, "b");
  // A send without arg gets a null arg.
  EXPECT_TRUE(completed.sends[0].arg.is_null());
  EXPECT_EQ(to_json_text(completed.sends[1].arg), R"({"k":[1]})");

  NodeOutcome suspended = decode_callback_envelope(
      R"({"ok":true,"payload":{"update":{"x":"9"}},"suspend":{"kind":"condition","condition":["timer",1]}})", "a");
  ASSERT_TRUE(std::holds_alternative<NodeSuspended>(suspended));
  // A condition-kind wait decodes to a WaitCondition even in the basic dialect.
  EXPECT_TRUE(std::holds_alternative<WaitCondition>(std::get<NodeSuspended>(suspended).request));
}

}  // namespace
}  // namespace flowloom
