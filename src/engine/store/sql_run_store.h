// SqlRunStore: the store's protocol, written once for every SQL database:
// channels, and runs (create, claim, steps, waits, release, leases, reads),
// over SqlSession and the statements of RunStatements. A database's store
// derives from it and supplies only its transactions and its dialect.
//
// Leases: a run's owner holds it until its lease runs out, by the
// database's clock (SqlDialect::now_ms), never the engine's: engines whose
// clocks disagree judge every lease alike. A lease is given as a length.
// Owners (run_store.h) are rows of `owners`, each with the key of the lock
// that shows it alive; the derived store takes and checks the locks. A
// claim first frees the runs of registered owners whose locks no one holds
// (sql_run_owners.cc): a resume's claim always, claims of free runs at most
// every kOwnerLookMs (they come often, and the look costs the database).
//
// Every failure about a run or a channel is one of store_errors.h, which
// holds the lease's rules too. The steps are in sql_run_steps.cc.
// Thread safety: any thread; each method is one transaction, whose safety
// is the derived store's (transaction()).
#ifndef FLOWLOOM_ENGINE_STORE_SQL_RUN_STORE_H_
#define FLOWLOOM_ENGINE_STORE_SQL_RUN_STORE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/mutex.h"
#include "engine/base/result.h"
#include "engine/store/run_records.h"
#include "engine/store/run_statements.h"
#include "engine/store/run_store.h"
#include "engine/store/sql_dialect.h"
#include "engine/store/sql_session.h"
#include "engine/store/stored_rows.h"

namespace flowloom {

class SqlRunStore : public RunStore {
 public:
  Status add_channel(std::string_view name) override;
  Status publish(std::string_view channel, std::string_view value) override;
  Result<uint64_t> queued(std::string_view channel) override;
  // Takes the oldest values of the channel: between `min` and `max` of them
  // (max 0: exactly `min`), or none while fewer than `min` are queued.
  Result<std::vector<std::string>> take(std::string_view channel, uint64_t min, uint64_t max);

  Status hold_owner(OwnerIdentity& who) override LOCKS_EXCLUDED(owner_mu_);
  Result<bool> keep_owner() override LOCKS_EXCLUDED(owner_mu_);
  Status release_owner(std::string_view owner) override;

  Status create_run(const RunStart& start) override;
  Status claim_run(std::string_view id, std::string_view owner, int64_t lease_ms) override;
  using RunStore::claim_next_runs;
  Result<std::vector<std::string>> claim_next_runs(std::string_view owner, int64_t lease_ms,
                                                   const std::vector<std::string>& skip, std::size_t limit,
                                                   const std::vector<std::string>& versions) override;
  // All steps in one transaction (and one round trip where the database
  // pipelines); a step whose lease passed writes nothing there. When a step
  // fails otherwise (or, pipelined, gives values back), they are committed
  // again each in a savepoint of its own.
  std::vector<Status> commit_steps(const std::vector<const RunStep*>& steps) override;
  Status commit_step(const RunStep& step) { return commit_steps({&step}).front(); }
  Result<std::optional<std::string>> resume_job(std::string_view id, std::string_view owner, uint64_t job,
                                                const ResumeDecision& decide) override;
  Status release_run(std::string_view id, std::string_view owner) override;
  Result<std::vector<std::string>> renew_leases(std::string_view owner, const std::vector<std::string>& runs,
                                                int64_t lease_ms) override;
  Result<StoredRun> load_run(std::string_view id) override;
  // By id, in byte order.
  Result<std::vector<UnfinishedRun>> unfinished_runs() override;
  // In sql_run_operators.cc.
  Result<std::vector<StoredRun>> list_runs(const RunQuery& query) override;
  Result<std::vector<HistoryEntry>> run_history(std::string_view id) override;
  Result<CancelOutcome> cancel_run(std::string_view id, std::string_view engine) override;
  Result<std::vector<std::string>> cancels_asked(std::string_view owner) override;
  Status retry_run(std::string_view id, std::string_view engine) override;
  Result<std::vector<ChannelSummary>> list_channels() override;
  Result<std::size_t> purge_runs(const std::vector<std::string>& statuses, int64_t ended_before_ms,
                                 std::size_t most) override;
  Status remove_channel(std::string_view name) override;
  Result<bool> signal_run(std::string_view id, std::string_view name, std::string_view value,
                          const std::optional<std::string>& key) override;

