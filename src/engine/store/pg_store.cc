#include "engine/store/pg_store.h"

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "engine/store/store_schema.h"

namespace flowloom {
namespace {

constexpr SqlDialect kDialect{
    // As of the transaction's start: one moment for all its statements.
    "(extract(epoch from transaction_timestamp()) * 1000)::bigint",
    [](int parameter) { return "jsonb_array_elements_text(?" + std::to_string(parameter) + "::jsonb)"; },
    true,
    [](int parameter) { return "jsonb_array_elements(?" + std::to_string(parameter) + "::jsonb)"; },
    " FOR UPDATE",
    " FOR UPDATE SKIP LOCKED",
    "SELECT pg_notify('flowloom', ?1)",
};

// Taken by the transaction that makes the schema, so that engines opening
// a new database together make it once.
constexpr char kSchemaLock[] = "SELECT pg_advisory_xact_lock(4650511102715203)";

// The layout of every store (see stored_rows.h for the keys of a run's
// rows); keys compare byte by byte.
constexpr char kSchema[] =
    "CREATE SCHEMA IF NOT EXISTS flowloom;"
    "CREATE TABLE flowloom.schema_version (version integer NOT NULL);"
    "CREATE TABLE flowloom.channels (name text PRIMARY KEY);"
    "CREATE TABLE flowloom.channel_values ("
    "  seq bigserial PRIMARY KEY,"
    "  channel text NOT NULL,"
    "  value text NOT NULL);"
    "CREATE INDEX channel_values_by_channel ON flowloom.channel_values (channel, seq);"
    "CREATE TABLE flowloom.runs ("
    "  id text PRIMARY KEY,"
    "  request text NOT NULL,"
    "  status text NOT NULL,"
    "  owner text,"
    "  lease_until bigint NOT NULL DEFAULT 0,"
    "  outcome text);"
    "CREATE INDEX runs_to_claim ON flowloom.runs (lease_until) WHERE status = 'running';"
    "CREATE TABLE flowloom.run_rows ("
    "  run text NOT NULL,"
    "  key text COLLATE \"C\" NOT NULL,"
    "  text text NOT NULL,"
    "  node text,"
    "  attempt bigint,"
    "  state integer,"
    "  wait text,"
    "  waiting_on text,"
    "  due bigint,"
    "  taken text,"
    "  took text,"
    "  PRIMARY KEY (run, key));";
// Who drives runs (run_store.h): made with the rest, and added to a store of
// an earlier schema.
constexpr char kOwners[] =
    "CREATE TABLE IF NOT EXISTS flowloom.owners ("
    "  owner text PRIMARY KEY,"
    "  lock_key bigint NOT NULL,"  // of the session-level advisory lock its session holds
    "  host text NOT NULL,"
    "  boot text NOT NULL,"
    "  pid bigint NOT NULL,"
    "  started bigint NOT NULL,"
    "  since bigint NOT NULL)";
// What operators read of runs (schema 5): a run's times, version and
// failure, the cancel asked of its owner, and every run's history.
constexpr char kRunColumns[] =
    "ALTER TABLE flowloom.runs ADD COLUMN version text NOT NULL DEFAULT '',"
    "  ADD COLUMN created bigint NOT NULL DEFAULT 0,"
    "  ADD COLUMN ended bigint,"   // NULL until it ends
    "  ADD COLUMN failure text,"   // a failed or cancelled run's, JSON
    "  ADD COLUMN cancel integer NOT NULL DEFAULT 0;"  // 1: asked of its owner
    "CREATE INDEX runs_by_created ON flowloom.runs (created, id);"
    "CREATE INDEX runs_by_status ON flowloom.runs (status, created, id);"
    "CREATE INDEX runs_ended ON flowloom.runs (ended) WHERE ended IS NOT NULL;"
    "CREATE INDEX runs_to_cancel ON flowloom.runs (owner) WHERE cancel = 1;"
    "CREATE TABLE flowloom.run_history ("
    "  run text NOT NULL,"
    "  seq bigint NOT NULL,"
    "  node text NOT NULL,"
    "  job bigint NOT NULL,"
    "  attempt bigint NOT NULL,"
    "  started bigint NOT NULL,"
    "  ended bigint NOT NULL,"
    "  outcome text NOT NULL,"
    "  fields text NOT NULL,"  // JSON array of names
    "  error_code text NOT NULL,"
    "  error text NOT NULL,"
    "  engine text NOT NULL,"
    "  PRIMARY KEY (run, seq));";
// Schemas 1 to 3 lack the owners, and 1 to 4 what operators read.
constexpr int64_t kOldestUpgradable = 1;

// The owner's session: a connection that exists only to hold its advisory
// lock, and that the server drops within seconds of its machine vanishing
// (server-side keepalives: 5 s idle, then 3 probes 2 s apart).
constexpr char kOwnerSessionSettings[] =
    "SET tcp_keepalives_idle = 5; SET tcp_keepalives_interval = 2; SET tcp_keepalives_count = 3;"
    " SET tcp_user_timeout = 11000";
// Advisory locks with one bigint key, held by sessions of this database
// now, as their keys.
constexpr char kHeldAdvisoryKeys[] =
    "SELECT (classid::bigint << 32) | objid::bigint FROM pg_locks WHERE locktype = 'advisory' AND objsubid = 1"
    " AND granted AND database = (SELECT oid FROM pg_database WHERE datname = current_database())";

}  // namespace

PgStore::PgStore(std::string url, std::string name, Options options)
    : SqlRunStore(kDialect), url_(std::move(url)), name_(std::move(name)), options_(options) {}

Result<std::unique_ptr<PgStore>> PgStore::open(const std::string& url, Options options) {
  if (std::optional<std::string> problem = pg_url_problem(url)) {
    return Error{std::move(*problem), ErrorCode::kInvalidRequest};
  }
  options.pool_size = std::max(options.pool_size, 1);
  std::unique_ptr<PgStore> store(new PgStore(url, pg_store_name(url), options));
  if (Status s = store->prepare_schema(); !s) return std::move(s).take_error();
  return store;
}

Status PgStore::prepare_schema() {
  return in_transaction([this](PgConnection& db) -> Status {
    if (Status s = db.exec(kSchemaLock); !s) return s;
    int64_t found = 0;
    const auto read = [&found](std::size_t, const SqlRow& row) { found = row.integer(0); };
    if (Status s = db.run({"SELECT CAST(to_regclass('flowloom.schema_version') IS NOT NULL AS integer)", {}}, read);
        !s) {
      return s;
    }
    if (found != 0) {
      if (Status s = db.run({"SELECT max(version) FROM flowloom.schema_version", {}}, read); !s) return s;
    }
    Result<SchemaStep> step = schema_step(found, kOldestUpgradable);
    if (!step) return Error{name_ + ": " + step.error(), step.code()};
    if (*step == SchemaStep::kUse) return Status::success();
    if (*step == SchemaStep::kMake) {
      if (Status s = db.exec(kSchema); !s) return s;
    }
    if (Status s = db.exec(kOwners); !s) return s;
    if (found < 5) {
      if (Status s = db.exec(kRunColumns); !s) return s;
    }
    return db.exec(("DELETE FROM flowloom.schema_version; INSERT INTO flowloom.schema_version (version) VALUES (" +
                    std::to_string(kSchemaVersion) + ")")
                       .c_str());
  });
}

Result<std::unique_ptr<PgConnection>> PgStore::lock_in_new_session(int64_t key) const {
  Result<std::unique_ptr<PgConnection>> session = PgConnection::connect(url_, name_);
  if (!session) return session;
  if (Status s = (*session)->exec(kOwnerSessionSettings); !s) return std::move(s).take_error();
  bool locked = false;
  Status s = (*session)->run({"SELECT pg_try_advisory_lock(?1)", {key}},
                             [&locked](std::size_t, const SqlRow& row) { locked = row.text(0) == "t"; });
  if (!s) return std::move(s).take_error();
  if (!locked) return Error{name_ + ": the owner key " + std::to_string(key) + " is locked by another session",
                            ErrorCode::kStoreFailed};
  return session;
}

Result<int64_t> PgStore::lock_owner() {
  std::mt19937_64 random(std::random_device{}());
  Error last{name_ + ": no free owner key"};
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int64_t key = static_cast<int64_t>(random() >> 2);  // positive
    Result<std::unique_ptr<PgConnection>> session = lock_in_new_session(key);
    if (session) {
      MutexLock lock(&session_mu_);
      owner_session_ = std::move(*session);
      owner_key_ = key;
      return key;
    }
    last = std::move(session).take_error();
  }
  return last;
}

