// PgStore: the server store, a PostgreSQL database shared by the engines of
// any number of processes on any machines.
//
// It keeps what SqliteStore keeps, in the same layout, in the database's
// schema `flowloom` (made on first open). Every method is one transaction
// on a connection of a small pool (commit_steps may try its steps together
// first, then each on its own terms). Values taken from channels and the rows
// of a run are locked (SELECT ... FOR UPDATE) for the transaction's length,
// so concurrent engines never take the same value nor change the same run;
// runs are claimed with SKIP LOCKED, so claims never wait for each other.
//
// Every commit that may wake another engine notifies the database channel
// kNotifyChannel (see PgListen): a value published or given back ("c:" and
// the channel's name), a run any engine may claim ("r").
//
// Failures: a transaction that meets a serialization failure or deadlock,
// or loses its connection before its commit was sent, runs again (on a new
// connection, waiting a while for a restarting server, once the server was
// reached). A connection lost
// while its commit was under way fails with the outcome unknown: the store
// holds the transaction whole or not at all.
//
// Thread safety: any thread. pool_mu_ guards the pool only; a connection is
// used by one transaction at a time, outside it.
#ifndef FLOWLOOM_ENGINE_STORE_PG_STORE_H_
#define FLOWLOOM_ENGINE_STORE_PG_STORE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/mutex.h"
#include "engine/base/result.h"
#include "engine/store/pg_connection.h"
#include "engine/store/run_records.h"
#include "engine/store/run_store.h"

namespace flowloom {

class PgStore final : public RunStore {
 public:
  static constexpr int64_t kSchemaVersion = 1;
  static constexpr char kNotifyChannel[] = "flowloom";

  struct Options {
    // The most connections the store opens; a transaction that finds them
    // all in use waits for one up to `pool_wait`.
    int pool_size = 8;
    std::chrono::milliseconds pool_wait{30'000};
    // How long a transaction keeps trying to reach a server that went away.
    std::chrono::milliseconds reconnect_for{10'000};
  };

  // Connects to the database at `url` and makes the schema when it is not
  // there.
  static Result<std::unique_ptr<PgStore>> open(const std::string& url, Options options);
  static Result<std::unique_ptr<PgStore>> open(const std::string& url) { return open(url, Options()); }

  // The store's name in messages (no password), and its URL (for the
  // listening connection; never written anywhere).
  const std::string& name() const { return name_; }
  const std::string& url() const { return url_; }

  Status add_channel(std::string_view name) override;
  Status publish(std::string_view channel, std::string_view value) override;
  Result<uint64_t> queued(std::string_view channel) override;

  Status create_run(const RunStart& start) override;
  Status claim_run(std::string_view id, std::string_view owner, int64_t lease_until_ms, int64_t now_ms) override;
  Result<std::optional<std::string>> claim_next_run(std::string_view owner, int64_t lease_until_ms, int64_t now_ms,
                                                    const std::vector<std::string>& skip) override;
  std::vector<Status> commit_steps(const std::vector<const RunStep*>& steps) override;
  Result<std::optional<std::string>> resume_job(std::string_view id, std::string_view owner, int64_t now_ms,
                                                uint64_t job, const ResumeDecision& decide) override;
  Status release_run(std::string_view id, std::string_view owner) override;
  Status renew_leases(std::string_view owner, const std::vector<std::string>& runs, int64_t lease_until_ms) override;
  Result<StoredRun> load_run(std::string_view id) override;
  Result<std::vector<UnfinishedRun>> unfinished_runs() override;

  // Runs `body` in one transaction, committed when it succeeds and rolled
  // back otherwise; run again from the start (so `body` must begin by
  // forgetting what an earlier try gathered) after a serialization
  // failure, a deadlock, or a connection lost before the commit was sent.
  Status transaction(const std::function<Status(PgConnection&)>& body) LOCKS_EXCLUDED(pool_mu_);

 private:
  PgStore(std::string url, std::string name, Options options)
      : url_(std::move(url)), name_(std::move(name)), options_(options) {}

  // A connection of the pool, for one user; given back on destruction.
  class Lease {
   public:
    Lease(PgStore* store, std::unique_ptr<PgConnection> connection)
        : store_(store), connection_(std::move(connection)) {}
    Lease(Lease&&) = default;
    ~Lease();
    PgConnection& operator*() const { return *connection_; }
    PgConnection* operator->() const { return connection_.get(); }

   private:
    PgStore* store_;
    std::unique_ptr<PgConnection> connection_;  // null once moved from
  };
  Result<Lease> acquire() LOCKS_EXCLUDED(pool_mu_);
  void give_back_connection(std::unique_ptr<PgConnection> connection) LOCKS_EXCLUDED(pool_mu_);
  Status prepare_schema();

  // One step's changes, inside the caller's transaction.
  Status apply_step(PgConnection& db, const RunStep& step);
  // Notifies kNotifyChannel with `notice` when the caller's transaction
  // commits.
  static Status notify(PgConnection& db, const std::string& notice);
  static std::string channel_notice(std::string_view channel);

  const std::string url_;
  const std::string name_;
  const Options options_;
  std::atomic<bool> reached_{false};  // once a connection was made
  Mutex pool_mu_;
  CondVar connection_free_;
  std::vector<std::unique_ptr<PgConnection>> idle_ GUARDED_BY(pool_mu_);
  int open_ GUARDED_BY(pool_mu_) = 0;  // connections in use or idle
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_STORE_PG_STORE_H_
