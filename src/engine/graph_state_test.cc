/*
 * Tests GraphState and the callback envelope decoder. The GraphState tests cover encoding into
 * per-field compact texts, how merges count changes and delete on the exact text "null", snapshots
 * staying fixed across later merges, version-based change lists, cached field members and state
 * text rendering. The decoder tests cover the success and failure rules of
 * decode_callback_envelope. The helpers encode and merge wrap the encoding and the
 * prepare_update-then-apply_updates path that the tests share.
 */
#include "engine/graph_state.h"

#include <gtest/gtest.h>

namespace flowloom {
namespace {

// Parses text and encodes it as a starting state, recording a test failure if encoding is
// rejected.
GraphState encode(const char* text) {
  auto state = GraphState::encode_initial(Json::parse(text));
  EXPECT_TRUE(state.ok());
  return std::move(state).value();
}

TEST(GraphState, EncodesInitialObjectAsCompactTexts) {
  // Nested objects are written compactly with sorted keys, and strings keep their quotes. A null
  // member is kept as the text null rather than dropped.
  GraphState state = encode(R"({"n":1,"o":{"b":[1, 2],"a":null},"s":"x","z":null})");
  EXPECT_EQ(to_json_text(state.to_result()), R"({"n":"1","o":"{\"a\":null,\"b\":[1,2]}","s":"\"x\"","z":"null"})");
  // Every top-level value that is not an object is refused with the same message.
  for (const char* text : {"[]", "\"s\"", "null", "3"}) {
    auto rejected = GraphState::encode_initial(Json::parse(text));
    ASSERT_FALSE(rejected.ok());
    EXPECT_EQ(rejected.error(), "initial_state must be a JSON object");
  }
}

// Prepares the update and applies it, returning how many fields changed.
uint64_t merge(GraphState& state, UpdateMap update) { return state.apply_updates(prepare_update(std::move(update))); }

TEST(GraphState, MergeCountsOnlyRealChanges) {
  GraphState state = encode(R"({"a":1,"b":2})");
  EXPECT_EQ(merge(state, {{"a", "1"}}), 0u);              // same text
  EXPECT_EQ(merge(state, {{"a", "1.0"}}), 1u);            // byte comparison
  EXPECT_EQ(merge(state, {{"missing", "null"}}), 0u);     // removing nothing
  // Deleting b and adding c each count once. The text "bare word" is stored as given, with no JSON
  // check.
  EXPECT_EQ(merge(state, {{"b", "null"}, {"c", "bare word"}}), 2u);
  EXPECT_EQ(merge(state, {{"c", " null"}}), 1u);          // only the exact text deletes
  // a keeps the text 1.0, b is gone, and c holds the text with its leading space.
  EXPECT_EQ(to_json_text(state.to_result()), R"({"a":"1.0","c":" null"})");
}

TEST(GraphState, SnapshotsAreIndependentOfLaterMerges) {
  GraphState state = encode(R"({"a":1})");
  // The snapshot shares the map, so the merge copies it before writing. That is why before still
  // sees a as 1 and has no b.
  StateSnapshot before = state.snapshot();
  EXPECT_EQ(merge(state, {{"a", "2"}, {"b", "3"}}), 2u);
  EXPECT_EQ(before.fields->at("a")->text(), "1");
  EXPECT_EQ(before.fields->count("b"), 0u);
  EXPECT_EQ(state.snapshot().fields->at("a")->text(), "2");
}

TEST(GraphState, ChangesSinceAnEarlierSnapshot) {
  GraphState state = encode(R"({"a":1,"b":2})");
  StateSnapshot initial = state.snapshot();
  merge(state, {{"a", "1"}});  // changes nothing: no new version
  EXPECT_EQ(state.snapshot().version(), 0u);
  merge(state, {{"a", "5"}, {"b", "null"}});
  merge(state, {{"c", "7"}});
  StateSnapshot now = state.snapshot();
  // Only the two merges that changed something advanced the version, from 0 to 2.
  EXPECT_EQ(now.version(), 2u);
  // Since version 0, fields are listed newest merge first: c from the second merge, then a and b
  // in the order the first merge wrote them.
  EXPECT_EQ(fields_changed_since(now, 0), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(fields_changed_since(now, 1), (std::vector<std::string>{"c"}));
  EXPECT_EQ(fields_changed_since(now, 2), std::vector<std::string>{});
  EXPECT_EQ(fields_changed_since(initial, 1), std::nullopt);  // newer than the snapshot
  // Each of these merges changes n, adding 200 versions after version 2.
  for (int i = 0; i < 200; ++i) merge(state, {{"n", std::to_string(i)}});
  now = state.snapshot();
  EXPECT_EQ(fields_changed_since(now, 2), std::nullopt);  // no longer linked
  EXPECT_EQ(fields_changed_since(now, now.version() - 1), std::vector<std::string>{"n"});
}

TEST(GraphState, FieldValueCachesItsEscapedMember) {
  // The key and the text both contain quotes, backslashes or a newline. member() must escape them
  // so that parsing the member back yields the raw text.
  FieldValue value("k\"ey", "\"a\\b\n\"");
  EXPECT_EQ(value.member(), R"("k\"ey":"\"a\\b\n\"")");
  EXPECT_EQ(Json::parse("{" + value.member() + "}").at("k\"ey"), value.text());
}

TEST(GraphState, StateTextHoldsFieldTextsAsStrings) {
  // Each field's text becomes a JSON string value, so arrays and quoted strings appear escaped. An
  // empty map writes just {}.
  GraphState state = encode(R"({"count":1,"tags":[],"s":"a"})");
  std::string text;
  write_state_text(text, *state.snapshot().fields);
  EXPECT_EQ(Json::parse(text), Json::parse(R"({"count":"1","tags":"[]","s":"\"a\""})"));
  text.clear();
  write_state_text(text, FieldMap{});
  EXPECT_EQ(text, "{}");
}

TEST(CallbackEnvelope, OutcomeRules) {
  // Each case pairs an envelope text with the exact failure message expected, or null for a
  // completed outcome.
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
  // The node name n appears in the missing-payload and decode-error messages. Decode errors also
  // give the line and column where parsing stopped.
  for (const Case& c : cases) {
    NodeOutcome outcome = decode_callback_envelope(c.text, "n");
    if (c.failure == nullptr) {
      EXPECT_TRUE(std::holds_alternative<NodeCompleted>(outcome)) << c.text;
    } else {
      ASSERT_TRUE(std::holds_alternative<NodeFailed>(outcome)) << c.text;
      EXPECT_EQ(std::get<NodeFailed>(outcome).message, c.failure) << c.text;
    }
  }
}

TEST(CallbackEnvelope, CompletedAndSuspendedContents) {
  // A duplicate update key keeps the later value, and error is ignored when ok is true. A send
  // without arg gets a null arg.
  NodeOutcome done = decode_callback_envelope(
      R"({"ok":true,"error":"ignored","payload":{"update":{"x":"1","x":"2","name":"\"x\""},
          "sends":[{"node":"b"},{"node":"c","arg":{"k":[1]}}]}})",
      "a");
  const auto& completed = std::get<NodeCompleted>(done);
  EXPECT_EQ(completed.update, (UpdateMap{{"x", "2"}, {"name", "\"x\""}}));
  ASSERT_EQ(completed.sends.size(), 2u);
  EXPECT_EQ(completed.sends[0].node, "b");
  EXPECT_TRUE(completed.sends[0].arg.is_null());
  EXPECT_EQ(to_json_text(completed.sends[1].arg), R"({"k":[1]})");

  // A suspend member makes the outcome NodeSuspended even when ok is true and an update is
  // present, and its condition decodes as a WaitCondition.
  NodeOutcome suspended = decode_callback_envelope(
      R"({"ok":true,"payload":{"update":{"x":"9"}},"suspend":{"kind":"condition","condition":["timer",1]}})", "a");
  ASSERT_TRUE(std::holds_alternative<NodeSuspended>(suspended));
  EXPECT_TRUE(std::holds_alternative<WaitCondition>(std::get<NodeSuspended>(suspended).request));
}

}  // namespace
}  // namespace flowloom
