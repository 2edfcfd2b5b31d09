/*
 * Wraps one SQLite connection and a cache of its prepared statements. prepare() hands out a kept
 * statement with the same SQL text when there is one, and a SqliteStatement hands its statement
 * back, reset, when it is destroyed. begin() opens a transaction and fixes the moment that the
 * registered SQL function answers. batch() binds and steps a list of statements, passes each row
 * to a reader, and may commit. After each commit the WAL hook checks that the file is still the
 * one at the path; once it is not, gone_ is set, and prepare, exec and error report it from then
 * on.
 */
#include "engine/store/sqlite_database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

namespace flowloom {
namespace {

class SqliteRow final : public SqlRow {
 public:
  explicit SqliteRow(sqlite3_stmt* statement) : statement_(statement) {}
  // Returns an empty view for SQL NULL. The length comes from sqlite3_column_bytes, called after
  // the text is fetched so that it counts the UTF-8 bytes. The view lasts only while the statement
  // stays on this row.
  std::string_view text(int column) const override {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    if (text == nullptr) return {};
    return {text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))};
  }
  int64_t integer(int column) const override { return sqlite3_column_int64(statement_, column); }
  bool null(int column) const override { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

 private:
  sqlite3_stmt* statement_;  // borrowed, on its row
};

}  // namespace

// The source is left null so that its destructor does not hand the same statement back to the keep
// list a second time.
SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : database_(other.database_), statement_(std::exchange(other.statement_, nullptr)) {}

SqliteStatement::~SqliteStatement() {
  if (statement_ != nullptr) database_->keep(statement_);
}

Result<bool> SqliteStatement::step() {
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  // The message is taken before the reset, so that it is the failed step's. The reset leaves the
  // statement ready for reuse.
  Error failure = database_->error();
  sqlite3_reset(statement_);
  return failure;
}

void SqliteStatement::reset() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

Result<std::unique_ptr<SqliteDatabase>> SqliteDatabase::open(const std::string& path) {
  // Made here, owner-only, so that SQLite never creates it with the
  // process's umask; its journal and WAL files take the same mode.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Error{"store " + path + ": cannot open the file: " + std::strerror(errno), ErrorCode::kStoreFailed};
  }
  ::close(fd);
  sqlite3* connection = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &connection, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (code != SQLITE_OK) {
    std::string message = connection != nullptr ? sqlite3_errmsg(connection) : sqlite3_errstr(code);
    sqlite3_close_v2(connection);
    return Error{"store " + path + ": " + message, ErrorCode::kStoreFailed};
  }
  sqlite3_extended_result_codes(connection, 1);
  std::unique_ptr<SqliteDatabase> database(new SqliteDatabase(connection, path));
  // The hook's user data is the database itself. Its destructor closes the connection, so the
  // database outlives every call of the hook.
  sqlite3_wal_hook(connection, &SqliteDatabase::after_commit, database.get());
  // The SQL name is kNowFunction up to its '('. It takes no arguments and, being DIRECTONLY, only
  // top-level SQL may call it. If registering fails, the returned error drops the database, which
  // closes the connection.
  const std::string now_name(kNowFunction, std::string_view(kNowFunction).find('('));
  if (sqlite3_create_function_v2(connection, now_name.c_str(), 0, SQLITE_UTF8 | SQLITE_DIRECTONLY, database.get(),
                                 &SqliteDatabase::answer_now, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return database->error();
  }
  return database;
}

