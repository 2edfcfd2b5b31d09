// The PostgreSQL store against a private server (scripts/pg_private_cluster.sh
// sets the PG* variables libpq reads; FLOWLOOM_PG_RESTART restarts it).
// The wall clock of this test program may be skewed (SkewedClock).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/host/engine.h"
#include "engine/host/run_handle.h"
#include "engine/host/run_request.h"
#include "engine/host/worker.h"
#include "engine/store/durable_run.h"
#include "engine/store/pg_store.h"
#include "engine/store/store_schema.h"
#include "engine/testing/hang_bound.h"
#include "engine/testing/run_operator_cases.h"
#include "engine/testing/run_store_cases.h"
#include "engine/waits/wait_records.h"

namespace {

// This process's wall clock (CLOCK_REALTIME) runs off by skew_ns: every
// clock_gettime() call of the engine and the C++ runtime comes here. Set
// only by SkewedClock, one test at a time.
std::atomic<int64_t> skew_ns{0};

}  // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec* now) {
  using Real = int (*)(clockid_t, struct timespec*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "clock_gettime"));
  const int result = real(clock, now);
  const int64_t skew = skew_ns.load(std::memory_order_relaxed);
  if (result != 0 || skew == 0 || (clock != CLOCK_REALTIME && clock != CLOCK_REALTIME_COARSE)) return result;
  const int64_t ns = static_cast<int64_t>(now->tv_sec) * 1'000'000'000 + now->tv_nsec + skew;
  now->tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  now->tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return result;
}

namespace flowloom {
namespace {

constexpr char kUrl[] = "postgresql://";  // everything from the PG* variables

// Skews this process's wall clock for its scope, checking that the skew
// shows.
class SkewedClock {
 public:
  explicit SkewedClock(std::chrono::nanoseconds skew) {
    const int64_t before = wall_clock_ms();
    skew_ns.store(skew.count(), std::memory_order_relaxed);
    const int64_t moved = wall_clock_ms() - before;
    const int64_t expected = std::chrono::duration_cast<std::chrono::milliseconds>(skew).count();
    EXPECT_LT(std::abs(moved - expected), 60'000) << "the wall clock could not be skewed";
  }
  ~SkewedClock() { skew_ns.store(0, std::memory_order_relaxed); }
  SkewedClock(const SkewedClock&) = delete;
  SkewedClock& operator=(const SkewedClock&) = delete;
};

// Runs `sql` on a connection of its own, outside every store.
void run_sql(const std::string& sql) {
  auto db = PgConnection::connect(kUrl, "test");
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE((*db)->exec(sql.c_str())) << sql;
}

std::optional<std::string> no_server() {
  if (std::getenv("PGPORT") != nullptr) return std::nullopt;
  return "no private PostgreSQL server (PGPORT is not set)";
}

// The database's schema `flowloom`, emptied for each test.
class PgBackend {
 public:
  static std::optional<std::string> unavailable() { return no_server(); }
  PgBackend() { run_sql("DROP SCHEMA IF EXISTS flowloom CASCADE"); }
  Result<std::unique_ptr<SqlRunStore>> open() const {
    auto store = PgStore::open(kUrl);
    if (!store) return std::move(store).take_error();
    return std::unique_ptr<SqlRunStore>(std::move(*store));
  }
  std::string name() const { return pg_store_name(kUrl); }
  void set_schema_version(int64_t version) const {
    run_sql("UPDATE flowloom.schema_version SET version = " + std::to_string(version));
  }
};

}  // namespace

namespace testing {
INSTANTIATE_TYPED_TEST_SUITE_P(Postgres, RunStoreTest, ::flowloom::PgBackend);
INSTANTIATE_TYPED_TEST_SUITE_P(Postgres, RunOperatorTest, ::flowloom::PgBackend);
}  // namespace testing

namespace {

class PgStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::optional<std::string> why = no_server()) GTEST_SKIP() << *why;
    run_sql("DROP SCHEMA IF EXISTS flowloom CASCADE");
  }

  static std::unique_ptr<PgStore> open(PgStore::Options options = {}) {
    auto store = PgStore::open(kUrl, options);
    EXPECT_TRUE(store) << (store ? "" : store.error());
    return store ? std::move(*store) : nullptr;
  }
};

