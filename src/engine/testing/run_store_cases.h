// The cases every SQL store must pass, whichever database holds it: a
// type-parameterized suite, instantiated once per store by its own test
// file (sqlite_store_test.cc, pg_store_pg_test.cc) with a Backend:
//
//   struct Backend {
//     static std::optional<std::string> unavailable();  // why the cases skip
//     Backend();                                         // an empty store
//     Result<std::unique_ptr<SqlRunStore>> open();      // another connection each time
//     std::string name() const;                          // "store ..." in messages
//     void set_schema_version(int64_t version);          // outside every store
//   };
//
// Times: leases are judged by the database's clock, so a lease is made to
// run out by renewing it for 1 ms and letting more than that pass.
#ifndef FLOWLOOM_ENGINE_TESTING_RUN_STORE_CASES_H_
#define FLOWLOOM_ENGINE_TESTING_RUN_STORE_CASES_H_

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/graph/run_journal.h"
#include "engine/json/json.h"
#include "engine/store/sql_run_store.h"
#include "engine/store/store_schema.h"
#include "engine/testing/hang_bound.h"

namespace flowloom::testing {

using Values = std::vector<std::string>;
using Fields = std::vector<std::pair<std::string, std::string>>;
inline constexpr int64_t kMinute = 60'000;

inline StoredJob pending(uint64_t id, const std::string& node, const std::string& arg) {
  StoredJob job;
  job.id = id;
  job.node = node;
  job.arg = arg;
  return job;
}

inline StoredJob suspended(uint64_t id, const std::string& node, std::vector<std::string> channels) {
  StoredJob job = pending(id, node, "null");
  job.state = StoredJob::State::kSuspended;
  job.wait = R"({"kind":"condition","condition":{"kind":"timer","seconds":3600}})";
  job.waiting_on = std::move(channels);
  job.due_ms = 123456789;
  return job;
}

// Whether `refusal` says that `holder` holds the run `id` (its lease's
// seconds left, which a slow machine makes fewer, are not compared).
inline ::testing::AssertionResult held_by(const Status& refusal, const std::string& id, const std::string& holder) {
  const std::string said = "run `" + id + "` is driven by another engine (" + holder +
                           "), whose lease has not expired (";
  if (!refusal.ok() && refusal.code() == ErrorCode::kRunHeld && refusal.error().starts_with(said)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << (refusal.ok() ? "claimed" : refusal.error());
}

// Makes `owner`'s lease on `run` run out, by the database's clock.
inline void expire_lease(SqlRunStore& store, const std::string& owner, const std::string& run) {
  ASSERT_TRUE(store.renew_leases(owner, {run}, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

template <class Backend>
class RunStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::optional<std::string> why = Backend::unavailable()) GTEST_SKIP() << *why;
    backend_.emplace();
  }

  std::unique_ptr<SqlRunStore> open() {
    auto store = backend_->open();
    EXPECT_TRUE(store) << (store ? "" : store.error());
    return store ? std::move(*store) : nullptr;
  }

  std::optional<Backend> backend_;
};

TYPED_TEST_SUITE_P(RunStoreTest);

TYPED_TEST_P(RunStoreTest, ChannelValuesAreTakenInOrderAllOrNothingAndOutliveTheirStore) {
  {
    auto store = this->open();
    ASSERT_TRUE(store->add_channel("approvals"));
    for (const char* value : {"1", R"({"ok":true})", "\"three\""}) ASSERT_TRUE(store->publish("approvals", value));
    EXPECT_EQ(*store->take("approvals", 4, 0), Values{});  // fewer than min: nothing taken
    EXPECT_EQ(*store->queued("approvals"), 3u);
  }
  // Another connection, as another process (or a restarted one) would open it.
  auto store = this->open();
  ASSERT_TRUE(store->add_channel("approvals"));  // an existing channel keeps its values
  EXPECT_EQ(*store->take("approvals", 1, 0), Values{"1"});
  auto other = this->open();
  ASSERT_TRUE(other->publish("approvals", "4"));
  EXPECT_EQ(*store->take("approvals", 1, 10), (Values{R"({"ok":true})", "\"three\"", "4"}));
  EXPECT_EQ(*other->queued("approvals"), 0u);

  EXPECT_EQ(store->publish("nope", "1").error(), "Unknown channel `nope`");
  EXPECT_EQ(store->take("nope", 1, 0).error(), "Unknown channel `nope`");
  EXPECT_EQ(store->queued("nope").error(), "Unknown channel `nope`");
  // Names are data: quotes and SQL in them are kept as they are.
  const std::string odd = "it's'; DROP TABLE runs; --\"";
  ASSERT_TRUE(store->add_channel(odd));
  ASSERT_TRUE(store->publish(odd, "\"x\""));
  EXPECT_EQ(*other->take(odd, 1, 0), Values{"\"x\""});
}

TYPED_TEST_P(RunStoreTest, ASchemaOfANewerVersionIsRefusedByName) {
  ASSERT_NE(this->open(), nullptr);
  this->backend_->set_schema_version(99);
  auto newer = this->backend_->open();
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error(), this->backend_->name() +
                               ": written by a newer version of this library (schema 99; this one reads up to " + std::to_string(kSchemaVersion) + ")");
}

TYPED_TEST_P(RunStoreTest, ARunsStepsCommitWholeAndReadBackInAnotherConnectionInOneOrder) {
  auto store = this->open();
  RunStart start{"order-17", R"({"entry":"a","finish":"z"})", "engine-1", kMinute,
                 {{"count", "0"}, {"draft", "1"}}, pending(1, "a", "null")};
  ASSERT_TRUE(store->create_run(start));
  EXPECT_EQ(store->create_run(start).error(), "a run with id `order-17` exists already");

  // a ran: it removed draft, counted, sent b (job 16, which sorts after 2
  // as a number) and suspended c on two channels.
  RunStep step{"order-17", "engine-1", {1}, {pending(16, "b", "7"), suspended(2, "c", {"approvals", "audit"})},
               {{"count", "1"}, {"draft", std::nullopt}}, 1};
  ASSERT_TRUE(store->commit_step(step));
  EXPECT_EQ(*store->unfinished_runs(), (std::vector<UnfinishedRun>{{"order-17", "running", {"approvals", "audit"}}}));
  // b ran, and so did d, which b sent within the same step; b set field B
  // twice and field tmp once before removing it: each row's last write
  // counts. Only the suspended c is left, so the run waits.
  ASSERT_TRUE(store->commit_step(RunStep{"order-17",
                                         "engine-1",
                                         {16, 17},
                                         {pending(17, "d", "1"), pending(17, "d", "2")},
                                         {{"B", "1"}, {"tmp", "1"}, {"B", "true"}, {"tmp", std::nullopt}},
                                         2}));

  auto other = this->open();
  Result<StoredRun> run = other->load_run("order-17");
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->request, R"({"entry":"a","finish":"z"})");
  EXPECT_EQ(run->status, "waiting");
  EXPECT_EQ(run->steps, 2u);
  EXPECT_EQ(run->fields, (Fields{{"B", "true"}, {"count", "1"}}));  // by name, byte by byte
  EXPECT_EQ(run->jobs, std::vector<StoredJob>{suspended(2, "c", {"approvals", "audit"})});

