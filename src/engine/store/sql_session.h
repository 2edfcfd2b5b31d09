// SqlSession: what the run protocol (sql_run_store.h) asks of a database
// inside one of its transactions: statements by text with positional
// parameters, their rows read back by column, savepoints, and batches that
// go to the database in one round trip where it can take them so.
//
// Statements name their parameters ?1, ?2, ... (each from 1 to the highest
// used, none left out) and their tables without a schema; a statement's
// text is prepared once per session and kept. What else differs between
// databases is in SqlDialect (sql_dialect.h), never here.
//
// Ownership: a statement's text and its text parameters are borrowed, and
// must outlive the batch that runs them. Row values are valid only during
// the reader's call.
// Thread safety: none; a session is used by one transaction at a time.
#ifndef FLOWLOOM_ENGINE_STORE_SQL_SESSION_H_
#define FLOWLOOM_ENGINE_STORE_SQL_SESSION_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"

namespace flowloom {

// One parameter: text (borrowed), a 64-bit integer, or NULL.
class SqlValue {
 public:
  enum class Kind { kNull, kInteger, kText };
  SqlValue(std::nullopt_t) {}  // NOLINT
  SqlValue(int64_t value) : kind_(Kind::kInteger), integer_(value) {}  // NOLINT
  SqlValue(std::string_view value) : kind_(Kind::kText), text_(value) {}  // NOLINT
  SqlValue(const std::string& value) : SqlValue(std::string_view(value)) {}  // NOLINT
  SqlValue(const char* value) : SqlValue(std::string_view(value)) {}  // NOLINT
  SqlValue(std::string&&) = delete;  // would dangle: the text is borrowed

  Kind kind() const { return kind_; }
  int64_t integer() const { return integer_; }
  std::string_view text() const { return text_; }

 private:
  Kind kind_ = Kind::kNull;
  int64_t integer_ = 0;
  std::string_view text_;
};

struct SqlStatement {
  std::string_view sql;
  std::vector<SqlValue> params;
};

// One row of a statement's answer. A NULL reads as "" and 0.
class SqlRow {
 public:
  virtual std::string_view text(int column) const = 0;
  virtual int64_t integer(int column) const = 0;
  virtual bool null(int column) const = 0;

 protected:
  ~SqlRow() = default;
};

// Hashes an SQL text by its length and its last bytes, for a session's
// cache of prepared statements: the protocol's texts are long and differ
// at their ends, and texts that collide cost one comparison more.
struct SqlTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    constexpr std::size_t kTail = 48;
    const std::size_t tail = text.size() < kTail ? text.size() : kTail;
    return std::hash<std::string_view>()(text.substr(text.size() - tail)) ^ text.size();
  }
};

class SqlSession {
 public:
  // Called with each row of each statement's answer, and the statement's
  // index in its batch. Must not throw.
  using RowReader = std::function<void(std::size_t statement, const SqlRow& row)>;
  enum class Ending {
    kGoesOn,   // the transaction goes on after the batch
    kCommits,  // the batch is the transaction's last: it commits with it
  };

  // Runs `statements` in order (PostgreSQL: in one pipeline, one round
  // trip); the first failure ends the batch, and is returned. A failure
  // outside a savepoint ends the transaction too: the body returns it.
  // With kCommits the transaction commits with the batch (in the same
  // round trip); the body sends nothing after it, and what it returns
  // changes nothing committed.
  virtual Status batch(std::span<const SqlStatement> statements, const RowReader& read,
                       Ending ending = Ending::kGoesOn) = 0;
  Status run(const SqlStatement& statement, const RowReader& read = {}, Ending ending = Ending::kGoesOn) {
    return batch(std::span<const SqlStatement>(&statement, 1), read, ending);
  }

  // True when the last failure ended the transaction as a whole, not just
  // one statement: a lost connection, a serialization failure or deadlock,
  // a full disk or I/O error that rolled it back. The body must return it
  // (the store may run the transaction again); nothing else goes on.
  virtual bool failed_whole() const = 0;

  // Runs `body` in a savepoint: what it changed stays when it succeeds and
  // is undone when it fails. Answers the body's status; fails itself only
  // when the transaction cannot go on (see failed_whole()).
  Result<Status> in_savepoint(const std::function<Status()>& body);

 protected:
  ~SqlSession() = default;
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_STORE_SQL_SESSION_H_
