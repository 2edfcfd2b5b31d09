#include "engine/store/sqlite_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace flowloom {
namespace {

using Values = std::vector<std::string>;

class SqliteStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/flowloom-store-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/runs.db";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<SqliteStore> open() {
    auto store = SqliteStore::open(path_);
    EXPECT_TRUE(store) << (store ? "" : store.error());
    return store ? std::move(*store) : nullptr;
  }

  static int mode_of(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 0777) : -1;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(SqliteStoreTest, ChannelValuesAreTakenInOrderAllOrNothingAndOutliveTheirStore) {
  {
    auto store = open();
    ASSERT_TRUE(store->add_channel("approvals"));
    for (const char* value : {"1", R"({"ok":true})", "\"three\""}) ASSERT_TRUE(store->publish("approvals", value));
    EXPECT_EQ(*store->take("approvals", 4, 0), Values{});  // fewer than min: nothing taken
    EXPECT_EQ(*store->queued("approvals"), 3u);
  }
  // Another connection, as another process (or a restarted one) would open it.
  auto store = open();
  ASSERT_TRUE(store->add_channel("approvals"));  // an existing channel keeps its values
  EXPECT_EQ(*store->take("approvals", 1, 0), Values{"1"});
  auto other = open();
  ASSERT_TRUE(other->publish("approvals", "4"));
  EXPECT_EQ(*store->take("approvals", 1, 10), (Values{R"({"ok":true})", "\"three\"", "4"}));
  EXPECT_EQ(*other->queued("approvals"), 0u);

  EXPECT_EQ(store->publish("nope", "1").error(), "Unknown channel `nope`");
  EXPECT_EQ(store->take("nope", 1, 0).error(), "Unknown channel `nope`");
}

TEST_F(SqliteStoreTest, TheFileAndItsLogAreTheOwnersOnly) {
  auto store = open();
  ASSERT_TRUE(store->add_channel("c"));
  ASSERT_TRUE(store->publish("c", "1"));
  EXPECT_EQ(mode_of(path_), 0600);
  EXPECT_EQ(mode_of(path_ + "-wal"), 0600);
  EXPECT_EQ(mode_of(path_ + "-shm"), 0600);
}

TEST_F(SqliteStoreTest, FilesItCannotReadAreRefusedByName) {
  {
    std::ofstream garbage(path_);
    garbage << std::string(4096, 'x');
  }
  auto corrupt = SqliteStore::open(path_);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error(), "store " + path_ + ": not a store, or a damaged one: file is not a database");

  std::filesystem::remove(path_);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "PRAGMA user_version=99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  auto newer = SqliteStore::open(path_);
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error(),
            "store " + path_ + ": written by a newer version of this library (schema 99; this one reads up to 2)");

  auto missing_folder = SqliteStore::open(dir_ + "/no/such/folder/runs.db");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error(),
            "store " + dir_ + "/no/such/folder/runs.db: cannot open the file: No such file or directory");
}

TEST_F(SqliteStoreTest, AFullStoreFailsItsWritesByNameAndKeepsWhatWasCommitted) {
  auto store = SqliteStore::open(path_, SqliteStore::Options{.max_pages = 12});
  ASSERT_TRUE(store) << store.error();
  ASSERT_TRUE((*store)->add_channel("c"));
  const std::string value = "\"" + std::string(2000, 'v') + "\"";
  uint64_t published = 0;
  Status full = Status::success();
  while (full && published < 1000) {
    full = (*store)->publish("c", value);
    if (full) ++published;
  }
  ASSERT_FALSE(full) << "the store never filled up";
  EXPECT_EQ(full.error(), "store " + path_ + ": database or disk is full");
  EXPECT_EQ(*(*store)->queued("c"), published);
  // Space freed: the store goes on.
  EXPECT_EQ((*store)->take("c", published, 0)->size(), published);
  EXPECT_TRUE((*store)->publish("c", value));
}

StoredJob pending(uint64_t id, const std::string& node, const std::string& arg) {
  StoredJob job;
  job.id = id;
  job.node = node;
  job.arg = arg;
  return job;
}

StoredJob suspended(uint64_t id, const std::string& node, std::vector<std::string> channels) {
  StoredJob job = pending(id, node, "null");
  job.state = StoredJob::State::kSuspended;
  job.wait = R"({"kind":"condition","condition":{"kind":"timer","seconds":3600}})";
  job.waiting_on = std::move(channels);
  job.due_ms = 123456789;
  return job;
}