Result<bool> PgStore::relock_owner() {
  MutexLock lock(&session_mu_);
  if (!owner_session_ || owner_session_->consume_input()) return false;
  owner_session_.reset();
  Result<std::unique_ptr<PgConnection>> session = lock_in_new_session(owner_key_);
  if (!session) return std::move(session).take_error();
  owner_session_ = std::move(*session);
  return true;
}

Result<std::vector<int64_t>> PgStore::free_owner_keys(SqlSession& session, const std::vector<int64_t>& keys) {
  std::set<int64_t> held;
  Status read = session.run({kHeldAdvisoryKeys, {}}, [&held](std::size_t, const SqlRow& row) {
    held.insert(row.integer(0));
  });
  if (!read) return std::move(read).take_error();
  std::vector<int64_t> free;
  for (int64_t key : keys) {
    if (!held.contains(key)) free.push_back(key);
  }
  return free;
}

PgStore::Lease::~Lease() {
  if (connection_) store_->give_back_connection(std::move(connection_));
}

Result<PgStore::Lease> PgStore::acquire(bool* unreachable) {
  *unreachable = false;
  {
    MutexLock lock(&pool_mu_);
    const auto until = std::chrono::steady_clock::now() + options_.pool_wait;
    while (idle_.empty() && open_ >= options_.pool_size) {
      if (!connection_free_.wait_until(&pool_mu_, until) && idle_.empty() && open_ >= options_.pool_size) {
        return Error{name_ + ": all " + std::to_string(options_.pool_size) +
                     " connections of its pool are in use (waited " +
                     std::to_string(options_.pool_wait.count()) + " ms for one)",
                     ErrorCode::kStoreFailed};
      }
    }
    while (!idle_.empty()) {
      std::unique_ptr<PgConnection> connection = std::move(idle_.back());
      idle_.pop_back();
      // One the server closed while it sat idle (a restart, a terminated
      // backend) shows it without a round trip: it is replaced.
      if (connection->consume_input()) return Lease(this, std::move(connection));
      --open_;
    }
    ++open_;  // a place for the connection made below, outside the lock
  }
  Result<std::unique_ptr<PgConnection>> connection = PgConnection::connect(url_, name_);
  // Its statements name the store's tables alone.
  if (connection) {
    if (Status s = (*connection)->exec("SET search_path TO flowloom"); !s) connection = std::move(s).take_error();
  }
  if (!connection) {
    MutexLock lock(&pool_mu_);
    --open_;
    connection_free_.notify_one();
    *unreachable = true;
    return std::move(connection).take_error();
  }
  reached_.store(true, std::memory_order_relaxed);
  return Lease(this, std::move(*connection));
}

