// SqliteStore: the embedded store, one SQLite file in WAL mode, shared by
// every process that opens it.
//
// What it keeps: channels and their queued values, in publication order (a
// publish returns once its value is committed; a take removes its values in
// one transaction, all or nothing), and durable runs (run_records.h): each
// step of a run is one transaction, made only while the run's owner holds
// its lease.
//
// Durability: synchronous=NORMAL in WAL mode. A commit survives the process
// crashing; a power loss may lose the last commits, never the file.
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
#include "engine/store/sqlite_database.h"

namespace flowloom {

class SqliteStore {
 public:
  // The schema this library writes, and the newest it reads.
  static constexpr int64_t kSchemaVersion = 1;
  static constexpr int kBusyTimeoutMs = 5000;

  struct Options {
    // The most pages the file may grow to (0: SQLite's own limit). A store
    // that reaches it fails every write as a full disk would.
    int64_t max_pages = 0;
  };

  // Opens the store file at `path`, making it (owner-only) with the schema
  // when it does not exist.
  static Result<std::unique_ptr<SqliteStore>> open(const std::string& path, Options options);
  static Result<std::unique_ptr<SqliteStore>> open(const std::string& path) { return open(path, Options()); }

  // Creates the channel; an existing channel keeps its values.
  Status add_channel(std::string_view name) LOCKS_EXCLUDED(mu_);
  // Appends `value` (a JSON text) to the channel, committed on return.
  // "Unknown channel `<name>`" for a channel never added.
  Status publish(std::string_view channel, std::string_view value) LOCKS_EXCLUDED(mu_);
  // Takes the oldest values of the channel: between `min` and `max` of them
  // (max 0: exactly `min`), or none while fewer than `min` are queued.
  Result<std::vector<std::string>> take(std::string_view channel, uint64_t min, uint64_t max) LOCKS_EXCLUDED(mu_);
  // How many values the channel holds.
  Result<uint64_t> queued(std::string_view channel) LOCKS_EXCLUDED(mu_);

  // Runs (sqlite_store_runs.cc). Every failure names the run.
  // Records a new run, owned by its starter. "a run with id `<id>` exists
  // already" when the id is taken.
  Status create_run(const RunStart& start) LOCKS_EXCLUDED(mu_);
  // Makes `owner` the run's owner until `lease_until_ms`: the run's owner
  // renewing its lease, or a new owner once the lease has expired at
  // `now_ms`. Refused while another owner's lease holds, and for an ended
  // or unknown run.
  Status claim_run(std::string_view id, std::string_view owner, int64_t lease_until_ms, int64_t now_ms)
      LOCKS_EXCLUDED(mu_);
  // Commits one step, refused unless `step.owner` still holds the lease.
  Status commit_step(const RunStep& step) LOCKS_EXCLUDED(mu_);
  // Ends the run with its outcome (JSON text): no job is left.
  Status finish_run(std::string_view id, std::string_view owner, bool ok, std::string_view outcome)
      LOCKS_EXCLUDED(mu_);
  Result<StoredRun> load_run(std::string_view id) LOCKS_EXCLUDED(mu_);
  // The runs that have not ended, by id.
  Result<std::vector<UnfinishedRun>> unfinished_runs() LOCKS_EXCLUDED(mu_);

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
  Status put_field(std::string_view run, const StoredFieldUpdate& field) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // "running" while a job is pending or due to retry, "waiting" otherwise.
  Status update_status(std::string_view run) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Runs `body` in one IMMEDIATE transaction, committed when it succeeds
  // and rolled back otherwise.
  Status in_transaction(const std::function<Status()>& body) EXCLUSIVE_LOCKS_REQUIRED(mu_);

  Mutex mu_;
  std::unique_ptr<SqliteDatabase> database_ GUARDED_BY(mu_);
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_STORE_SQLITE_STORE_H_