TEST_F(SqliteStoreTest, ARunsStepsCommitWholeAndReadBackInAnotherConnection) {
  auto store = open();
  RunStart start{"order-17", R"({"entry":"a","finish":"z"})", "engine-1", 10'000, {{"count", "0"}, {"draft", "1"}},
                 pending(1, "a", "null")};
  ASSERT_TRUE(store->create_run(start));
  EXPECT_EQ(store->create_run(start).error(), "a run with id `order-17` exists already");

  // a ran: it removed draft, counted, sent b and suspended c on two channels.
  RunStep step{"order-17", "engine-1", 5'000, {1}, {pending(2, "b", "7"), suspended(3, "c", {"approvals", "audit"})},
               {{"count", "1"}, {"draft", std::nullopt}}, 1};
  ASSERT_TRUE(store->commit_step(step));
  EXPECT_EQ(*store->unfinished_runs(), (std::vector<UnfinishedRun>{{"order-17", "running", {"approvals", "audit"}}}));
  // b ran, and so did d, which b sent within the same step: only the
  // suspended c is left, so the run waits.
  ASSERT_TRUE(
      store->commit_step(RunStep{"order-17", "engine-1", 6'000, {2, 4}, {pending(4, "d", "1")}, {{"b", "true"}}, 2}));

  auto other = open();
  Result<StoredRun> run = other->load_run("order-17");
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->request, R"({"entry":"a","finish":"z"})");
  EXPECT_EQ(run->status, "waiting");
  EXPECT_EQ(run->steps, 2u);
  EXPECT_EQ(run->fields, (std::vector<std::pair<std::string, std::string>>{{"b", "true"}, {"count", "1"}}));
  EXPECT_EQ(run->jobs, std::vector<StoredJob>{suspended(3, "c", {"approvals", "audit"})});

  ASSERT_TRUE(other->claim_run("order-17", "engine-1", 20'000, 7'000));  // the owner renews
  RunStep end{"order-17", "engine-1", 7'500, {}, {}, {}, 2, RunEnd{true, R"({"b":"true","count":"1"})"}};
  ASSERT_TRUE(store->commit_step(end));
  EXPECT_EQ(*other->unfinished_runs(), std::vector<UnfinishedRun>{});
  EXPECT_EQ(other->load_run("order-17")->outcome, R"({"b":"true","count":"1"})");
  EXPECT_EQ(other->load_run("order-17")->status, "finished");
  EXPECT_EQ(other->claim_run("order-17", "engine-2", 30'000, 8'000).error(), "run `order-17` has ended");
  EXPECT_EQ(other->load_run("nope").error(), "no run `nope` in the store");
}

TEST_F(SqliteStoreTest, OneOwnerAtATimeUntilItsLeaseExpires) {
  auto first = open();
  auto second = open();
  ASSERT_TRUE(first->create_run(RunStart{"r", "{}", "engine-1", 10'000, {}, pending(1, "a", "null")}));
  EXPECT_EQ(second->claim_run("r", "engine-2", 20'000, 9'999).error(),
            "run `r` is driven by another engine, whose lease has not expired");
  // engine-1 died: its lease expires, and engine-2 takes the run over.
  ASSERT_TRUE(second->claim_run("r", "engine-2", 20'000, 10'001));
  // A late step of the old owner changes nothing.
  const RunStep late{"r", "engine-1", 10'002, {1}, {pending(2, "b", "1")}, {{"x", "1"}}, 1};
  EXPECT_EQ(first->commit_step(late).error(),
            "run `r` is no longer driven by this engine: its lease passed to another");
  Result<StoredRun> run = second->load_run("r");
  EXPECT_EQ(run->jobs, std::vector<StoredJob>{pending(1, "a", "null")});
  EXPECT_TRUE(run->fields.empty());
  EXPECT_EQ(run->steps, 0u);
  // Steps committed together: the refused one leaves the other whole.
  const RunStep failing{"r", "engine-1", 10'002, {}, {}, {}, 1, RunEnd{false, "\"boom\""}};
  const RunStep next{"r", "engine-2", 10'003, {1}, {}, {{"x", "2"}}, 1};
  std::vector<Status> both = second->commit_steps({&failing, &next});
  EXPECT_EQ(both[0].error(), "run `r` is no longer driven by this engine: its lease passed to another");
  EXPECT_TRUE(both[1]);
  EXPECT_EQ(second->load_run("r")->fields, (std::vector<std::pair<std::string, std::string>>{{"x", "2"}}));
  // Given up, the run may be claimed at once.
  ASSERT_TRUE(second->release_run("r", "engine-2"));
  ASSERT_TRUE(first->claim_run("r", "engine-1", 30'000, 10'004));
}

TEST_F(SqliteStoreTest, AResumeCommitsItsTakeWithTheResumedJobOrNotAtAll) {
  auto store = open();
  ASSERT_TRUE(store->add_channel("a"));
  for (const char* value : {"1", "2"}) ASSERT_TRUE(store->publish("a", value));
  StoredJob waiting = suspended(1, "w", {"a"});
  ASSERT_TRUE(store->create_run(RunStart{"r", "{}", "engine-1", 10'000, {}, waiting}));
  // A check that takes, then fails: the take is rolled back.
  auto failing = [](const StoredJob&, StoredChannels& channels) -> Result<WaitCheck> {
    EXPECT_EQ(channels.take("a", 1)->front().text, "1");
    return Error{"Unknown channel `b`"};
  };
  EXPECT_EQ(store->resume_job("r", "engine-1", 1'000, 1, failing).error(), "Unknown channel `b`");
  EXPECT_EQ(*store->queued("a"), 2u);
  // One that takes and resumes: the job is pending with its new argument.
  auto resuming = [](const StoredJob&, StoredChannels& channels) -> Result<WaitCheck> {
    return WaitCheck{"[" + channels.take("a", 1)->front().text + "]", std::nullopt, {}};
  };
  EXPECT_EQ(*store->resume_job("r", "engine-1", 1'000, 1, resuming), std::optional<std::string>("[1]"));
  EXPECT_EQ(store->load_run("r")->jobs, std::vector<StoredJob>{pending(1, "w", "[1]")});
  EXPECT_EQ(*store->queued("a"), 1u);
  // A job no longer suspended is not checked again.
  EXPECT_EQ(*store->resume_job("r", "engine-1", 1'000, 1, resuming), std::nullopt);
  EXPECT_EQ(*store->queued("a"), 1u);
}

}  // namespace
}  // namespace flowloom
