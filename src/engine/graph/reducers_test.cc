/*
 * Checks reduce_field against a table of current text, update and expected text or error message,
 * and checks that apply_reducers chains repeated updates of one field while leaving plain fields
 * and removals alone.
 */
#include "engine/graph/reducers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace flowloom {
namespace {

TEST(Reducers, CombineTheUpdateWithTheCurrentValue) {
  struct Case {
    Reducer reducer;
    std::optional<std::string> current;  // nullopt: the field is absent
    std::string update;
    std::string expected;  // the new text, or the error
  } cases[] = {
      {Reducer::kAppend, std::nullopt, "1", "[1]"},
      {Reducer::kAppend, "[1]", "[2]", "[1,[2]]"},
      {Reducer::kAppend, "{}", "1",
       "reducer `append` of field `f` needs an array as its current value, and node `n` updated a field that holds "
       "something else"},
      {Reducer::kExtend, std::nullopt, "[1,2]", "[1,2]"},
      {Reducer::kExtend, "[0]", "[1,2]", "[0,1,2]"},
      {Reducer::kExtend, "[0]", "3",
       "reducer `extend` of field `f` needs an array as its update, and node `n` sent something else"},
      {Reducer::kMerge, R"({"a":1,"b":{"x":1}})", R"({"b":{"y":2},"c":3})", R"({"a":1,"b":{"y":2},"c":3})"},
      {Reducer::kMerge, std::nullopt, R"({"a":1})", R"({"a":1})"},
      {Reducer::kMerge, "[]", R"({"a":1})",
       "reducer `merge` of field `f` needs an object as its current value, and node `n` updated a field that holds "
       "something else"},
      {Reducer::kAdd, "2", "3", "5"},
      {Reducer::kAdd, "-2", "1", "-1"},
      {Reducer::kAdd, "1.5", "1", "2.5"},
      {Reducer::kAdd, "18446744073709551615", "1", "1.8446744073709552e19"},
      {Reducer::kAdd, "1e308", "1e308", "reducer `add` of field `f` overflowed with the update of node `n`"},
      {Reducer::kAdd, std::nullopt, "4", "4"},
      {Reducer::kAdd, "\"x\"", "1",
       "reducer `add` of field `f` needs a number as its current value, and node `n` updated a field that holds "
       "something else"},
      {Reducer::kMax, "2", "3.5", "3.5"},
      {Reducer::kMax, "9007199254740993", "9007199254740992", "9007199254740993"},  // exact for integers
      {Reducer::kMin, "2", "3.5", "2"},
      {Reducer::kMin, "2", "true", "reducer `min` of field `f` needs a number as its update, and node `n` sent something else"},
      {Reducer::kAppend, std::nullopt, "{", "update of field `f` by node `n` is not JSON: EOF while parsing an object at line 1 column 1"},
  };
  for (const Case& c : cases) {
    // An absent current value is passed as a null pointer, the way apply_reducers passes a field
    // missing from the state.
    auto result = reduce_field(c.reducer, "f", "n", c.current ? &*c.current : nullptr, c.update);
    // Comparing either the result or the error text against one string lets success and failure
    // cases share the table; the streamed inputs name the failing case.
    EXPECT_EQ(result.ok() ? result.value() : result.error(), c.expected)
        << (c.current ? *c.current : "<absent>") << " with " << c.update;
  }
}

TEST(Reducers, AFieldUpdatedTwiceInOneUpdateReducesTwice) {
  FieldMap fields;
  fields.emplace("n", std::make_shared<const FieldValue>("n", "1"));
  // The update keeps both entries for n, in order, which is what makes the field reduce twice.
  PreparedUpdate update = prepare_update({{"n", "2"}, {"n", "3"}, {"plain", "4"}, {"gone", "null"}});
  // Only n and gone have reducers; gone's update is a removal, so add is never applied to it.
  ASSERT_TRUE(apply_reducers({{"n", Reducer::kAdd}, {"gone", Reducer::kAdd}}, fields, "w", update).ok());
  EXPECT_EQ(update[0].second->text(), "3");
  // The second entry reduces against the first one's result 3, not the stored 1: 3 + 3 = 6.
  EXPECT_EQ(update[1].second->text(), "6");
  EXPECT_EQ(update[2].second->text(), "4");
  EXPECT_EQ(update[3].second, nullptr);  // a removal stays a removal
}

}  // namespace
}  // namespace flowloom
