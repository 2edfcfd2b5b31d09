/*
 * Checks GraphState with gtest. It covers encoding an initial object into compact texts, merges
 * that count only byte-level changes, snapshots isolated from later merges, version history and
 * its chain limit, the cached escaped member, and state text output.
 */
#include "engine/graph/graph_state.h"

#include <gtest/gtest.h>

namespace flowloom {
namespace {

// EXPECT_TRUE records a rejected encoding as a test failure without stopping the test.
GraphState encode(const char* text) {
  auto state = GraphState::encode_initial(Json::parse(text));
  EXPECT_TRUE(state.ok());
  return std::move(state).value();
}

TEST(GraphState, EncodesInitialObjectAsCompactTexts) {
  // The nested object becomes compact text with its keys a then b. "z":null is stored as the text
  // null, because encode_initial applies no removal rule.
  GraphState state = encode(R"({"n":1,"o":{"b":[1, 2],"a":null},"s":"x","z":null})");
  EXPECT_EQ(to_json_text(state.to_result()), R"({"n":"1","o":"{\"a\":null,\"b\":[1,2]}","s":"\"x\"","z":"null"})");
  for (const char* text : {"[]", "\"s\"", "null", "3"}) {
    auto rejected = GraphState::encode_initial(Json::parse(text));
    ASSERT_FALSE(rejected.ok());
    EXPECT_EQ(rejected.error(), "initial_state must be a JSON object");
  }
}

// Uses the default NullText::kRemoves, so the text null removes a field.
uint64_t merge(GraphState& state, UpdateMap update) { return state.apply_updates(prepare_update(std::move(update))); }

TEST(GraphState, MergeCountsOnlyRealChanges) {
  GraphState state = encode(R"({"a":1,"b":2})");
  EXPECT_EQ(merge(state, {{"a", "1"}}), 0u);              // same text
  EXPECT_EQ(merge(state, {{"a", "1.0"}}), 1u);            // byte comparison
  EXPECT_EQ(merge(state, {{"missing", "null"}}), 0u);     // removing nothing
  // b is removed and c is added, so 2 fields change.
  EXPECT_EQ(merge(state, {{"b", "null"}, {"c", "bare word"}}), 2u);
  EXPECT_EQ(merge(state, {{"c", " null"}}), 1u);          // only the exact text deletes
  EXPECT_EQ(to_json_text(state.to_result()), R"({"a":"1.0","c":" null"})");
}

TEST(GraphState, SnapshotsAreIndependentOfLaterMerges) {
  GraphState state = encode(R"({"a":1})");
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
  // This becomes version 1, changing a and b; the next merge is version 2, changing c.
  merge(state, {{"a", "5"}, {"b", "null"}});
  merge(state, {{"c", "7"}});
  StateSnapshot now = state.snapshot();
  EXPECT_EQ(now.version(), 2u);
  // Newest first: c from version 2, then a and b from version 1.
  EXPECT_EQ(fields_changed_since(now, 0), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(fields_changed_since(now, 1), (std::vector<std::string>{"c"}));
  EXPECT_EQ(fields_changed_since(now, 2), std::vector<std::string>{});
  // initial is at version 0, so asking since 1 is newer than the snapshot.
  EXPECT_EQ(fields_changed_since(initial, 1), std::nullopt);  // newer than the snapshot
  // These reach version 202. Links restart at versions 65, 129 and 193, so 202 has linked 9 and
  // 202 - 2 = 200 exceeds 10.
  for (int i = 0; i < 200; ++i) merge(state, {{"n", std::to_string(i)}});
  now = state.snapshot();
  EXPECT_EQ(fields_changed_since(now, 2), std::nullopt);  // no longer linked
  EXPECT_EQ(fields_changed_since(now, now.version() - 1), std::vector<std::string>{"n"});
}

TEST(GraphState, FieldValueCachesItsEscapedMember) {
  // The name holds a quote, and the text holds quotes, a backslash and a newline, all of which the
  // member must escape.
  FieldValue value("k\"ey", "\"a\\b\n\"");
  EXPECT_EQ(value.member(), R"("k\"ey":"\"a\\b\n\"")");
  EXPECT_EQ(Json::parse("{" + value.member() + "}").at("k\"ey"), value.text());
}

TEST(GraphState, StateTextHoldsFieldTextsAsStrings) {
  GraphState state = encode(R"({"count":1,"tags":[],"s":"a"})");
  std::string text;
  write_state_text(text, *state.snapshot().fields);
  // Compared as parsed JSON because member order is unspecified.
  EXPECT_EQ(Json::parse(text), Json::parse(R"({"count":"1","tags":"[]","s":"\"a\""})"));
  text.clear();
  write_state_text(text, FieldMap{});
  EXPECT_EQ(text, "{}");
}

}  // namespace
}  // namespace flowloom