  ASSERT_TRUE(other->claim_run("order-17", "engine-1", kMinute));  // the owner renews
  // c resumed and ran, sending e, done within the step; then f and g are
  // sent, g first: jobs read back by id.
  ASSERT_TRUE(store->commit_step(RunStep{"order-17", "engine-1", {2, 18}, {pending(18, "e", "1")}, {}, 3}));
  ASSERT_TRUE(store->commit_step(
      RunStep{"order-17", "engine-1", {}, {pending(40, "g", "1"), pending(3, "f", "1")}, {}, 4}));
  run = other->load_run("order-17");
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->status, "running");
  EXPECT_EQ(run->jobs, (std::vector<StoredJob>{pending(3, "f", "1"), pending(40, "g", "1")}));

  RunStep end{"order-17", "engine-1", {}, {}, {}, 5, RunEnd{"finished", R"({"B":"true","count":"1"})"}};
  ASSERT_TRUE(store->commit_step(end));
  EXPECT_EQ(*other->unfinished_runs(), std::vector<UnfinishedRun>{});
  run = other->load_run("order-17");
  EXPECT_EQ(run->outcome, R"({"B":"true","count":"1"})");
  EXPECT_EQ(run->status, "finished");
  EXPECT_EQ(run->steps, 5u);
  EXPECT_TRUE(run->fields.empty() && run->jobs.empty());
  EXPECT_EQ(other->claim_run("order-17", "engine-2", kMinute).error(), "run `order-17` has ended");
  EXPECT_EQ(store->commit_step(end).error(), "run `order-17` has ended");
  EXPECT_EQ(other->load_run("nope").error(), "no run `nope` in the store");
  EXPECT_EQ(other->claim_run("nope", "engine-1", kMinute).error(), "no run `nope` in the store");
}

