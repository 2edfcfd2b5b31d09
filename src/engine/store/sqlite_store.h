// SqliteStore: the embedded store, one SQLite file in WAL mode, shared by
// every process that opens it.
//
// What it keeps: channels and their queued values, in publication order (a
// publish returns once its value is committed; a take removes its values in
// one transaction, all or nothing), and durable runs (run_records.h): each
// step of a run is one transaction, made only while the run's owner holds
// its lease.
//
// Durability: synchronous=NORMAL in WAL mode by default: a commit survives
// the process crashing; a power loss may lose the last commits, never the
// file. With Options::synchronous_full, a commit is on the disk on return.
// The file records its schema in PRAGMA user_version; a file of a newer
// schema, or one that is not a store, is refused on open.
//
// Thread safety: any thread. mu_ serialises every use of the connection;
// other processes are kept apart by SQLite's own file locks (writes begin
// IMMEDIATE, and wait up to kBusyTimeoutMs for another writer).
#ifndef FLOWLOOM_ENGINE_STORE_SQLITE_STORE_H_
#define FLOWLOOM_ENGINE_STORE_SQLITE_STORE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/mutex.h"
#include "engine/base/result.h"
#include "engine/store/run_records.h"
#include "engine/store/run_store.h"
#include "engine/store/sqlite_database.h"

namespace flowloom {

class SqliteStore final : public RunStore {
 public:
  // The schema this library writes, and the newest it reads.
  static constexpr int64_t kSchemaVersion = 2;
  static constexpr int kBusyTimeoutMs = 5000;

  struct Options {
    // The most pages the file may grow to (0: SQLite's own limit). A store
    // that reaches it fails every write as a full disk would.
    int64_t max_pages = 0;
    // synchronous=FULL: each commit waits until the disk has it.
    bool synchronous_full = false;
  };

  // Opens the store file at `path`, making it (owner-only) with the schema
  // when it does not exist.
  static Result<std::unique_ptr<SqliteStore>> open(const std::string& path, Options options);
  static Result<std::unique_ptr<SqliteStore>> open(const std::string& path) { return open(path, Options()); }

  Status add_channel(std::string_view name) override LOCKS_EXCLUDED(mu_);
  Status publish(std::string_view channel, std::string_view value) override LOCKS_EXCLUDED(mu_);
  // Takes the oldest values of the channel: between `min` and `max` of them
  // (max 0: exactly `min`), or none while fewer than `min` are queued.
  Result<std::vector<std::string>> take(std::string_view channel, uint64_t min, uint64_t max) LOCKS_EXCLUDED(mu_);
  Result<uint64_t> queued(std::string_view channel) override LOCKS_EXCLUDED(mu_);

  // Runs (sqlite_store_runs.cc). Every failure names the run. Steps given
  // together share one transaction, each in a savepoint of its own.
  Status create_run(const RunStart& start) override LOCKS_EXCLUDED(mu_);
  Status claim_run(std::string_view id, std::string_view owner, int64_t lease_until_ms, int64_t now_ms) override
      LOCKS_EXCLUDED(mu_);
  Result<std::optional<std::string>> claim_next_run(std::string_view owner, int64_t lease_until_ms, int64_t now_ms,
                                                    const std::vector<std::string>& skip) override
      LOCKS_EXCLUDED(mu_);
  std::vector<Status> commit_steps(const std::vector<const RunStep*>& steps) override LOCKS_EXCLUDED(mu_);
  Status commit_step(const RunStep& step) { return commit_steps({&step}).front(); }
  Result<std::optional<std::string>> resume_job(std::string_view id, std::string_view owner, int64_t now_ms,
                                                uint64_t job, const ResumeDecision& decide) override
      LOCKS_EXCLUDED(mu_);
  Status release_run(std::string_view id, std::string_view owner) override LOCKS_EXCLUDED(mu_);
  Status renew_leases(std::string_view owner, const std::vector<std::string>& runs, int64_t lease_until_ms) override
      LOCKS_EXCLUDED(mu_);
  Result<StoredRun> load_run(std::string_view id) override LOCKS_EXCLUDED(mu_);
  Result<std::vector<UnfinishedRun>> unfinished_runs() override LOCKS_EXCLUDED(mu_);

 private:
  explicit SqliteStore(std::unique_ptr<SqliteDatabase> database) : database_(std::move(database)) {}
  Status prepare_schema() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Status channel_exists(std::string_view channel) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Who drives a run, until when, and whether it has ended; "no run `<id>`
  // in the store" for an unknown one.
  struct RunLease {
    std::string owner;
    int64_t until_ms = 0;
    bool ended = false;
  };
  Result<RunLease> read_lease(std::string_view id) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Fails unless `owner` holds the lease of the run, which goes on, at
  // `now_ms`.
  Status check_owner(std::string_view id, std::string_view owner, int64_t now_ms) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Status put_job(std::string_view run, const StoredJob& job) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // One step's changes, inside the caller's transaction.
  Status apply_step(const RunStep& step) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Result<std::optional<StoredJob>> read_job(std::string_view run, uint64_t job) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Puts the values the job's wait took back into their channels, each in
  // its place.
  Status give_back(std::string_view run, uint64_t job) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // A row of the run's state: its step count or a field.
  Status put_row(std::string_view run, std::string_view key, std::string_view text) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Status remove_row(std::string_view run, std::string_view key) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Result<std::vector<StoredJob>> read_jobs(std::string_view run) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Runs `body` in one IMMEDIATE transaction, committed when it succeeds
  // and rolled back otherwise.
  Status in_transaction(const std::function<Status()>& body) EXCLUSIVE_LOCKS_REQUIRED(mu_);

  Mutex mu_;
  std::unique_ptr<SqliteDatabase> database_ GUARDED_BY(mu_);
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_STORE_SQLITE_STORE_H_