void PgStore::give_back_connection(std::unique_ptr<PgConnection> connection) {
  // One left broken or inside a transaction (an exception went through it)
  // is closed; a new one is made when needed.
  const bool usable = !connection->broken() && connection->idle();
  if (!usable) connection.reset();
  MutexLock lock(&pool_mu_);
  if (usable) {
    idle_.push_back(std::move(connection));
  } else {
    --open_;
  }
  connection_free_.notify_one();
}

Status PgStore::transaction(Access, const std::function<Status(SqlSession&)>& body) {
  return in_transaction([&body](PgConnection& db) { return body(db); });
}

Status PgStore::in_transaction(const std::function<Status(PgConnection&)>& body) {
  const auto give_up_at = std::chrono::steady_clock::now() + options_.reconnect_for;
  std::chrono::milliseconds pause{20};
  for (;;) {
    bool unreachable = false;
    Result<Lease> lease = acquire(&unreachable);
    Status outcome = Status::success();
    bool again = false;
    if (!lease) {
      outcome = std::move(lease).take_error();
      // A server that was reached before and is restarting or out of reach:
      // try again for a while (one never reached, or refusing these
      // credentials, fails at once). A pool whose connections are all in
      // use has waited already.
      again = unreachable && reached_.load(std::memory_order_relaxed);
    } else {
      PgConnection& db = **lease;
      db.start_transaction();
      try {
        outcome = body(db);
      } catch (...) {
        if (!db.idle()) (void)db.exec("ROLLBACK");
        throw;
      }
      // Nothing sent, nothing to commit.
      if (outcome && db.began() && !db.committed()) outcome = db.commit();
      if (outcome || db.committed()) return outcome;
      const bool lost = db.broken();
      const bool conflicted = db.conflicted();
      if (!lost && !db.idle()) (void)db.exec("ROLLBACK");
      if (lost && db.commit_sent()) {
        return Error{outcome.error() + " (while committing: the store holds the transaction whole or not at all)",
                     ErrorCode::kStoreFailed};
      }
      again = lost || conflicted;
    }
    if (!again || std::chrono::steady_clock::now() + pause > give_up_at) return outcome;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(500));
  }
}

}  // namespace flowloom
