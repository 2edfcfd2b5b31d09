// PgConnection: an owned libpq connection to a PostgreSQL database, and the
// database's SqlSession: its statements prepared once each, a batch in one
// round trip, every failure a Status that names the store (never its
// password).
//
// Ownership: PgConnection owns its connection (closed on destruction).
// Thread safety: none; one user at a time (PgStore's pool hands a
// connection to one transaction at a time).
#ifndef FLOWLOOM_ENGINE_STORE_PG_CONNECTION_H_
#define FLOWLOOM_ENGINE_STORE_PG_CONNECTION_H_

#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/base/result.h"
#include "engine/store/sql_session.h"

struct pg_conn;
struct pg_result;

namespace flowloom {

// What a connection to the store at `url` is called in messages:
// "store postgresql://user@host:port/database", without its password.
std::string pg_store_name(const std::string& url);
// Why libpq cannot read `url` ("invalid store URL: ...", its password
// masked), or nullopt when it can.
std::optional<std::string> pg_url_problem(const std::string& url);

class PgConnection final : public SqlSession {
 public:
  // Connects to the database that `url` (libpq's URL or key=value form)
  // names; credentials and TLS as libpq users expect them (the URL,
  // PGPASSWORD, ~/.pgpass, sslmode). `name` is the store's name in
  // messages.
  static Result<std::unique_ptr<PgConnection>> connect(const std::string& url, const std::string& name);

  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;
  ~PgConnection();

  // SqlSession: a batch goes out as one pipeline, one round trip, its
  // statements prepared on this connection the first time each is run (a
  // statement's ?N becoming $N). Within start_transaction(), BEGIN goes
  // out with the first batch, unless that batch commits: alone, it is then
  // its own (implicit) transaction; a committing batch after BEGIN carries
  // its COMMIT.
  Status batch(std::span<const SqlStatement> statements, const RowReader& read, Ending ending) override;
  bool failed_whole() const override { return broken() || conflicted(); }

  // A transaction, opened with what it sends first.
  void start_transaction();
  // True once something of it was sent: it is open, or committed.
  bool began() const { return !begin_pending_; }
  // True once a batch committed it.
  bool committed() const { return committed_; }
  // True once its commit went out, and the server reported no failure of
  // it: lost now, its outcome is not known.
  bool commit_sent() const { return commit_sent_; }
  // Commits the open transaction.
  Status commit();

  // Runs statements without parameters (a schema, ROLLBACK, LISTEN); a
  // pending BEGIN goes with them.
  Status exec(const char* sql);

  // The SQLSTATE of the last failure ("" when it had none: a lost
  // connection).
  const std::string& last_state() const { return last_state_; }
  // True when the last failure was a serialization failure or a deadlock:
  // the transaction may succeed when run again.
  bool conflicted() const { return last_state_ == "40001" || last_state_ == "40P01"; }
  // True once the connection is lost: it cannot be used again.
  bool broken() const;
  // True while no transaction is open on it.
  bool idle() const;
  // The connection's socket, to wait on for notifications.
  int socket() const;
  // Reads what the server sent; false once the connection is lost.
  bool consume_input();
  // The payload of the next notification received, if any.
  std::optional<std::string> next_notification();

  Error error(std::string_view what) const {
    return Error{name_ + ": " + std::string(what), ErrorCode::kStoreFailed};
  }

 private:
  PgConnection(pg_conn* connection, std::string name) : connection_(connection), name_(std::move(name)) {}
  // The failure of `result` (null: the connection's own), remembering its
  // SQLSTATE.
  Error failure(const pg_result* result);
  // The name of `sql`'s statement on this connection, prepared now when it
  // was not yet.
  Result<const std::string*> prepared(std::string_view sql);

  pg_conn* connection_;  // owned
  const std::string name_;
  // SQL text (as given) -> statement name.
  std::unordered_map<std::string, std::string, SqlTextHash, std::equal_to<>> prepared_;
  std::string last_state_;
  bool begin_pending_ = false;  // BEGIN goes out with the next statement
  bool committed_ = false;
  bool commit_sent_ = false;
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_STORE_PG_CONNECTION_H_
