// What operators do to a store's runs, the same on every SQL store: a
// type-parameterized suite beside RunStoreTest (run_store_cases.h), with the
// same Backend, instantiated by each store's test file.
#ifndef FLOWLOOM_ENGINE_TESTING_RUN_OPERATOR_CASES_H_
#define FLOWLOOM_ENGINE_TESTING_RUN_OPERATOR_CASES_H_

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/store/sql_run_store.h"
#include "engine/testing/run_store_cases.h"
#include "engine/waits/signal_channels.h"

namespace flowloom::testing {

// Builds one history entry with fixed times 1000 to 1005 and a fixed engine text; callers set seq,
// error_code and error themselves. The first case expects the run's updated_ms to be the larger of
// its created_ms and this 1005.
inline HistoryEntry history_entry(const std::string& node, uint64_t job, const char* outcome,
                                  std::vector<std::string> fields = {}) {
  HistoryEntry entry;
  entry.node = node;
  entry.job = job;
  entry.outcome = outcome;
  entry.fields = std::move(fields);
  entry.started_ms = 1000;
  entry.ended_ms = 1005;
  entry.engine = "pid 1 on test";
  return entry;
}

// Keeps the store's order, so each page comparison checks order as well as membership.
inline std::vector<std::string> ids_of(const std::vector<StoredRun>& runs) {
  std::vector<std::string> ids;
  for (const StoredRun& run : runs) ids.push_back(run.id);
  return ids;
}

// Inherits SetUp and open() from RunStoreTest, so each case skips when its Backend is unavailable
// and gets a fresh store, with any number of connections to it.
template <class Backend>
class RunOperatorTest : public RunStoreTest<Backend> {};

TYPED_TEST_SUITE_P(RunOperatorTest);

TYPED_TEST_P(RunOperatorTest, HistoryIsKeptWithEachStepAndAFailedRunKeepsItsStateAndJobs) {
  auto store = this->open();
  // Run r starts with field count at 0, version v2 and job 1 pending on a.
  RunStart start{"r", "{}", "engine-1", kMinute, {{"count", "0"}}, pending(1, "a", "null")};
  start.version = "v2";
  ASSERT_TRUE(store->create_run(start));
  // Job 1 is done, job 2 is sent to b, and count becomes 1. The step's single history entry
  // carries seq 1.
  RunStep step{"r", "engine-1", {1}, {pending(2, "b", "1")}, {{"count", "1"}}, 1};
  step.history = {history_entry("a", 1, "completed", {"count"})};
  step.history[0].seq = 1;
  ASSERT_TRUE(store->commit_step(step));
  // The failing step finishes no job and sends none; it sets count to 2 and ends the run failed
  // with a structured failure.
  RunStep failing{"r", "engine-1", {}, {}, {{"count", "2"}}, 2,
                  RunEnd{"failed", "\"boom\"", R"({"code":"node_failed","message":"boom","node":"b"})"}};
  failing.history = {history_entry("b", 2, "failed")};
  failing.history[0].seq = 2;
  failing.history[0].error_code = "node_failed";
  failing.history[0].error = "boom";
  ASSERT_TRUE(store->commit_step(failing));

  // A second connection reads what the first committed, so nothing below comes from one
  // connection's own cache.
  auto other = this->open();  // as another process reads it
  Result<StoredRun> run = other->load_run("r");
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->status, "failed");
  EXPECT_EQ(run->version, "v2");
  EXPECT_EQ(run->fields, (Fields{{"count", "2"}}));  // its last state, this step's merge with it
  // A failed run keeps its unfinished job 2, as well as its last fields.
  EXPECT_EQ(run->jobs, std::vector<StoredJob>{pending(2, "b", "1")});
  EXPECT_EQ(run->failure, R"({"code":"node_failed","message":"boom","node":"b"})");
  EXPECT_GT(run->created_ms, 0);
  EXPECT_GE(run->ended_ms, run->created_ms);
  EXPECT_EQ(run->history_seq, 2u);
  EXPECT_EQ(run->updated_ms, std::max<int64_t>(run->created_ms, 1005));
  Result<std::vector<HistoryEntry>> history = other->run_history("r");
  ASSERT_TRUE(history) << history.error();
  EXPECT_EQ(*history, (std::vector<HistoryEntry>{step.history[0], failing.history[0]}));
  EXPECT_EQ(other->run_history("nope").error(), "no run `nope` in the store");