// Schema 1 had the layout of schema 3 already, which lacks only the owners.
TEST_F(PgStoreTest, AnOlderSchemaIsUpgradedInPlace) {
  {
    auto store = open();
    ASSERT_TRUE(store->add_channel("c"));
    ASSERT_TRUE(store->publish("c", "1"));
  }
  run_sql(
      "UPDATE flowloom.schema_version SET version = 1; DROP TABLE flowloom.owners; DROP TABLE flowloom.run_history;"
      " ALTER TABLE flowloom.runs DROP COLUMN version, DROP COLUMN created, DROP COLUMN ended, DROP COLUMN failure,"
      " DROP COLUMN cancel");
  auto store = open();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(*store->queued("c"), 1u);
  OwnerIdentity owner = OwnerIdentity::of_this_process("upgraded");
  EXPECT_TRUE(store->hold_owner(owner));
  int64_t version = 0;
  ASSERT_TRUE(store->transaction(SqlRunStore::Access::kRead, [&](SqlSession& s) {
    return s.run({"SELECT version FROM schema_version", {}},
                 [&](std::size_t, const SqlRow& row) { version = row.integer(0); }, SqlSession::Ending::kCommits);
  }));
  EXPECT_EQ(version, kSchemaVersion);
}

// The owner's session ended by the server (an administrator, a failover):
// its runs are taken over at once as a dead owner's; the owner notices at
// its next check, holds its lock again on a new session, learns which runs
// it lost, and can no longer change them.
TEST_F(PgStoreTest, AnOwnerWhoseSessionEndedLosesItsRunsAndHoldsItsLockAgain) {
  auto store = open();
  auto other = open();
  OwnerIdentity owner = OwnerIdentity::of_this_process("owner");
  OwnerIdentity taker = OwnerIdentity::of_this_process("taker");
  ASSERT_TRUE(store->hold_owner(owner));
  ASSERT_TRUE(other->hold_owner(taker));
  ASSERT_TRUE(store->create_run(RunStart{"r", "{}", "owner", testing::kMinute, {}, testing::pending(1, "a", "1")}));
  EXPECT_EQ(other->claim_run("r", "taker", testing::kMinute).code(), ErrorCode::kRunHeld);
  EXPECT_EQ(*store->keep_owner(), false);

  run_sql("SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'advisory' AND objsubid = 1 AND"
          " (classid::bigint << 32) | objid::bigint = " + std::to_string(owner.lock_key));
  const auto give_up = std::chrono::steady_clock::now() + testing::hang_bound();
  Status claimed = other->claim_run("r", "taker", testing::kMinute);
  while (!claimed && std::chrono::steady_clock::now() < give_up) {  // the session ends a moment later
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    claimed = other->claim_run("r", "taker", testing::kMinute);
  }
  ASSERT_TRUE(claimed) << claimed.error();
  Result<bool> lost = store->keep_owner();
  while (lost && !*lost && std::chrono::steady_clock::now() < give_up) {  // the end of the session is on its way
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lost = store->keep_owner();
  }
  ASSERT_TRUE(lost && *lost) << (lost ? "never lost" : lost.error());
  EXPECT_EQ(*store->renew_leases("owner", {"r"}, testing::kMinute), testing::Values{"r"});
  const RunStep late{"r", "owner", {1}, {}, {{"x", "1"}}, 1};
  EXPECT_EQ(store->commit_step(late).code(), ErrorCode::kRunHeld);
  // Alive again: its new runs are its own.
  ASSERT_TRUE(store->create_run(RunStart{"s", "{}", "owner", testing::kMinute, {}, testing::pending(1, "a", "1")}));
  EXPECT_EQ(other->claim_run("s", "taker", testing::kMinute).code(), ErrorCode::kRunHeld);
}

TEST_F(PgStoreTest, TransactionsOutliveLostConnectionsAndConflictsAndNoOthers) {
  auto store = open();
  ASSERT_TRUE(store->add_channel("c"));
  ASSERT_TRUE(store->publish("c", "1"));
  // Every connection of the store is cut, as a failover or a proxy would.
  run_sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
          " WHERE application_name = 'flowloom' AND pid <> pg_backend_pid()");
  ASSERT_TRUE(store->publish("c", "2"));
  EXPECT_EQ(*store->queued("c"), 2u);

  struct Case {
    const char* sqlstate;  // raised by the first try
    int tries;             // 1: not tried again
  };
  for (const Case& c : {Case{"40001", 2}, Case{"40P01", 2}, Case{"23505", 1}}) {
    SCOPED_TRACE(c.sqlstate);
    int tries = 0;
    const std::string raise =
        std::string("DO $$ BEGIN RAISE EXCEPTION 'conflict' USING ERRCODE = '") + c.sqlstate + "'; END $$";
    Status done = store->transaction(SqlRunStore::Access::kWrite, [&](SqlSession& s) -> Status {
      if (++tries > 1) return Status::success();
      return s.run({raise, {}});
    });
    EXPECT_EQ(tries, c.tries);
    EXPECT_EQ(static_cast<bool>(done), c.tries > 1);
  }
}

