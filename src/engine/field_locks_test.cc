/*
 * Checks that the table parser keeps a repeated node's last list and reports wrong shapes with
 * positions, that gate admits all of a node's fields or none, and how requested lists are escaped
 * for the log.
 */
#include "engine/field_locks.h"

#include <gtest/gtest.h>

namespace flowloom {
namespace {

// A parse failure marks the test failed but still yields an empty table, so later steps run with
// no locks.
std::shared_ptr<const NodeLockTable> table(const char* text) {
  auto parsed = parse_node_lock_table(text);
  EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error());
  auto out = std::make_shared<NodeLockTable>();
  if (parsed.ok()) out->swap(*parsed);
  return out;
}

TEST(NodeLockTable, ParsesAndRejectsShapes) {
  auto t = table(R"({"a":["x","y"],"b":[],"a":["z"]})");
  EXPECT_EQ(t->at("a"), std::vector<std::string>{"z"});
  EXPECT_EQ(parse_node_lock_table("[]").error(), "invalid type: sequence, expected a map at line 1 column 2");
  EXPECT_EQ(parse_node_lock_table(R"({"a":"x"})").error(),
            "invalid type: string \"x\", expected a sequence at line 1 column 8");
  EXPECT_EQ(parse_node_lock_table(R"({"a":[1]})").error(), "invalid type: integer `1`, expected a string at line 1 column 7");
}

TEST(FieldLocks, AdmissionIsAllOrNothing) {
  FieldLocks locks(table(R"({"a":["x","y"],"b":["y"],"c":["z"],"blank":["",""],"twice":["q","q"]})"));
  Json arg = 1;
  auto a = locks.gate("a", arg);
  ASSERT_TRUE(a);
  locks.record(1, *a);
  EXPECT_FALSE(locks.gate("b", arg));        // y is held by a
  // c is admitted but never recorded, so z stays held for the rest of the test.
  EXPECT_TRUE(locks.gate("c", arg));         // z is free
  EXPECT_TRUE(locks.gate("blank", arg));     // empty names lock nothing
  EXPECT_TRUE(locks.gate("unlisted", arg));
  auto twice = locks.gate("twice", arg);
  ASSERT_TRUE(twice);
  locks.record(7, *twice);
  locks.release(7);
  EXPECT_TRUE(locks.gate("twice", arg));     // a field listed twice is freed once released
  // Only b was deferred; every other gate call admitted its node.
  EXPECT_EQ(locks.deferred_size(), 1u);
  locks.release(1);
  // Releasing sequence 1 frees x and y, so a fresh b gets in; the queued copy of b stays queued.
  EXPECT_TRUE(locks.gate("b", arg));
}

TEST(FieldLocks, DebugListEscapes) {
  EXPECT_EQ(debug_field_list({"a", "b"}), R"(["a", "b"])");
  EXPECT_EQ(debug_field_list({"q\"u\\o\n"}), R"(["q\"u\\o\n"])");
  EXPECT_EQ(debug_field_list({}), "[]");
}

}  // namespace
}  // namespace flowloom