  // A finished run keeps its final state in its outcome, and its history.
  ASSERT_TRUE(store->create_run(RunStart{"f", "{}", "engine-1", kMinute, {{"x", "1"}}, pending(1, "a", "null")}));
  // Finishing completes job 1 and ends the run with its fields as the outcome. The store then
  // keeps no fields, but the history stays.
  RunStep finish{"f", "engine-1", {1}, {}, {}, 1, RunEnd{"finished", R"({"x":"1"})"}};
  finish.history = {history_entry("a", 1, "completed")};
  finish.history[0].seq = 1;
  ASSERT_TRUE(store->commit_step(finish));
  EXPECT_EQ(other->load_run("f")->fields, Fields{});
  EXPECT_EQ(other->run_history("f")->size(), 1u);
}

TYPED_TEST_P(RunOperatorTest, PagesOfRunsComeNewestFirstAndFilterAsAsked) {
  auto store = this->open();
  ASSERT_TRUE(store->add_channel("c"));
  // Made in order, a few milliseconds apart: r0 oldest.
  std::vector<int64_t> created;
  // Even i starts pending (running) and odd i starts suspended on c (waiting). r0 to r2 are v1 and
  // r3 to r5 are v2. The 3 ms sleeps give each run its own created_ms, so the since and until
  // cases can tell them apart.
  for (int i = 0; i < 6; ++i) {
    const std::string id = "r" + std::to_string(i);
    RunStart start{id, "{}", "engine-1", kMinute, {}, i % 2 == 0 ? pending(1, "a", "null") : suspended(1, "w", {"c"})};
    start.version = i < 3 ? "v1" : "v2";
    ASSERT_TRUE(store->create_run(start));
    created.push_back(store->load_run(id)->created_ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  // After these two ends the statuses are: r0 running, r1 waiting, r2 finished, r3 waiting, r4
  // failed, r5 waiting.
  ASSERT_TRUE(store->commit_step(RunStep{"r4", "engine-1", {}, {}, {}, 1, RunEnd{"failed", "\"x\""}}));
  ASSERT_TRUE(store->commit_step(RunStep{"r2", "engine-1", {1}, {}, {}, 1, RunEnd{"finished", "{}"}}));

  // On an error it records a test failure and returns no ids, so the rest of the table still runs.
  const auto page = [&](RunQuery query) {
    Result<std::vector<StoredRun>> runs = store->list_runs(query);
    EXPECT_TRUE(runs) << (runs ? "" : runs.error());
    return runs ? ids_of(*runs) : std::vector<std::string>{};
  };
  using Ids = std::vector<std::string>;
  // Worked bounds from the table: after = "r4" starts strictly below r4, giving r3 and r2.
  // since_ms = created[4] includes r4 itself, while until_ms = created[1] excludes r1 and leaves
  // only r0.
  struct Case {
    const char* what;
    RunQuery query;
    Ids ids;
  } cases[] = {
      {"all", RunQuery{}, {"r5", "r4", "r3", "r2", "r1", "r0"}},
      {"a page", RunQuery{.limit = 2}, {"r5", "r4"}},
      {"the next page", RunQuery{.limit = 2, .after = "r4"}, {"r3", "r2"}},
      {"waiting", RunQuery{.statuses = {"waiting"}}, {"r5", "r3", "r1"}},
      {"running", RunQuery{.statuses = {"running"}}, {"r0"}},
      {"ended", RunQuery{.statuses = {"finished", "failed"}}, {"r4", "r2"}},
      {"running or failed", RunQuery{.statuses = {"running", "failed"}}, {"r4", "r0"}},
      {"a version", RunQuery{.version = "v1"}, {"r2", "r1", "r0"}},
      {"since", RunQuery{.since_ms = created[4]}, {"r5", "r4"}},
      {"until", RunQuery{.until_ms = created[1]}, {"r0"}},
  };
  for (const Case& c : cases) EXPECT_EQ(page(c.query), c.ids) << c.what;

  // Free runs of some versions only, for workers that serve those.
  for (const char* id : {"r0", "r3"}) ASSERT_TRUE(store->release_run(id, "engine-1"));
  EXPECT_EQ(*store->claim_next_runs("worker", kMinute, {}, 10, {"v2", "v3"}), Values{"r3"});
  EXPECT_EQ(*store->claim_next_runs("worker", kMinute, {}, 10, {"v2"}), Values{});
  EXPECT_EQ(*store->claim_next_runs("worker", kMinute, {}, 10), Values{"r0"});

  // Newest first, the first waiting run is r5, still leased to engine-1. Its holder and lease time
  // are therefore filled in.
  Result<std::vector<StoredRun>> runs = store->list_runs(RunQuery{.statuses = {"waiting"}, .limit = 1});
  ASSERT_TRUE(runs);
  const StoredRun& r5 = runs->front();
  EXPECT_EQ(r5.status, "waiting");
  EXPECT_EQ(r5.version, "v2");
  EXPECT_EQ(r5.jobs, std::vector<StoredJob>{suspended(1, "w", {"c"})});  // its wait: channels and timer
  EXPECT_FALSE(r5.holder.empty());
  EXPECT_GT(r5.lease_left_ms, 0);
  EXPECT_EQ(store->list_runs(RunQuery{.statuses = {"failed"}})->front().outcome, "\"x\"");
}

TYPED_TEST_P(RunOperatorTest, CancelEndsAFreeRunAtOnceGivingItsValuesBackAndAsksTheOwnerOfAHeldOne) {
  auto store = this->open();
  ASSERT_TRUE(store->add_channel("a"));
  for (const char* value : {"1", "2"}) ASSERT_TRUE(store->publish("a", value));
  // "free" took the first value and was given up before its callback ran.
  ASSERT_TRUE(store->create_run(RunStart{"free", "{}", "engine-1", kMinute, {}, suspended(1, "w", {"a"})}));
  // The check takes only the first value, "1", so the resumed job holds it when the run is
  // released.
  const std::string resumed = to_json_text(resume_argument(nullptr, Json(1)));
  auto take_one = [&](const StoredJob&, StoredChannels& channels) -> Result<WaitCheck> {
    return WaitCheck{resumed, std::nullopt, took_text("a", *channels.take("a", 1))};
  };
  ASSERT_EQ(*store->resume_job("free", "engine-1", 1, take_one), std::optional<std::string>(resumed));
  ASSERT_TRUE(store->release_run("free", "engine-1"));
  ASSERT_TRUE(store->create_run(RunStart{"held", "{}", "engine-2", kMinute, {}, pending(1, "a", "null")}));

  auto other = this->open();
  // "free" has no holder, so it is cancelled now. Its job goes back to waiting on a, and the taken
  // "1" returns ahead of "2".
  EXPECT_EQ(*other->cancel_run("free", "pid 9 on ops"), CancelOutcome::kCancelledNow);
  Result<StoredRun> free = store->load_run("free");
  EXPECT_EQ(free->status, "cancelled");
  EXPECT_EQ(free->outcome, "\"run cancelled\"");
  EXPECT_EQ(free->failure, R"({"code":"cancelled","message":"run cancelled"})");
  EXPECT_EQ(free->jobs, std::vector<StoredJob>{suspended(1, "w", {"a"})});
  EXPECT_EQ(*store->take("a", 2, 0), (Values{"1", "2"}));  // in its place
  EXPECT_EQ(store->run_history("free")->back().outcome, "cancelled");
  EXPECT_EQ(store->run_history("free")->back().engine, "pid 9 on ops");
  // Nothing is claimable: "free" is cancelled, and "held" is under engine-2's minute lease.
  EXPECT_EQ(store->claim_next_run("engine-3", kMinute, {}).value(), std::nullopt);

  // A held run is not ended from outside. Only engine-2 is asked, and the flag on the run reaches
  // any later owner too.
  EXPECT_EQ(*other->cancel_run("held", "pid 9 on ops"), CancelOutcome::kOwnerAsked);
  EXPECT_EQ(store->load_run("held")->status, "running");
  EXPECT_EQ(*store->cancels_asked("engine-2"), Values{"held"});
  EXPECT_EQ(*store->cancels_asked("engine-1"), Values{});
  EXPECT_TRUE(store->load_run("held")->cancel_asked);  // for whoever takes it over

  // An ended run and an unknown one are refused with distinct codes, so callers can tell them
  // apart without parsing text.
  struct Refusal {
    const char* id;
    const char* error;
    ErrorCode code;
  } refusals[] = {{"free", "run `free` has ended", ErrorCode::kRunEnded},
                  {"nope", "no run `nope` in the store", ErrorCode::kNotFound}};
  for (const Refusal& r : refusals) {
    Result<CancelOutcome> refused = other->cancel_run(r.id, "x");
    ASSERT_FALSE(refused) << r.id;
    EXPECT_EQ(refused.error(), r.error);
    EXPECT_EQ(refused.code(), r.code);
  }
}

TYPED_TEST_P(RunOperatorTest, RetryTakesAFailedOrCancelledRunUpAgainOnFreshAttempts) {
  auto store = this->open();
  StoredJob retrying = pending(2, "b", "7");
  // A job waiting to retry on its third attempt, due at 99. After the retry it must read back as a
  // plain pending job, with state, attempt and due time reset.
  retrying.state = StoredJob::State::kRetry;
  retrying.attempt = 3;
  retrying.due_ms = 99;
  ASSERT_TRUE(store->create_run(RunStart{"r", "{}", "engine-1", kMinute, {{"x", "1"}}, pending(1, "a", "null")}));
  // The failure commits that retrying job and keeps field x, both of which the retry must bring
  // back.
  ASSERT_TRUE(store->commit_step(RunStep{"r", "engine-1", {1}, {retrying}, {}, 3, RunEnd{"failed", "\"boom\""}}));
  ASSERT_TRUE(store->create_run(RunStart{"f", "{}", "engine-1", kMinute, {}, pending(1, "a", "null")}));
  ASSERT_TRUE(store->commit_step(RunStep{"f", "engine-1", {1}, {}, {}, 1, RunEnd{"finished", "{}"}}));

  auto other = this->open();
  ASSERT_TRUE(other->retry_run("r", "pid 9 on ops"));
  Result<StoredRun> run = store->load_run("r");
  EXPECT_EQ(run->status, "running");
  EXPECT_EQ(run->outcome, "");
  EXPECT_EQ(run->failure, "");
  EXPECT_EQ(run->ended_ms, 0);
  EXPECT_EQ(run->fields, (Fields{{"x", "1"}}));
  EXPECT_EQ(run->jobs, std::vector<StoredJob>{pending(2, "b", "7")});
  EXPECT_EQ(store->run_history("r")->back().outcome, "retried");
  // The retry leaves no lease on r, so a different engine claims it at once.
  EXPECT_EQ(*store->claim_next_run("engine-2", kMinute, {}), "r");  // free to claim at once

  // The retried run now goes on, so a second retry is refused just like one of a finished or
  // unknown run.
  struct Refusal {
    const char* id;
    const char* error;
  } refusals[] = {{"r", "run `r` goes on: only a failed or cancelled run can be retried"},
                  {"f", "run `f` has finished: only a failed or cancelled run can be retried"},
                  {"nope", "no run `nope` in the store"}};
  for (const Refusal& r : refusals) EXPECT_EQ(other->retry_run(r.id, "x").error(), r.error) << r.id;
}

// A cancel and a worker's claim of the same free run, at once: either the
// run is cancelled and nobody drives it, or the claim won and its new owner
// is asked to cancel it. Never both, never neither.
TYPED_TEST_P(RunOperatorTest, CancelRacingAClaimEndsTheRunOnceWhoeverWins) {
  auto claimer = this->open();
  auto canceller = this->open();
  for (int round = 0; round < 20; ++round) {
    const std::string id = "race-" + std::to_string(round);
    // No owner and a zero lease make the run free at once, so the claim and the cancel both have
    // something to contend for.
    ASSERT_TRUE(claimer->create_run(RunStart{id, "{}", "", 0, {}, pending(1, "a", "null")}));
    Result<std::vector<std::string>> claimed = std::vector<std::string>{};
    // The claim runs on its own thread while the cancel runs on this one. claimed is written only
    // there and read only after join.
    std::thread claim([&] { claimed = claimer->claim_next_runs("worker", kMinute, {}, 8); });
    Result<CancelOutcome> cancelled = canceller->cancel_run(id, "ops");
    claim.join();
    ASSERT_TRUE(claimed) << claimed.error();
    ASSERT_TRUE(cancelled) << cancelled.error();
    if (*cancelled == CancelOutcome::kCancelledNow) {
      EXPECT_EQ(*claimed, Values{}) << id;
      EXPECT_EQ(claimer->load_run(id)->status, "cancelled");
    } else {
      EXPECT_EQ(*claimed, Values{id});
      EXPECT_EQ(*claimer->cancels_asked("worker"), Values{id});
      // The winning worker ends its run. Otherwise the next round's cancels_asked("worker") would
      // also list this run, and the exact comparison above would fail.
      ASSERT_TRUE(claimer->commit_step(RunStep{id, "worker", {}, {}, {}, 0, RunEnd{"cancelled", "\"run cancelled\""}}));
    }
  }
}

TYPED_TEST_P(RunOperatorTest, PurgeRemovesEndedRunsInBatchesAndAChannelGoesOnlyWhenNobodyWaitsOnIt) {
  auto store = this->open();
  ASSERT_TRUE(store->add_channel("c"));
  ASSERT_TRUE(store->publish("c", "1"));
  // done-0 to done-2 finish and done-3 and done-4 fail, each with one history entry.
  for (int i = 0; i < 5; ++i) {
    const std::string id = "done-" + std::to_string(i);
    ASSERT_TRUE(store->create_run(RunStart{id, "{}", "engine-1", kMinute, {{"x", "1"}}, pending(1, "a", "null")}));
    RunStep end{id, "engine-1", {1}, {}, {}, 1, RunEnd{i < 3 ? "finished" : "failed", i < 3 ? "{}" : "\"x\""}};
    end.history = {history_entry("a", 1, "completed")};
    end.history[0].seq = 1;
    ASSERT_TRUE(store->commit_step(end));
  }
  ASSERT_TRUE(store->create_run(RunStart{"waits", "{}", "engine-1", kMinute, {}, suspended(1, "w", {"c"})}));
  // A cutoff a minute past the last creation lies after every run's end.
  const int64_t later = store->load_run("waits")->created_ms + 60'000;

  // With a batch of 2, only done-0 and done-1 go, although done-2 also qualifies.
  EXPECT_EQ(*store->purge_runs({"finished"}, later, 2), 2u);  // one batch, oldest first
  EXPECT_EQ(ids_of(*store->list_runs(RunQuery{})), (Values{"waits", "done-4", "done-3", "done-2"}));
  // The cutoff is exclusive: done-3 ended exactly at it and is kept, and done-4 ended later.
  EXPECT_EQ(*store->purge_runs({"failed"}, store->load_run("done-3")->ended_ms, 10), 0u);  // not before its end
  EXPECT_EQ(*store->purge_runs({"finished", "failed"}, later, 10), 3u);
  EXPECT_EQ(ids_of(*store->list_runs(RunQuery{})), Values{"waits"});
  // Purging a run also removes its history.
  EXPECT_EQ(store->run_history("done-4").error(), "no run `done-4` in the store");
  EXPECT_EQ(*store->purge_runs({"finished", "failed", "cancelled"}, later, 10), 0u);  // a live run stays

  // The refusal names the waiting run and leaves the channel and its queued value in place.
  Status refused = store->remove_channel("c");
  EXPECT_EQ(refused.error(), "channel `c` is waited on by run `waits`: it is removed once no run waits on it");
  EXPECT_EQ(refused.code(), ErrorCode::kInvalidRequest);
  // Channel c holds one queued value and one waiting run.
  EXPECT_EQ(*store->list_channels(), (std::vector<ChannelSummary>{{"c", 1, 1}}));
  ASSERT_TRUE(store->commit_step(RunStep{"waits", "engine-1", {}, {}, {}, 0, RunEnd{"cancelled", "\"x\""}}));
  EXPECT_EQ(*store->list_channels(), (std::vector<ChannelSummary>{{"c", 1, 0}}));  // an ended run waits no more
  ASSERT_TRUE(store->remove_channel("c"));
  EXPECT_EQ(*store->list_channels(), std::vector<ChannelSummary>{});
  EXPECT_EQ(store->publish("c", "2").error(), "Unknown channel `c`");
  EXPECT_EQ(store->remove_channel("c").code(), ErrorCode::kNotFound);
}

TYPED_TEST_P(RunOperatorTest, SignalsAreARunsOwnOncePerKeyUntilItIsPurged) {
  auto store = this->open();
  // The run's own channel for signal "approval", which is where delivered values queue.
  const std::string channel = signal_channel("r", "approval");
  // "delivered", "dropped" or the refusal's code.
  const auto signal = [&](const char* value, std::optional<std::string> key) -> std::string {
    Result<bool> sent = store->signal_run("r", "approval", value, key);
    return sent ? (*sent ? "delivered" : "dropped") : std::string(error_code_name(sent.code()));
  };
  // The run does not exist yet, so the signal is refused as not found rather than queued.
  EXPECT_EQ(signal("1", std::nullopt), "not_found");
  ASSERT_TRUE(store->create_run(RunStart{"r", "{}", "engine-1", kMinute, {}, suspended(1, "w", {channel})}));
  EXPECT_EQ(signal("1", "k"), "delivered");
  // A repeated key is dropped, even with a different value. A signal without a key is never
  // deduplicated, so two values are queued.
  EXPECT_EQ(signal("2", "k"), "dropped");  // the key came before
  EXPECT_EQ(signal("3", std::nullopt), "delivered");
  EXPECT_EQ(*store->queued(channel), 2u);
  // Signal channels are hidden from the store's channel list, but the run still reports that it
  // waits on "signal:approval".
  EXPECT_EQ(*store->list_channels(), std::vector<ChannelSummary>{});  // the run's, not the store's
  EXPECT_EQ(*store->unfinished_runs(), (std::vector<UnfinishedRun>{{"r", "waiting", {"signal:approval"}}}));

  ASSERT_TRUE(store->commit_step(RunStep{"r", "engine-1", {1}, {}, {}, 1, RunEnd{"finished", "{}"}}));
  // Seen keys outlive the run's end, so k is still dropped rather than refused. Only a new key
  // meets the ended run.
  EXPECT_EQ(signal("4", "k"), "dropped");  // still known once the run has ended
  EXPECT_EQ(signal("4", "other"), "run_ended");
  EXPECT_EQ(*store->queued(channel), 2u);  // what nobody took stays with its run
  // The purge removes the run's signal channel and its seen keys, so k is now unknown.
  EXPECT_EQ(*store->purge_runs({"finished"}, INT64_MAX, 10), 1u);
  EXPECT_EQ(store->queued(channel).code(), ErrorCode::kNotFound);
  EXPECT_EQ(signal("5", "k"), "not_found");
}

TYPED_TEST_P(RunOperatorTest, SendsWaitingAtAJoinAreKeptAndAreNoWork) {
  auto store = this->open();
  StoredJob joining = pending(2, "pay", R"("desk")");
  // A send held at a join, with its join description as the wait.
  joining.state = StoredJob::State::kJoining;
  joining.wait = R"({"join":"reserved","count":3})";
  ASSERT_TRUE(store->create_run(RunStart{"r", "{}", "engine-1", kMinute, {}, suspended(1, "w", {"c"})}));
  // This step finishes nothing and only adds the joining send.
  ASSERT_TRUE(store->commit_step(RunStep{"r", "engine-1", {}, {joining}, {}, 1}));
  // Jobs read back by id: the suspended job 1, then the joining job 2.
  EXPECT_EQ(store->load_run("r")->jobs, (std::vector<StoredJob>{suspended(1, "w", {"c"}), joining}));
  // The joining send counts as no work, so the run stays waiting on c alone, both here and in
  // list_runs.
  EXPECT_EQ(*store->unfinished_runs(), (std::vector<UnfinishedRun>{{"r", "waiting", {"c"}}}));
  RunQuery waiting;
  waiting.statuses = {"waiting"};
  EXPECT_EQ(ids_of(*store->list_runs(waiting)), Values{"r"});
}

// Every TYPED_TEST_P of this suite has to be named here; googletest reports a test that is defined
// but not registered.
REGISTER_TYPED_TEST_SUITE_P(RunOperatorTest, HistoryIsKeptWithEachStepAndAFailedRunKeepsItsStateAndJobs,
                            PagesOfRunsComeNewestFirstAndFilterAsAsked,
                            CancelEndsAFreeRunAtOnceGivingItsValuesBackAndAsksTheOwnerOfAHeldOne,
                            RetryTakesAFailedOrCancelledRunUpAgainOnFreshAttempts,
                            CancelRacingAClaimEndsTheRunOnceWhoeverWins,
                            PurgeRemovesEndedRunsInBatchesAndAChannelGoesOnlyWhenNobodyWaitsOnIt,
                            SignalsAreARunsOwnOncePerKeyUntilItIsPurged, SendsWaitingAtAJoinAreKeptAndAreNoWork);

}  // namespace flowloom::testing

#endif  // FLOWLOOM_ENGINE_TESTING_RUN_OPERATOR_CASES_H_