TEST_F(PgStoreTest, AnExhaustedPoolFailsClearlyAndABadPasswordNeverShows) {
  auto store = open(PgStore::Options{1, std::chrono::milliseconds(100), std::chrono::milliseconds(1000)});
  ASSERT_TRUE(store->add_channel("c"));
  std::atomic<bool> holding{false};
  std::thread holder([&] {
    (void)store->transaction(SqlRunStore::Access::kRead, [&](SqlSession&) -> Status {
      holding = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      return Status::success();
    });
  });
  while (!holding) std::this_thread::yield();
  Status refused = store->publish("c", "1");
  holder.join();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find(": all 1 connections of its pool are in use (waited 100 ms for one)"),
            std::string::npos)
      << refused.error();
  ASSERT_TRUE(store->publish("c", "1"));  // the connection is back

  const std::string port = std::getenv("PGPORT");
  for (const std::string& url : {"postgresql://flowloom:not-the-pw-x1@127.0.0.1:" + port + "/postgres",
                                "postgresql://flowloom:not%zzthe-pw-x1@127.0.0.1:" + port + "/postgres"}) {
    SCOPED_TRACE(url);
    auto wrong = Engine::open_store(url);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().find("the-pw-x1"), std::string::npos) << wrong.error();
    EXPECT_TRUE(wrong.error().starts_with("store postgresql://flowloom@127.0.0.1:" + port + "/postgres: ") ||
                wrong.error().starts_with("invalid store URL: "))
        << wrong.error();
  }
}

// A role that may read the store but not write it: a worker on it is
// refused at start, saying why, instead of serving nothing in silence.
TEST_F(PgStoreTest, AWorkerWhoseRoleCannotClaimIsRefusedAtStart) {
  ASSERT_NE(open(), nullptr);  // the schema exists
  run_sql("DROP ROLE IF EXISTS flowloom_reader");
  run_sql("CREATE ROLE flowloom_reader LOGIN PASSWORD 'reader-pw'");
  run_sql("GRANT USAGE ON SCHEMA flowloom TO flowloom_reader");
  run_sql("GRANT SELECT ON ALL TABLES IN SCHEMA flowloom TO flowloom_reader");
  const std::string url = "postgresql://flowloom_reader:reader-pw@127.0.0.1:" + std::string(std::getenv("PGPORT")) +
                          "/" + std::string(std::getenv("PGDATABASE") ? std::getenv("PGDATABASE") : "postgres");
  Result<Engine> reader = Engine::open_store(url);
  ASSERT_TRUE(reader) << reader.error();
  class Nothing final : public NodeExecutor {
   public:
    NodeOutcome execute(const std::string&, const Json&, const StateSnapshot&, NodeStartGate&) override {
      return NodeCompleted{};
    }
  };
  auto worker = Worker::start(*reader, std::make_shared<Nothing>(), Worker::Options{});
  ASSERT_FALSE(worker);
  EXPECT_TRUE(worker.error().starts_with("cannot claim runs: ")) << worker.error();
  EXPECT_NE(worker.error().find("permission denied for table runs"), std::string::npos) << worker.error();
}

// Runs that wait for an approval on a channel of their own ("approval/<n>",
// n being the run's input), then count through a chain of three nodes.
class ApprovalChain final : public NodeExecutor {
 public:
  NodeOutcome execute(const std::string& node, const Json& arg, const StateSnapshot&, NodeStartGate& start) override {
    if (!start.open()) return node_not_started(node);
    NodeCompleted done;
    if (node == "start") {
      if (!arg.is_object()) {
        Result<WaitCondition> wait = parse_wait_condition(
            to_json_text(Json{{"kind", "channel"}, {"channel", "approval/" + to_json_text(arg)}, {"min", 1}}));
        return NodeSuspended{WaitRequest(*wait)};
      }
      done.update.emplace_back("approval", to_json_text(arg["__fl_resume_event__"]["value"]));
      done.sends.push_back(NodeSend{"step", Json(1)});
      return done;
    }
    const int n = arg.get<int>();
    done.update.emplace_back("count", "1");
    if (n < 3) done.sends.push_back(NodeSend{"step", Json(n + 1)});
    return done;
  }
};

Result<RunRequest> approval_run(int n) {
  return parse_run_request(to_json_text(Json{{"id", "run-" + std::to_string(n)}, {"entry", "start"},
                                             {"finish", "end"},                  {"input", n},
                                             {"state", {{"count", 0}}},          {"reducers", {{"count", "add"}}}}));
}

