#include "engine/graph/field_locks.h"

#include <gtest/gtest.h>

#include <random>

namespace flowloom {
namespace {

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
  EXPECT_TRUE(locks.gate("c", arg));         // z is free
  EXPECT_TRUE(locks.gate("blank", arg));     // empty names lock nothing
  EXPECT_TRUE(locks.gate("unlisted", arg));
  auto twice = locks.gate("twice", arg);
  ASSERT_TRUE(twice);
  locks.record(7, *twice);
  locks.release(7);
  EXPECT_TRUE(locks.gate("twice", arg));     // a field listed twice is freed once released
  EXPECT_EQ(locks.deferred_size(), 1u);
  locks.release(1);
  EXPECT_TRUE(locks.gate("b", arg));
}

// Drives one FieldLocks through random dispatches and finishes, retrying
// after every finish either with admit_after_release() or with passes of
// gate() over the whole queue; returns the arguments in admission order.
std::vector<int> admission_order(bool literal_passes, unsigned seed) {
  FieldLocks locks(table(R"({"a":["x"],"b":["x","y"],"c":["y","z"],"d":["z"],"e":["w","x"],"f":[]})"));
  const char* const nodes[] = {"a", "b", "c", "d", "e", "f"};
  std::mt19937 random(seed);
  std::vector<int> admitted;
  std::vector<uint64_t> in_flight;
  uint64_t next_sequence = 1;
  auto admit = [&](int arg, std::vector<std::string> fields) {
    admitted.push_back(arg);
    locks.record(next_sequence, std::move(fields));
    in_flight.push_back(next_sequence++);
  };
  for (int step = 0; step < 3000; ++step) {
    if (in_flight.empty() || random() % 2 == 0) {
      Json arg = step;
      if (auto fields = locks.gate(nodes[random() % 6], arg)) admit(step, std::move(*fields));
      continue;
    }
    const std::size_t finished = random() % in_flight.size();
    locks.release(in_flight[finished]);
    in_flight.erase(in_flight.begin() + static_cast<std::ptrdiff_t>(finished));
    if (!literal_passes) {
      for (FieldLocks::Admitted& node : locks.admit_after_release()) admit(node.arg.get<int>(), std::move(node.fields));
      continue;
    }
    for (std::size_t n = locks.deferred_size(); n > 0; n = locks.deferred_size()) {
      const std::size_t before = admitted.size();
      for (std::size_t i = 0; i < n && locks.has_deferred(); ++i) {
        FieldLocks::Deferred item = locks.pop_deferred();
        const int arg = item.arg.get<int>();
        if (auto fields = locks.gate(item.node, item.arg)) admit(arg, std::move(*fields));
      }
      if (admitted.size() == before) break;
    }
  }
  return admitted;
}

TEST(FieldLocks, RetryAfterReleaseAdmitsWhatFullPassesAdmit) {
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    std::vector<int> passes = admission_order(true, seed);
    EXPECT_GT(passes.size(), 500u);
    EXPECT_EQ(admission_order(false, seed), passes) << "seed " << seed;
  }
}

TEST(FieldLocks, DebugListEscapes) {
  EXPECT_EQ(debug_field_list({"a", "b"}), R"(["a", "b"])");
  EXPECT_EQ(debug_field_list({"q\"u\\o\n"}), R"(["q\"u\\o\n"])");
  EXPECT_EQ(debug_field_list({}), "[]");
}

}  // namespace
}  // namespace flowloom