int SqliteDatabase::after_commit(void* database, sqlite3* connection, const char* name, int frames) {
  // SQLite's own hook (checkpoints) is replaced by this one: it checkpoints
  // as that one would, once the log holds kAutoCheckpointFrames.
  constexpr int kAutoCheckpointFrames = 1000;
  // An error returned from the WAL hook makes the statement that committed report it, even though
  // the commit has been written.
  if (!static_cast<SqliteDatabase*>(database)->still_in_place()) return SQLITE_IOERR;
  if (frames >= kAutoCheckpointFrames) {
    (void)sqlite3_wal_checkpoint_v2(connection, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

void SqliteDatabase::answer_now(sqlite3_context* context, int, sqlite3_value**) {
  // Every call within one transaction answers the same now_ms_, which begin() set.
  sqlite3_result_int64(context, static_cast<SqliteDatabase*>(sqlite3_user_data(context))->now_ms_);
}

Status SqliteDatabase::begin(bool immediate) {
  // Cleared first, so that committed() speaks only of this transaction. now_ms_ is read only after
  // BEGIN succeeds, so with IMMEDIATE it comes after any wait for the write lock.
  committed_ = false;
  if (Status s = run({immediate ? "BEGIN IMMEDIATE" : "BEGIN", {}}); !s) return s;
  now_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return Status::success();
}

Status SqliteDatabase::batch(std::span<const SqlStatement> statements, const RowReader& read, Ending ending) {
  for (std::size_t i = 0; i < statements.size(); ++i) {
    Result<SqliteStatement> statement = prepare(statements[i].sql);
    if (!statement) return std::move(statement).take_error();
    sqlite3_stmt* const raw = statement->statement_;
    const std::vector<SqlValue>& params = statements[i].params;
    // A mismatch fails before this statement is bound or stepped, but earlier statements of the
    // batch have already run.
    if (static_cast<std::size_t>(sqlite3_bind_parameter_count(raw)) != params.size()) {
      return error("a statement takes " + std::to_string(sqlite3_bind_parameter_count(raw)) + " parameters, given " +
                   std::to_string(params.size()));
    }
    for (std::size_t p = 0; p < params.size(); ++p) {
      const int index = static_cast<int>(p) + 1;
      switch (params[p].kind()) {
        case SqlValue::Kind::kNull:
          sqlite3_bind_null(raw, index);
          break;
        case SqlValue::Kind::kInteger:
          sqlite3_bind_int64(raw, index, params[p].integer());
          break;
        case SqlValue::Kind::kText:  // borrowed until the reset below
          sqlite3_bind_text64(raw, index, params[p].text().data(), params[p].text().size(), SQLITE_STATIC,
                              SQLITE_UTF8);
          break;
      }
    }
    for (;;) {
      Result<bool> row = statement->step();
      if (!row) return std::move(row).take_error();
      if (!*row) break;
      // Each row goes to the reader with the index of its statement. The SqliteRow is valid only
      // during the call.
      if (read) read(i, SqliteRow(raw));
    }
    // The reset ends the borrow of the text parameters while params is still alive. On an early
    // return, the statement's destructor resets it instead.
    statement->reset();
  }
  if (ending == Ending::kCommits) {
    if (Status s = run({"COMMIT", {}}); !s) return s;
    // Recorded so that SqliteStore's transaction does not send a second COMMIT.
    committed_ = true;
  }
  return Status::success();
}

bool SqliteDatabase::failed_whole() const { return gone_ != nullptr || !in_transaction(); }

Status SqliteDatabase::check_in_place() {
  if (!still_in_place()) return error();
  return Status::success();
}

bool SqliteDatabase::still_in_place() {
  if (gone_ != nullptr) return false;
  int moved = 0;
  // If the file control itself fails, the file counts as in place. A detected move is remembered
  // in gone_, so later calls fail without asking again.
  if (sqlite3_file_control(connection_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0) {
    gone_ = kFileGoneMessage;
    return false;
  }
  return true;
}

SqliteDatabase::~SqliteDatabase() {
  for (auto& [sql, statements] : kept_) {
    for (sqlite3_stmt* statement : statements) sqlite3_finalize(statement);
  }
  sqlite3_close_v2(connection_);
}

void SqliteDatabase::keep(sqlite3_stmt* statement) {
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  // Looked up by string_view through the map's transparent hash and equality, so a hit allocates
  // no string.
  try {
    const std::string_view sql = sqlite3_sql(statement);
    if (auto kept = kept_.find(sql); kept != kept_.end()) {
      kept->second.push_back(statement);
    } else {
      kept_.emplace(std::string(sql), std::vector<sqlite3_stmt*>{statement});
    }
  } catch (...) {
    sqlite3_finalize(statement);  // memory exhausted: prepared anew next time
  }
}

Result<SqliteStatement> SqliteDatabase::prepare(std::string_view sql) {
  if (gone_ != nullptr) return error();
  // The most recently kept statement is handed out. An empty vector, left after all its statements
  // were taken, falls through to a fresh prepare.
  if (auto kept = kept_.find(sql); kept != kept_.end() && !kept->second.empty()) {
    sqlite3_stmt* statement = kept->second.back();
    kept->second.pop_back();
    return SqliteStatement(this, statement);
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(connection_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement,
                         nullptr) != SQLITE_OK) {
    return error();
  }
  return SqliteStatement(this, statement);
}

Status SqliteDatabase::exec(const char* sql) {
  if (gone_ != nullptr) return error();
  if (sqlite3_exec(connection_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return error();
  return Status::success();
}

bool SqliteDatabase::in_transaction() const { return sqlite3_get_autocommit(connection_) == 0; }

Error SqliteDatabase::error(std::string_view what) const {
  // A gone file's message wins over `what` and over the connection's own error.
  if (gone_ != nullptr) return Error{"store " + path_ + ": " + gone_, ErrorCode::kStoreFailed};
  return Error{"store " + path_ + ": " + (what.empty() ? last_message() : std::string(what)), ErrorCode::kStoreFailed};
}

std::string SqliteDatabase::last_message() const { return sqlite3_errmsg(connection_); }

}  // namespace flowloom