  // Runs `body` in one transaction: committed when it succeeds (unless a
  // batch committed it already) and rolled back otherwise. A database may
  // run it again from the start, so `body` begins by forgetting what an
  // earlier try gathered. kWrite transactions may change the database.
  enum class Access { kRead, kWrite };
  virtual Status transaction(Access access, const std::function<Status(SqlSession&)>& body) = 0;

 protected:
  explicit SqlRunStore(const SqlDialect& dialect)
      : dialect_(dialect), sql_(dialect), rows_in_json_(dialect.rows_of != nullptr) {}

  // The lock that shows this store's owner alive, taken until the store
  // closes: its key.
  virtual Result<int64_t> lock_owner() = 0;
  // Takes the owner's lock again when it was lost (a server session that
  // ended): true then.
  virtual Result<bool> relock_owner() = 0;
  // Of `keys`, those whose locks no one holds now, inside the caller's
  // transaction. When in doubt, a key is held: a live owner is never
  // robbed.
  virtual Result<std::vector<int64_t>> free_owner_keys(SqlSession& session, const std::vector<int64_t>& keys) = 0;

 private:
  // A step's rows to add or replace (the step count's among them), and
  // those that go (the keys); each row once, the last write of it counting.
  struct StepWrites {
    RowsToWrite rows;
    RowsToWrite removed;
    RowsToWrite history;
  };
  static StepWrites writes_of(const RunStep& step);
  // The step's writes (pipelined: with its lease check, one statement),
  // borrowing from `step` and `writes`.
  void append_writes(const RunStep& step, StepWrites& writes, std::vector<SqlStatement>& batch) const;
  // The steps inside the caller's transaction, their verdicts in `results`:
  // in one committing batch, a statement a step; or one by one, each step's
  // lease checked before its writes.
  Status write_pipelined(SqlSession& session, const std::vector<const RunStep*>& steps,
                         std::vector<StepWrites>& writes, std::vector<Status>& results) const;
  Status write_one_by_one(SqlSession& session, const std::vector<const RunStep*>& steps,
                          std::vector<StepWrites>& writes, std::vector<Status>& results) const;
  // One step inside the caller's transaction: its lease checked, the values
  // its end leaves undelivered given back, its writes. Fails when a
  // statement failed (the step may be half written); answers the step's
  // verdict otherwise (refused: nothing written).
  Result<Status> apply_step(SqlSession& session, const RunStep& step, StepWrites& writes) const;
  Status give_back(SqlSession& session, const RunStep& step) const;
  // The rows of the jobs `ids` of run `id`, inside the caller's transaction.
  Result<std::vector<StoredJob>> read_jobs(SqlSession& session, std::string_view id,
                                           const std::vector<uint64_t>& ids) const;
  // Appends to `batch` the statements that give the values `jobs` took back
  // to their channels, with their notices, kept in `rows`.
  Status append_give_back(std::string_view id, const std::vector<StoredJob>& jobs, RowsToWrite& rows,
                          std::vector<SqlStatement>& batch) const;
  // Registers (or registers again) the owner `who`, whose lock is held.
  Status register_owner(const OwnerIdentity& who);
  // Whether a claim of free runs looks for dead owners' runs now: once
  // every kOwnerLookMs per store.
  static constexpr int64_t kOwnerLookMs = 250;
  bool looks_for_dead_owners_now();
  // Inside the caller's transaction: makes the runs of every registered
  // owner but `self` whose lock no one holds claimable, and forgets them.
  Status free_runs_of_dead_owners(SqlSession& session, std::string_view self);
  // The head columns of `head` into `run`.
  static void read_head(const SqlRow& row, StoredRun& run);
  // Appends the statement adding `entry` (its seq following the run's
  // last) to the history of run `id`, borrowing from all three.
  void append_history(std::string_view id, const HistoryEntry& entry, RowsToWrite& kept,
                      std::vector<SqlStatement>& batch) const;
  // Appends the notice's statement, when the dialect has notices.
  void notify(std::string_view notice, std::vector<SqlStatement>& batch) const;

  const SqlDialect dialect_;
  const RunStatements sql_;
  const bool rows_in_json_;
  Mutex owner_mu_;
  std::optional<OwnerIdentity> owner_ GUARDED_BY(owner_mu_);  // once hold_owner() succeeded
  std::atomic<int64_t> next_owner_look_ms_{0};  // steady clock
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_STORE_SQL_RUN_STORE_H_
