/*
 * Reruns the parse and admission cases against the graph FieldLocks. It then drives FieldLocks and
 * a plain passes model through identical random dispatches and finishes, showing that
 * admit_after_release() admits the same nodes in the same order as whole-queue passes. It also
 * checks the log escaping.
 */
#include "engine/graph/field_locks.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>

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
  // b, deferred above, is still queued, since nothing here calls admit_after_release().
  EXPECT_TRUE(locks.has_deferred());
  locks.release(1);
  EXPECT_TRUE(locks.gate("b", arg));
}

// The admission rule in its plainest form: a lock set and a FIFO queue that
// is retried in whole passes, while passes make progress.
class PassesModel {
 public:
  explicit PassesModel(std::shared_ptr<const NodeLockTable> table) : table_(std::move(table)) {}

  std::optional<std::vector<std::string>> gate(const std::string& node, int arg) {
    std::vector<std::string> fields;
    if (auto it = table_->find(node); it != table_->end()) fields = it->second;
    for (const std::string& field : fields) {
      if (locked_.count(field) != 0) {
        // A blocked node goes to the back; each pass pops exactly the n entries present at its
        // start, so relative queue order is kept.
        queue_.emplace_back(node, arg);
        return std::nullopt;
      }
    }
    locked_.insert(fields.begin(), fields.end());
    return fields;
  }
  void release(const std::vector<std::string>& fields) {
    for (const std::string& field : fields) locked_.erase(field);
  }
  template <class Admit>
  void retry(Admit admit) {
    // Passes repeat only while one admits something.
    for (std::size_t n = queue_.size(); n > 0; n = queue_.size()) {
      bool progress = false;
      for (std::size_t i = 0; i < n; ++i) {
        auto [node, arg] = queue_.front();
        queue_.pop_front();
        if (auto fields = gate(node, arg)) {
          admit(arg, std::move(*fields));
          progress = true;
        }
      }
      if (!progress) break;
    }
  }

 private:
  std::shared_ptr<const NodeLockTable> table_;
  std::set<std::string> locked_;
  std::deque<std::pair<std::string, int>> queue_;
};

// Drives FieldLocks (or, with `model`, the passes model) through random
// dispatches and finishes, retrying after every finish; returns the
// arguments in admission order.
std::vector<int> admission_order(bool model, unsigned seed) {
  // The sets chain a, b, c and d through x, y and z, with e also on x; f requests nothing, so it
  // is never deferred.
  auto lock_table = table(R"({"a":["x"],"b":["x","y"],"c":["y","z"],"d":["z"],"e":["w","x"],"f":[]})");
  FieldLocks locks(lock_table);
  PassesModel passes(lock_table);
  const char* const nodes[] = {"a", "b", "c", "d", "e", "f"};
  std::mt19937 random(seed);
  std::vector<int> admitted;
  // Pairs each job's recorded sequence with its fields: the model releases by fields, FieldLocks
  // by sequence.
  std::vector<std::pair<uint64_t, std::vector<std::string>>> in_flight;
  uint64_t next_sequence = 1;
  auto admit = [&](int arg, std::vector<std::string> fields) {
    admitted.push_back(arg);
    if (!model) locks.record(next_sequence, fields);
    in_flight.emplace_back(next_sequence++, std::move(fields));
  };
  for (int step = 0; step < 3000; ++step) {
    // Dispatches when nothing is in flight or on a coin flip, and otherwise finishes a random job.
    // Both runs draw the same numbers only while their admissions agree, so the first divergence
    // shows in the compared orders.
    if (in_flight.empty() || random() % 2 == 0) {
      const char* node = nodes[random() % 6];
      // The step number is the argument, so every admission is told apart in the result.
      Json arg = step;
      auto fields = model ? passes.gate(node, step) : locks.gate(node, arg);
      if (fields) admit(step, std::move(*fields));
      continue;
    }
    const std::size_t finished = random() % in_flight.size();
    if (model) {
      passes.release(in_flight[finished].second);
    } else {
      locks.release(in_flight[finished].first);
    }
    in_flight.erase(in_flight.begin() + static_cast<std::ptrdiff_t>(finished));
    if (model) {
      passes.retry(admit);
    } else {
      // Admitted nodes are recorded under fresh sequences in returned order, as the model's admit
      // calls are.
      for (FieldLocks::Admitted& node : locks.admit_after_release()) admit(node.arg.get<int>(), std::move(node.fields));
    }
  }
  return admitted;
}

TEST(FieldLocks, RetryAfterReleaseAdmitsWhatFullPassesAdmit) {
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    std::vector<int> passes = admission_order(true, seed);
    // Guards against a run that admits too little for the comparison to mean anything.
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
