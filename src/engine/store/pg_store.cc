#include "engine/store/pg_store.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace flowloom {
namespace {

// Taken by the transaction that makes the schema, so that engines opening
// a new database together make it once.
constexpr char kSchemaLock[] = "SELECT pg_advisory_xact_lock(4650511102715203)";

// The same layout as the SQLite store's (see stored_rows.h for the keys of
// a run's rows); keys compare byte by byte.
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

}  // namespace

std::string PgStore::channel_notice(std::string_view channel) {
  // A notification carries at most 8000 bytes: a longer name tells every
  // waiting run to look.
  return channel.size() < 4000 ? "c:" + std::string(channel) : std::string("c");
}

Status PgStore::notify(PgConnection& db, const std::string& notice) {
  Result<PgRows> told = db.query("SELECT pg_notify($1, $2)", {kNotifyChannel, notice});
  return told ? Status::success() : Status(std::move(told).take_error());
}

namespace {


}  // namespace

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
  return transaction([this](PgConnection& db) -> Status {
    if (Status s = db.exec(kSchemaLock); !s) return s;
    Result<PgRows> made = db.query("SELECT to_regclass('flowloom.schema_version') IS NOT NULL");
    if (!made) return std::move(made).take_error();
    if (made->text(0, 0) != "t") {
      if (Status s = db.exec(kSchema); !s) return s;
      Result<PgRows> version =
          db.query("INSERT INTO flowloom.schema_version (version) VALUES ($1)", {kSchemaVersion});
      return version ? Status::success() : Status(std::move(version).take_error());
    }
    Result<PgRows> version = db.query("SELECT max(version) FROM flowloom.schema_version");
    if (!version) return std::move(version).take_error();
    const int64_t found = version->integer(0, 0);
    if (found > kSchemaVersion) {
      return Error{name_ + ": written by a newer version of this library (schema " + std::to_string(found) +
                   "; this one reads up to " + std::to_string(kSchemaVersion) + ")"};
    }
    return Status::success();
  });
}

PgStore::Lease::~Lease() {
  if (connection_) store_->give_back_connection(std::move(connection_));
}

Result<PgStore::Lease> PgStore::acquire() {
  {
    MutexLock lock(&pool_mu_);
    const auto until = std::chrono::steady_clock::now() + options_.pool_wait;
    while (idle_.empty() && open_ >= options_.pool_size) {
      if (!connection_free_.wait_until(&pool_mu_, until) && idle_.empty() && open_ >= options_.pool_size) {
        return Error{name_ + ": all " + std::to_string(options_.pool_size) +
                     " connections of its pool are in use (waited " +
                     std::to_string(options_.pool_wait.count()) + " ms for one)"};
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
  if (!connection) {
    MutexLock lock(&pool_mu_);
    --open_;
    connection_free_.notify_one();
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

Status PgStore::transaction(const std::function<Status(PgConnection&)>& body) {
  const auto give_up_at = std::chrono::steady_clock::now() + options_.reconnect_for;
  std::chrono::milliseconds pause{20};
  for (;;) {
    Result<Lease> lease = acquire();
    Status outcome = Status::success();
    bool lost = false;
    bool again = false;
    if (!lease) {
      outcome = std::move(lease).take_error();
      // A server that was reached before and is restarting or out of reach:
      // try again for a while (one never reached, or refusing these
      // credentials, fails at once). A pool whose connections are all in
      // use has waited already.
      lost = reached_.load(std::memory_order_relaxed) &&
             outcome.error().find(": cannot connect: ") != std::string::npos;
      again = lost;
    } else {
      PgConnection& db = **lease;
      bool commit_sent = false;
      db.begin_with_next();
      try {
        outcome = body(db);
      } catch (...) {
        (void)db.exec("ROLLBACK");
        throw;
      }
      if (outcome && !db.began()) {  // nothing was sent: nothing to commit
        db.cancel_begin();
        return outcome;
      }
      if (outcome) {
        commit_sent = true;
        outcome = db.exec("COMMIT");
      }
      if (outcome) return outcome;
      const bool conflicted = db.conflicted();
      lost = db.broken();
      if (!lost) (void)db.exec("ROLLBACK");
      if (lost && commit_sent) {
        return Error{outcome.error() + " (while committing: the store holds the transaction whole or not at all)"};
      }
      again = lost || conflicted;
    }
    if (!again || std::chrono::steady_clock::now() + pause > give_up_at) return outcome;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(500));
  }
}

Status PgStore::add_channel(std::string_view name) {
  return transaction([&](PgConnection& db) -> Status {
    Result<PgRows> added =
        db.query("INSERT INTO flowloom.channels (name) VALUES ($1) ON CONFLICT DO NOTHING", {name});
    return added ? Status::success() : Status(std::move(added).take_error());
  });
}

Status PgStore::publish(std::string_view channel, std::string_view value) {
  return transaction([&](PgConnection& db) -> Status {
    Result<PgRows> added = db.query(
        "INSERT INTO flowloom.channel_values (channel, value)"
        " SELECT name, $2 FROM flowloom.channels WHERE name = $1",
        {channel, value});
    if (!added) return std::move(added).take_error();
    if (added->changed() == 0) return Error{"Unknown channel `" + std::string(channel) + "`"};
    return notify(db, channel_notice(channel));
  });
}

Result<uint64_t> PgStore::queued(std::string_view channel) {
  uint64_t count = 0;
  Status read = transaction([&](PgConnection& db) -> Status {
    Result<PgRows> rows = db.query(
        "SELECT (SELECT count(*) FROM flowloom.channel_values WHERE channel = $1)"
        " FROM flowloom.channels WHERE name = $1",
        {channel});
    if (!rows) return std::move(rows).take_error();
    if (rows->size() == 0) return Error{"Unknown channel `" + std::string(channel) + "`"};
    count = static_cast<uint64_t>(rows->integer(0, 0));
    return Status::success();
  });
  if (!read) return std::move(read).take_error();
  return count;
}

}  // namespace flowloom