// Waits until no run of the store is unfinished (a run given up when the
// store failed is claimed again once its lease has run out).
void wait_for_all(const Engine& engine) {
  const auto until = std::chrono::steady_clock::now() + 3 * testing::hang_bound();
  for (;;) {
    auto left = engine.unfinished_runs();
    ASSERT_TRUE(left) << left.error();
    if (left->empty()) return;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << left->size() << " runs never ended";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void expect_all_finished(const Engine& engine, int runs) {
  for (int n = 0; n < runs; ++n) {
    auto run = engine.stored_run("run-" + std::to_string(n));
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->status, "finished") << run->outcome;
    EXPECT_EQ(run->outcome, to_json_text(Json{{"approval", std::to_string(n)}, {"count", "3"}}));
  }
}

TEST_F(PgStoreTest, APublishInOneEngineWakesTheRunWaitingInAnother) {
  auto waiting = Engine::open_store(kUrl);
  auto publishing = Engine::open_store(kUrl);
  ASSERT_TRUE(waiting && publishing);
  ASSERT_TRUE(waiting->add_channel("approval/5"));
  Result<RunRequest> request = approval_run(5);
  request->executor = std::make_shared<ApprovalChain>();
  std::shared_ptr<RunHandle> run = RunHandle::start(*waiting, std::move(request));
  EXPECT_FALSE(run->wait(0.2));  // waits
  ASSERT_TRUE(publishing->publish_json("approval/5", Json(5)));
  std::optional<Result<Json>> outcome = run->wait(std::chrono::duration<double>(testing::hang_bound()).count());
  ASSERT_TRUE(outcome && *outcome) << (outcome ? outcome->error() : "no end");
  EXPECT_EQ((**outcome)["count"], "3");
}

// Leases are judged by the server's clock, whatever the engines' clocks
// say: an engine whose clock runs an hour behind claims a run; one whose
// clock runs an hour ahead still finds the lease held, and the first
// engine's steps still commit under it. (A lease computed by an engine's
// clock would have expired two hours before the second engine looked.)
TEST_F(PgStoreTest, EnginesWhoseClocksDisagreeAgreeOnLeases) {
  const double bound = std::chrono::duration<double>(testing::hang_bound()).count();
  auto behind = Engine::open_store(kUrl);
  auto ahead = Engine::open_store(kUrl);
  ASSERT_TRUE(behind && ahead);
  ASSERT_TRUE(behind->add_channel("approval/7"));
  std::shared_ptr<RunHandle> run;
  {
    SkewedClock clock(-std::chrono::hours(1));
    Result<RunRequest> request = approval_run(7);
    request->executor = std::make_shared<ApprovalChain>();
    run = RunHandle::start(*behind, std::move(request));
    EXPECT_FALSE(run->wait(0.2));  // it waits for its approval, the run claimed
  }
  SkewedClock clock(std::chrono::hours(1));
  Result<RunRequest> resume = parse_resume_request(R"({"id":"run-7"})");
  resume->executor = std::make_shared<ApprovalChain>();
  std::optional<Result<Json>> refused = RunHandle::resume(*ahead, std::move(resume))->wait(bound);
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->code(), ErrorCode::kRunHeld);
  EXPECT_NE(refused->error().find("whose lease has not expired"), std::string::npos) << refused->error();
  EXPECT_EQ(*ahead->store()->store->claim_next_run(ahead->store()->owner, testing::kMinute, {}), std::nullopt);

  ASSERT_TRUE(ahead->publish_json("approval/7", Json(7)));
  std::optional<Result<Json>> outcome = run->wait(bound);
  ASSERT_TRUE(outcome && *outcome) << (outcome ? outcome->error() : "no end");
  EXPECT_EQ((**outcome)["count"], "3");
}

TEST_F(PgStoreTest, WorkersLoseNothingCommittedWhenTheServerRestartsUnderLoad) {
  const char* restart = std::getenv("FLOWLOOM_PG_RESTART");
  if (restart == nullptr) GTEST_SKIP() << "FLOWLOOM_PG_RESTART is not set";
  setenv("FLOWLOOM_STORE_LEASE_MS", "1000", 1);
  constexpr int kRuns = 200;
  auto engine = Engine::open_store(kUrl);
  ASSERT_TRUE(engine) << engine.error();
  for (int n = 0; n < kRuns; ++n) {
    ASSERT_TRUE(engine->add_channel("approval/" + std::to_string(n)));
    ASSERT_TRUE(RunHandle::enqueue(*engine, approval_run(n)));
  }
  auto worker = Worker::start(*engine, std::make_shared<ApprovalChain>(), Worker::Options{});
  ASSERT_TRUE(worker) << worker.error();
  std::thread publisher([&] {
    for (int n = 0; n < kRuns; ++n) {
      // A publish that meets the restart fails with the server's error.
      while (!engine->publish_json("approval/" + std::to_string(n), Json(n))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_EQ(std::system(restart), 0);
  publisher.join();
  wait_for_all(*engine);
  (*worker)->stop(/*hand_back=*/true);
  unsetenv("FLOWLOOM_STORE_LEASE_MS");
  expect_all_finished(*engine, kRuns);
}

}  // namespace
}  // namespace flowloom
