// PgConnection: an owned libpq connection to a PostgreSQL database, with
// its statements prepared once each and every failure a Status that names
// the store (never its password).
//
// Ownership: PgConnection owns its connection (closed on destruction);
// PgRows owns one result.
// Thread safety: none; one user at a time (PgPool hands a connection to one
// transaction at a time).
#ifndef FLOWLOOM_ENGINE_STORE_PG_CONNECTION_H_
#define FLOWLOOM_ENGINE_STORE_PG_CONNECTION_H_

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/base/result.h"

struct pg_conn;
struct pg_result;

namespace flowloom {

// One statement parameter, sent as text; nullopt is SQL NULL.
struct PgParam {
  PgParam(std::string_view value) : text(std::string(value)) {}
  PgParam(const std::string& value) : text(value) {}
  PgParam(const char* value) : text(std::string(value)) {}
  PgParam(int64_t value) : text(std::to_string(value)) {}
  PgParam(uint64_t value) : text(std::to_string(value)) {}
  PgParam(std::nullopt_t) {}
  std::optional<std::string> text;
};

// One statement with its parameters, to run later (in a pipeline).
struct PgStatement {
  std::string sql;
  std::vector<PgParam> params;
};

// The rows of one statement's answer.
class PgRows {
 public:
  explicit PgRows(pg_result* result) : result_(result) {}
  int size() const;
  std::string text(int row, int column) const;
  int64_t integer(int row, int column) const;
  bool null(int row, int column) const;
  // How many rows an INSERT, UPDATE or DELETE changed.
  uint64_t changed() const;

 private:
  struct Clear {
    void operator()(pg_result* result) const;
  };
  std::unique_ptr<pg_result, Clear> result_;
};

// What a connection to the store at `url` is called in messages:
// "store postgresql://user@host:port/database", without its password.
std::string pg_store_name(const std::string& url);
// Why libpq cannot read `url` ("invalid store URL: ...", its password
// masked), or nullopt when it can.
std::optional<std::string> pg_url_problem(const std::string& url);

class PgConnection {
 public:
  // Connects to the database that `url` (libpq's URL or key=value form)
  // names; credentials and TLS as libpq users expect them (the URL,
  // PGPASSWORD, ~/.pgpass, sslmode). `name` is the store's name in
  // messages.
  static Result<std::unique_ptr<PgConnection>> connect(const std::string& url, const std::string& name);

  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;
  ~PgConnection();

  // Runs one statement with its parameters ($1, $2, ...), prepared on
  // this connection the first time its text is run.
  Result<PgRows> query(std::string_view sql, std::initializer_list<PgParam> params = {});
  // Runs statements without parameters (BEGIN, COMMIT, a schema).
  Status exec(const char* sql);
  // Sends every statement at once and then reads their answers: one round
  // trip to the server for all of them. After a failing statement the
  // server skips the rest; the failure is returned, with `*failed_at` its
  // statement's index, or kNotSent when it came before anything was sent.
  // A transaction the statements opened and left failed stays open: the
  // caller rolls it back.
  static constexpr std::size_t kNotSent = static_cast<std::size_t>(-1);
  // With `rows`, it receives each statement's answer.
  Status pipeline(const std::vector<PgStatement>& statements, std::size_t* failed_at,
                  std::vector<PgRows>* rows = nullptr);
  // Opens a transaction with the next statement sent (one round trip
  // fewer than running BEGIN alone).
  void begin_with_next() { begin_pending_ = true; }
  // True once a statement went out since begin_with_next(): a transaction
  // is open.
  bool began() const { return !begin_pending_; }
  void cancel_begin() { begin_pending_ = false; }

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

  Error error(std::string_view what) const { return Error{name_ + ": " + std::string(what), ErrorCode::kStoreFailed}; }

 private:
  PgConnection(pg_conn* connection, std::string name) : connection_(connection), name_(std::move(name)) {}
  // The failure of `result` (null: the connection's own), remembering its
  // SQLSTATE.
  Error failure(const pg_result* result);
  // The name of `sql`'s statement on this connection, prepared now when it
  // was not yet.
  Result<const std::string*> prepared(const std::string& sql);

  pg_conn* connection_;  // owned
  const std::string name_;
  std::unordered_map<std::string, std::string> prepared_;  // SQL text -> statement name
  std::string last_state_;
  bool begin_pending_ = false;  // BEGIN goes out with the next statement
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_STORE_PG_CONNECTION_H_
