/*
 * Tests the stored wait against an in-memory fake of a store's channels. suspended_on parses a
 * request, plans it at a given time and copies the plan into a suspended StoredJob, as a store
 * would save it. The table-driven test checks each such job at a later time against fresh fake
 * queues. It compares both the ended event's JSON text and what is left in every queue, so it
 * catches a wrong end and also a wrong take. A separate test checks that planning and checking
 * refuse with the in-memory wait's own error texts.
 */
#include "engine/store/stored_wait.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace flowloom {
namespace {

// Channels in memory, as a store's transaction shows them.
class FakeChannels final : public StoredChannels {
 public:
  explicit FakeChannels(std::map<std::string, std::vector<std::string>> queues) : queues_(std::move(queues)) {}
  // An unknown channel yields an empty optional rather than an error; check_stored_wait turns that
  // into "Unknown channel `x`", as the refusal test shows.
  Result<std::optional<uint64_t>> count(std::string_view channel) override {
    auto it = queues_.find(std::string(channel));
    if (it == queues_.end()) return std::optional<uint64_t>();
    return std::optional<uint64_t>(it->second.size());
  }
  // Requires the channel to exist and hold at least `n` values. Sequence numbers restart at 1 on
  // every take, so they order values only within one take.
  Result<std::vector<Value>> take(std::string_view channel, uint64_t n) override {
    std::vector<std::string>& queue = queues_.at(std::string(channel));
    std::vector<Value> taken;
    for (uint64_t i = 0; i < n; ++i) taken.push_back(Value{static_cast<int64_t>(i + 1), queue[i]});
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
    return taken;
  }
  // Public so that each case can compare the queues left after a check with its expected `left`
  // map directly.
  std::map<std::string, std::vector<std::string>> queues_;
};

// The EXPECTs record a failed parse or plan without stopping the test. The job gets only the
// plan's text, sorted channels and absolute due time, the fields a stored check reads.
StoredJob suspended_on(const std::string& request_text, int64_t now_ms) {
  Result<WaitRequest> request = parse_wait_request(request_text);
  EXPECT_TRUE(request) << request.error();
  Result<StoredWaitPlan> plan = plan_stored_wait(*request, now_ms);
  EXPECT_TRUE(plan) << plan.error();
  StoredJob job;
  job.state = StoredJob::State::kSuspended;
  job.wait = plan->wait;
  job.waiting_on = plan->waiting_on;
  job.due_ms = plan->due_ms;
  return job;
}

TEST(StoredWait, EndsAsTheWaitInMemoryWouldAndTakesAllOrNothing) {
  const std::string a = R"({"kind":"channel","channel":"a","min":1})";
  const std::string b2 = R"({"kind":"channel","channel":"b","min":2})";
  const std::string t1 = R"({"kind":"timer","seconds":1})";
  struct Case {
    const char* name;
    std::string request;
    std::map<std::string, std::vector<std::string>> queued;
    // The timer condition t1 is one second, so a job suspended at 1000 has its timer due at 2000.
    int64_t at_ms;  // after the suspension at 1000
    std::optional<std::string> event;  // null: still waits
    std::map<std::string, std::vector<std::string>> left;
  };
  // What the all-of wait of the case above holds ends it once its timer is due.
  StoredJob holding = suspended_on(R"({"kind":"all_of","all_of":{"conditions":[)" + a + "," + t1 + "]}}", 1000);
  // Stands in for an earlier check that took "a"'s value before the timer. With "a" now empty, the
  // check at 1999 must not end, and the check at 2000 must end with exactly this held event.
  holding.taken = R"({"channel":"a","condition":"channel","value":1})";
  // "a" is present but empty, so count finds the channel and reports zero instead of failing as
  // unknown.
  FakeChannels empty(std::map<std::string, std::vector<std::string>>{{"a", {}}});
  EXPECT_FALSE(check_stored_wait(holding, 1999, empty)->ended);
  EXPECT_EQ(to_json_text(*check_stored_wait(holding, 2000, empty)->ended), holding.taken);
  // In the any-of case, b2 needs two values and "b" holds exactly two, so both are taken as [2,3]
  // beside a's single value. The all-of case at 1500 ends nothing yet still empties "a", because
  // it takes as soon as every channel is ready.
  const std::vector<Case> cases = {
      {"one channel, ready", R"({"kind":"condition","condition":)" + a + "}", {{"a", {"1", "2"}}}, 1000,
       R"({"channel":"a","condition":"channel","value":1})", {{"a", {"2"}}}},
      {"one channel, empty", R"({"kind":"condition","condition":)" + a + "}", {{"a", {}}}, 5000, std::nullopt,
       {{"a", {}}}},
      {"any-of takes from every ready channel", R"({"kind":"any_of","any_of":{"conditions":[)" + a + "," + b2 + "]}}",
       {{"a", {"1"}}, {"b", {"2", "3"}}}, 1000,
       R"({"channel":"__any_of__","condition":"channel","value":[{"channel":"a","value":1},)"
       R"({"channel":"b","value":[2,3]}]})",
       {{"a", {}}, {"b", {}}}},
      {"any-of, its timer due", R"({"kind":"any_of","any_of":{"conditions":[)" + a + "," + t1 + "]}}", {{"a", {}}},
       2000, R"({"condition":"timer","seconds":1.0})", {{"a", {}}}},
      {"all-of takes nothing while one channel is short",
       R"({"kind":"all_of","all_of":{"conditions":[)" + a + "," + b2 + "]}}", {{"a", {"1"}}, {"b", {"2"}}}, 1000,
       std::nullopt, {{"a", {"1"}}, {"b", {"2"}}}},
      {"all-of takes its values before its timer is due, and holds them",
       R"({"kind":"all_of","all_of":{"conditions":[)" + a + "," + t1 + "]}}", {{"a", {"1"}}}, 1500, std::nullopt,
       {{"a", {}}}},
      {"all-of, all there and its timer due", R"({"kind":"all_of","all_of":{"conditions":[)" + a + "," + t1 + "]}}",
       {{"a", {"1"}}}, 2000, R"({"channel":"a","condition":"channel","value":1})", {{"a", {}}}},
      {"one channel named twice takes for each", R"({"kind":"all_of","all_of":{"conditions":[)" + a + "," + a + "]}}",
       {{"a", {"1", "2"}}}, 1000,
       R"({"channel":"__all_of__","condition":"channel","value":[{"channel":"a","value":1},)"
       R"({"channel":"a","value":2}]})",
       {{"a", {}}}},
  };
  // Each case gets a newly suspended job at 1000 and its own fake queues, so no case sees
  // another's takes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChannels channels(c.queued);
    Result<StoredWaitCheck> check = check_stored_wait(suspended_on(c.request, 1000), c.at_ms, channels);
    ASSERT_TRUE(check) << check.error();
    if (c.event) {
      ASSERT_TRUE(check->ended);
      EXPECT_EQ(to_json_text(*check->ended), *c.event);
    } else {
      EXPECT_FALSE(check->ended);
    }
    // This is what proves all-or-nothing: when one channel is short, every queue must be left
    // exactly as it was queued.
    EXPECT_EQ(channels.queues_, c.left);
  }
}

TEST(StoredWait, RefusesWhatTheWaitInMemoryRefuses) {
  Result<WaitRequest> empty = parse_wait_request(R"({"kind":"any_of","any_of":{"conditions":[]}})");
  ASSERT_TRUE(empty) << empty.error();
  // Parsing accepts an any_of with no conditions; only planning refuses it.
  EXPECT_EQ(plan_stored_wait(*empty, 0).error(), "any_of requires at least one condition");
  // With no queues at all, count reports the channel unknown, and the check fails instead of
  // waiting.
  FakeChannels none({});
  StoredJob job = suspended_on(R"({"kind":"condition","condition":{"kind":"channel","channel":"x","min":1}})", 0);
  EXPECT_EQ(check_stored_wait(job, 0, none).error(), "Unknown channel `x`");
}

}  // namespace
}  // namespace flowloom
