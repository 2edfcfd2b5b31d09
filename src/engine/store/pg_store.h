// PgStore: the server store, a PostgreSQL database shared by the engines of
// any number of processes on any machines.
//
// It keeps what every SqlRunStore keeps, in the same layout, in the
// database's schema `flowloom` (made on first open; its connections look
// there first, so statements name tables alone). Every method is one
// transaction on a connection of a small pool; a transaction that sends one
// batch is that batch alone, one round trip (commit_steps commits a group
// of steps so). Values taken from channels and the head rows of runs are
// locked (SELECT ... FOR UPDATE) for the transaction's length, so
// concurrent engines never take the same value nor change the same run;
// runs are claimed with SKIP LOCKED, so claims never wait for each other.
// Leases are judged by the server's clock, as of its transaction's start.
//
// Every commit that may wake another engine notifies the database channel
// kNotifyChannel (see PgListen) with a notice of sql_dialect.h.
//
// Owners: the store's owner holds a session-level advisory lock on its key
// on a session of its own, which the server releases when the session
// ends; keep_owner() makes the session again, with the same lock, once it
// was lost.
//
// Failures: a transaction that meets a serialization failure or deadlock,
// or loses its connection before its commit was sent, runs again (on a new
// connection, waiting a while for a restarting server, once the server was
// reached). A connection lost while its commit was under way fails with the
// outcome unknown: the store holds the transaction whole or not at all.
//
// Thread safety: any thread. pool_mu_ guards the pool only; a connection is
// used by one transaction at a time, outside it. session_mu_ guards the
// owner's session.
#ifndef FLOWLOOM_ENGINE_STORE_PG_STORE_H_
#define FLOWLOOM_ENGINE_STORE_PG_STORE_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <cstdint>
#include <vector>

#include "engine/base/mutex.h"
#include "engine/base/result.h"
#include "engine/store/pg_connection.h"
#include "engine/store/sql_run_store.h"

namespace flowloom {

class PgStore final : public SqlRunStore {
 public:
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

  Status transaction(Access access, const std::function<Status(SqlSession&)>& body) override
      LOCKS_EXCLUDED(pool_mu_);

 protected:
  Result<int64_t> lock_owner() override LOCKS_EXCLUDED(session_mu_);
  Result<bool> relock_owner() override LOCKS_EXCLUDED(session_mu_);
  Result<std::vector<int64_t>> free_owner_keys(SqlSession& session, const std::vector<int64_t>& keys) override;

 private:
  PgStore(std::string url, std::string name, Options options);
  // A new session holding the advisory lock on `key`.
  Result<std::unique_ptr<PgConnection>> lock_in_new_session(int64_t key) const;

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
  // A connection; `*unreachable` tells a failure to reach the server from
  // a pool whose connections are all in use.
  Result<Lease> acquire(bool* unreachable) LOCKS_EXCLUDED(pool_mu_);
  void give_back_connection(std::unique_ptr<PgConnection> connection) LOCKS_EXCLUDED(pool_mu_);
  // transaction(), with the connection itself.
  Status in_transaction(const std::function<Status(PgConnection&)>& body) LOCKS_EXCLUDED(pool_mu_);
  Status prepare_schema();

  const std::string url_;
  const std::string name_;
  const Options options_;
  std::atomic<bool> reached_{false};  // once a connection was made
  Mutex pool_mu_;
  CondVar connection_free_;
  std::vector<std::unique_ptr<PgConnection>> idle_ GUARDED_BY(pool_mu_);
  int open_ GUARDED_BY(pool_mu_) = 0;  // connections in use or idle
  Mutex session_mu_;  // never held with pool_mu_
  std::unique_ptr<PgConnection> owner_session_ GUARDED_BY(session_mu_);  // holds the owner's lock
  int64_t owner_key_ GUARDED_BY(session_mu_) = 0;
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_STORE_PG_STORE_H_