TYPED_TEST_P(RunStoreTest, OneOwnerAtATimeUntilItsLeaseExpiresByTheStoresClock) {
  auto first = this->open();
  auto second = this->open();
  ASSERT_TRUE(first->create_run(RunStart{"r", "{}", "engine-1", kMinute, {}, pending(1, "a", "null")}));
  EXPECT_TRUE(held_by(second->claim_run("r", "engine-2", kMinute), "r", "engine-1"));
  // engine-1 stalled: its lease runs out, and so do its own steps.
  expire_lease(*first, "engine-1", "r");
  const RunStep late{"r", "engine-1", {1}, {pending(2, "b", "1")}, {{"x", "1"}}, 1};
  const std::string passed = "run `r` is no longer driven by this engine: its lease passed to another";
  EXPECT_EQ(first->commit_step(late).error(), passed);
  // engine-2 takes the run over; a late step of the old owner changes nothing.
  ASSERT_TRUE(second->claim_run("r", "engine-2", kMinute));
  EXPECT_EQ(first->commit_step(late).error(), passed);
  EXPECT_EQ(first->resume_job("r", "engine-1", 1, [](const StoredJob&, StoredChannels&) -> Result<WaitCheck> {
    ADD_FAILURE() << "a job checked without the lease";
    return WaitCheck{};
  }).error(), passed);
  Result<StoredRun> run = second->load_run("r");
  EXPECT_EQ(run->jobs, std::vector<StoredJob>{pending(1, "a", "null")});
  EXPECT_TRUE(run->fields.empty());
  EXPECT_EQ(run->steps, 0u);
  // Steps committed together: the refused one leaves the other whole.
  const RunStep failing{"r", "engine-1", {}, {}, {}, 1, RunEnd{"failed", "\"boom\""}};
  const RunStep next{"r", "engine-2", {1}, {}, {{"x", "2"}}, 1};
  std::vector<Status> both = second->commit_steps({&failing, &next});
  EXPECT_EQ(both[0].error(), passed);
  EXPECT_TRUE(both[1]);
  EXPECT_EQ(second->load_run("r")->fields, (Fields{{"x", "2"}}));
  EXPECT_EQ(second->load_run("r")->status, "waiting");  // not "failed": the refused end changed nothing
  // Given up, the run may be claimed at once.
  ASSERT_TRUE(second->release_run("r", "engine-2"));
  ASSERT_TRUE(first->claim_run("r", "engine-1", kMinute));
}

TYPED_TEST_P(RunStoreTest, ClaimsTakeRunsNoEngineHoldsSkippingThoseAsked) {
  auto store = this->open();
  for (const char* id : {"a", "b"}) ASSERT_TRUE(store->create_run(RunStart{id, "{}", "", 0, {}, pending(1, "s", "0")}));
  std::set<std::string> claimed;
  for (int i = 0; i < 2; ++i) {
    auto next = store->claim_next_run("engine-1", kMinute, {});
    ASSERT_TRUE(next) << next.error();
    ASSERT_TRUE(*next);
    claimed.insert(**next);
  }
  EXPECT_EQ(claimed, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(*store->claim_next_run("engine-2", kMinute, {}), std::nullopt);  // both held
  ASSERT_TRUE(store->release_run("a", "engine-1"));
  EXPECT_EQ(*store->claim_next_run("engine-2", kMinute, {"a"}), std::nullopt);  // skipped
  EXPECT_EQ(*store->claim_next_run("engine-2", kMinute, {}), "a");
  expire_lease(*store, "engine-1", "b");
  EXPECT_EQ(*store->claim_next_run("engine-3", kMinute, {}), "b");
  EXPECT_TRUE(held_by(store->claim_run("b", "engine-1", kMinute), "b", "engine-3"));
}

// A registered owner is alive for as long as its store holds its lock (the
// process, or the server session, that holds it): its runs are taken over
// at once when it goes, whatever their leases say, and never while it
// lives. Closing a store without releasing its owner is how its process
// dies, as far as the lock shows.
TYPED_TEST_P(RunStoreTest, RunsOfADeadOwnerAreClaimableAtOnceAndALiveOwnerIsNeverRobbed) {
  auto store = this->open();
  OwnerIdentity survivor = OwnerIdentity::of_this_process("survivor");
  ASSERT_TRUE(store->hold_owner(survivor));
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_TRUE(store->create_run(RunStart{id, "{}", "", 0, {}, pending(1, "s", "0")}));
  }
  {
    auto doomed_store = this->open();
    OwnerIdentity doomed = OwnerIdentity::of_this_process("doomed");
    ASSERT_TRUE(doomed_store->hold_owner(doomed));
    EXPECT_NE(doomed.lock_key, survivor.lock_key);
    ASSERT_EQ(*doomed_store->claim_next_runs("doomed", kMinute, {}, 2), (Values{"a", "b"}));
    // Alive: its leases hold, and so does its lock.
    EXPECT_TRUE(held_by(store->claim_run("a", "survivor", kMinute), "a",
                        "pid " + std::to_string(doomed.pid) + " on " + doomed.host));
    EXPECT_EQ(*store->claim_next_runs("survivor", kMinute, {}, 5), Values{"c"});
    // Renewing tells an owner which of the runs it drives are not its own.
    EXPECT_EQ(*doomed_store->renew_leases("doomed", {"a", "b", "c"}, kMinute), Values{"c"});
  }
  // Its process died (its store closed without letting its owner go): every
  // run it held is claimable at once, its minute-long leases notwithstanding
  // (a server lets go of a closed session's lock a moment after the close).
  const auto give_up = std::chrono::steady_clock::now() + hang_bound();
  Status claimed = store->claim_run("a", "survivor", kMinute);
  while (!claimed && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    claimed = store->claim_run("a", "survivor", kMinute);
  }
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_EQ(*store->claim_next_runs("survivor", kMinute, {}, 5), Values{"b"});
  // A new owner (on a file store, in the dead one's slot) brings the dead
  // one back to life no more than it makes the survivor look dead.
  auto newcomer_store = this->open();
  OwnerIdentity newcomer = OwnerIdentity::of_this_process("newcomer");
  ASSERT_TRUE(newcomer_store->hold_owner(newcomer));
  EXPECT_EQ(newcomer_store->claim_run("a", "newcomer", kMinute).code(), ErrorCode::kRunHeld);
  // Letting an owner go gives its runs back at once.
  ASSERT_TRUE(store->release_owner("survivor"));
  EXPECT_EQ(*newcomer_store->claim_next_runs("newcomer", kMinute, {}, 5), (Values{"a", "b", "c"}));
}

