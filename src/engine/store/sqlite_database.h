// SqliteDatabase and SqliteStatement: an owned connection to one SQLite file
// and its prepared statements, with every failure a Status that names the
// store's file. SqliteDatabase is the file's SqlSession: a batch runs its
// statements one after the other, and the database's moment
// (kNowFunction) is the local clock's when the transaction began.
//
// Ownership: SqliteDatabase owns its connection (closed on destruction, after
// its statements); a SqliteStatement owns its statement and borrows the
// connection, which must outlive it.
// Thread safety: none; the owner serialises every use (SqliteStore holds a
// mutex around each transaction).
#ifndef FLOWLOOM_ENGINE_STORE_SQLITE_DATABASE_H_
#define FLOWLOOM_ENGINE_STORE_SQLITE_DATABASE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/base/result.h"
#include "engine/store/sql_session.h"

struct sqlite3;
struct sqlite3_context;
struct sqlite3_stmt;
struct sqlite3_value;

namespace flowloom {

class SqliteDatabase;

class SqliteStatement {
 public:
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&&) = delete;
  SqliteStatement(const SqliteStatement&) = delete;
  ~SqliteStatement();

  // Steps once: true while a row is there, false when done, an error when
  // the statement fails. reset() makes it ready to run again.
  Result<bool> step();
  void reset();

 private:
  friend class SqliteDatabase;
  SqliteStatement(SqliteDatabase* database, sqlite3_stmt* statement) : database_(database), statement_(statement) {}

  SqliteDatabase* database_;  // borrowed
  sqlite3_stmt* statement_;   // owned; null once moved from
};

// A database whose file is removed or replaced while it is open would go
// on answering from the file it has open, and every commit after that
// would be lost when the path is opened again. After each commit the
// connection checks that its file is still the one at the path (one
// stat() call), and so does the store before each transaction and each
// read a host asks for; once it is not, that commit and every later use
// fail with kFileGoneMessage, naming the store. (Its write-ahead log is not checked:
// SQLite itself empties or removes the log when another connection closes,
// at any moment, so a log changed by another program looks the same.)
inline constexpr char kFileGoneMessage[] = "the database file was removed or replaced while open";

// The SQL function that answers the moment of the connection's
// transaction, in milliseconds since the Unix epoch.
inline constexpr char kNowFunction[] = "flowloom_now_ms()";

class SqliteDatabase final : public SqlSession {
 public:
  // Opens (creating it readable and writable by its owner only, when it does
  // not exist) the file at `path`, described as `store <path>` in errors.
  static Result<std::unique_ptr<SqliteDatabase>> open(const std::string& path);

  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;
  ~SqliteDatabase();

  // Runs statements without parameters or rows.
  Status exec(const char* sql);
  // SqlSession. A statement's parameter count must be the given one.
  Status batch(std::span<const SqlStatement> statements, const RowReader& read, Ending ending) override;
  bool failed_whole() const override;
  // Begins a transaction (IMMEDIATE: holding the file's write lock from
  // the start) at the local clock's present moment.
  Status begin(bool immediate);
  // True once a batch of the transaction begun last committed it.
  bool committed() const { return committed_; }

  // Fails with kFileGoneMessage once the file at the path is not the one
  // open here (one stat() call); later uses fail the same way.
  Status check_in_place();
  // True while a transaction is open (SQLite ends one by itself on some
  // errors: a full disk, an I/O error).
  bool in_transaction() const;

  // "store <path>: <what>"; with the connection's last error when `what`
  // is empty.
  Error error(std::string_view what = {}) const;
  // The connection's last error, as SQLite words it.
  std::string last_message() const;

 private:
  friend class SqliteStatement;
  SqliteDatabase(sqlite3* connection, std::string path) : connection_(connection), path_(std::move(path)) {}
  // A statement for `sql`: one kept from an earlier use of the same text
  // when there is one, prepared otherwise. A statement is kept, reset, once
  // it is destroyed.
  Result<SqliteStatement> prepare(std::string_view sql);
  void keep(sqlite3_stmt* statement);
  // After a commit: whether the file is still the one at the path
  // (otherwise gone_ says why).
  bool still_in_place();
  static int after_commit(void* database, sqlite3* connection, const char* name, int frames);
  static void answer_now(sqlite3_context* context, int count, sqlite3_value** values);

  sqlite3* connection_;  // owned
  const std::string path_;
  const char* gone_ = nullptr;  // why the file is not to be used any more; null while it is
  int64_t now_ms_ = 0;          // kNowFunction's answer: when the transaction began
  bool committed_ = false;
  // Statements not in use, by their SQL text; finalized with the connection.
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>, SqlTextHash, std::equal_to<>> kept_;
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_STORE_SQLITE_DATABASE_H_