TYPED_TEST_P(RunStoreTest, ConcurrentClaimsNeverTakeTheSameRun) {
  constexpr int kRuns = 60;
  {
    auto store = this->open();
    for (int i = 0; i < kRuns; ++i) {
      ASSERT_TRUE(store->create_run(RunStart{"run-" + std::to_string(i), "{}", "", 0, {}, pending(1, "s", "0")}));
    }
  }
  std::vector<std::vector<std::string>> claimed(4);
  std::vector<std::thread> claimers;
  for (std::size_t c = 0; c < claimed.size(); ++c) {
    claimers.emplace_back([this, &claimed, c] {
      auto store = this->open();  // as another process would
      ASSERT_NE(store, nullptr);
      for (;;) {
        auto next = store->claim_next_run("owner-" + std::to_string(c), kMinute, {});
        ASSERT_TRUE(next) << next.error();
        if (!*next) return;
        claimed[c].push_back(**next);
      }
    });
  }
  for (std::thread& claimer : claimers) claimer.join();
  std::set<std::string> all;
  std::size_t total = 0;
  for (const auto& ids : claimed) {
    all.insert(ids.begin(), ids.end());
    total += ids.size();
  }
  EXPECT_EQ(total, static_cast<std::size_t>(kRuns));
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kRuns));
}

// The values a check took, in StoredJob::took's form.
inline std::string took_text(const std::string& channel, const std::vector<StoredChannels::Value>& values) {
  Json took = Json::array();
  for (const StoredChannels::Value& value : values) took.push_back(Json::array({channel, value.seq, value.text}));
  return to_json_text(took);
}

TYPED_TEST_P(RunStoreTest, AResumeCommitsItsTakeWithTheResumedJobOrNotAtAll) {
  auto store = this->open();
  ASSERT_TRUE(store->add_channel("a"));
  for (const char* value : {"1", "2", "3"}) ASSERT_TRUE(store->publish("a", value));
  ASSERT_TRUE(store->create_run(RunStart{"r", "{}", "engine-1", kMinute, {}, suspended(1, "w", {"a"})}));
  // A check that takes, then fails: the take is rolled back.
  auto failing = [](const StoredJob&, StoredChannels& channels) -> Result<WaitCheck> {
    EXPECT_EQ(channels.take("a", 1)->front().text, "1");
    return Error{"Unknown channel `b`"};
  };
  EXPECT_EQ(store->resume_job("r", "engine-1", 1, failing).error(), "Unknown channel `b`");
  EXPECT_EQ(*store->queued("a"), 3u);
  // One that counts, takes two and resumes: the job is pending with its
  // new argument, holding what it took, oldest first.
  std::string took;
  auto resuming = [&took](const StoredJob&, StoredChannels& channels) -> Result<WaitCheck> {
    EXPECT_EQ(*channels.count("a"), std::optional<uint64_t>(3));
    EXPECT_EQ(*channels.count("nope"), std::nullopt);
    auto values = channels.take("a", 2);
    EXPECT_TRUE(values);
    EXPECT_EQ(values->size(), 2u);
    EXPECT_LT(values->front().seq, values->back().seq);
    took = took_text("a", *values);
    return WaitCheck{"[" + values->front().text + "]", std::nullopt, took};
  };
  EXPECT_EQ(*store->resume_job("r", "engine-1", 1, resuming), std::optional<std::string>("[1]"));
  StoredJob resumed = pending(1, "w", "[1]");
  resumed.took = took;
  const StoredJob waited = suspended(1, "w", {"a"});  // kept, to wait again if the values go back
  resumed.wait = waited.wait;
  resumed.waiting_on = waited.waiting_on;
  resumed.due_ms = waited.due_ms;
  EXPECT_EQ(store->load_run("r")->jobs, std::vector<StoredJob>{resumed});
  EXPECT_EQ(*store->queued("a"), 1u);
  // A job no longer suspended is not checked again.
  EXPECT_EQ(*store->resume_job("r", "engine-1", 1, resuming), std::nullopt);
  EXPECT_EQ(*store->queued("a"), 1u);
}

TYPED_TEST_P(RunStoreTest, AnEndingRunGivesBackWhatItsWaitsTookInTheirPlaces) {
  auto store = this->open();
  ASSERT_TRUE(store->add_channel("a"));
  for (const char* value : {"1", "2"}) ASSERT_TRUE(store->publish("a", value));
  ASSERT_TRUE(store->create_run(RunStart{"r", "{}", "engine-1", kMinute, {}, suspended(1, "w", {"a"})}));
  ASSERT_TRUE(store->create_run(RunStart{"s", "{}", "engine-1", kMinute, {}, pending(1, "x", "0")}));
  const std::string resumed = to_json_text(resume_argument(nullptr, Json::array({1, 2})));
  auto take_both = [&](const StoredJob&, StoredChannels& channels) -> Result<WaitCheck> {
    auto values = channels.take("a", 2);
    return WaitCheck{resumed, std::nullopt, took_text("a", *values)};
  };
  ASSERT_EQ(*store->resume_job("r", "engine-1", 1, take_both), std::optional<std::string>(resumed));
  ASSERT_TRUE(store->publish("a", "3"));
  // r ends before job 1's callback had its values; s goes on, in the same
  // commit.
  const RunStep end{"r", "engine-1", {}, {}, {}, 1, RunEnd{"failed", "\"cancelled\"", "", {1}}};
  const RunStep other{"s", "engine-1", {1}, {}, {{"y", "1"}}, 1};
  std::vector<Status> both = store->commit_steps({&end, &other});
  ASSERT_TRUE(both[0]) << both[0].error();
  ASSERT_TRUE(both[1]) << both[1].error();
  EXPECT_EQ(store->load_run("r")->status, "failed");
  // Kept to be retried: the job whose values went back waits for them again.
  EXPECT_EQ(store->load_run("r")->jobs, std::vector<StoredJob>{suspended(1, "w", {"a"})});
  EXPECT_EQ(store->load_run("s")->fields, (Fields{{"y", "1"}}));
  // A run that has ended gives nothing back again.
  EXPECT_EQ(store->commit_step(end).error(), "run `r` has ended");
  EXPECT_EQ(*store->take("a", 3, 0), (Values{"1", "2", "3"}));
}

REGISTER_TYPED_TEST_SUITE_P(RunStoreTest, ChannelValuesAreTakenInOrderAllOrNothingAndOutliveTheirStore,
                            ASchemaOfANewerVersionIsRefusedByName,
                            ARunsStepsCommitWholeAndReadBackInAnotherConnectionInOneOrder,
                            OneOwnerAtATimeUntilItsLeaseExpiresByTheStoresClock,
                            ClaimsTakeRunsNoEngineHoldsSkippingThoseAsked,
                            RunsOfADeadOwnerAreClaimableAtOnceAndALiveOwnerIsNeverRobbed, ConcurrentClaimsNeverTakeTheSameRun,
                            AResumeCommitsItsTakeWithTheResumedJobOrNotAtAll,
                            AnEndingRunGivesBackWhatItsWaitsTookInTheirPlaces);

}  // namespace flowloom::testing

#endif  // FLOWLOOM_ENGINE_TESTING_RUN_STORE_CASES_H_
