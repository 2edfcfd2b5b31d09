#include "engine/store/sqlite_database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace flowloom {

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : database_(other.database_), statement_(std::exchange(other.statement_, nullptr)) {}

SqliteStatement::~SqliteStatement() {
  if (statement_ != nullptr) database_->keep(statement_);
}

SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
  sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

SqliteStatement& SqliteStatement::bind(int index, int64_t value) {
  sqlite3_bind_int64(statement_, index, value);
  return *this;
}

Result<bool> SqliteStatement::step() {
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  Error failure = database_->error();
  sqlite3_reset(statement_);
  return failure;
}

Status SqliteStatement::run() {
  for (;;) {
    Result<bool> row = step();
    if (!row) return std::move(row).take_error();
    if (!*row) break;
  }
  reset();
  return Status::success();
}

void SqliteStatement::reset() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

int64_t SqliteStatement::column_int(int column) const { return sqlite3_column_int64(statement_, column); }

std::string SqliteStatement::column_text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  if (text == nullptr) return std::string();
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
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
  sqlite3_wal_hook(connection, &SqliteDatabase::after_commit, database.get());
  return database;
}

int SqliteDatabase::after_commit(void* database, sqlite3* connection, const char* name, int frames) {
  // SQLite's own hook (checkpoints) is replaced by this one: it checkpoints
  // as that one would, once the log holds kAutoCheckpointFrames.
  constexpr int kAutoCheckpointFrames = 1000;
  if (!static_cast<SqliteDatabase*>(database)->still_in_place()) return SQLITE_IOERR;
  if (frames >= kAutoCheckpointFrames) {
    (void)sqlite3_wal_checkpoint_v2(connection, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

Status SqliteDatabase::check_in_place() {
  if (!still_in_place()) return error();
  return Status::success();
}

bool SqliteDatabase::still_in_place() {
  if (gone_ != nullptr) return false;
  int moved = 0;
  if (sqlite3_file_control(connection_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0) {
    gone_ = kFileGoneMessage;
    return false;
  }
  return true;
}

SqliteDatabase::~SqliteDatabase() {
  for (auto& [sql, statement] : kept_) sqlite3_finalize(statement);
  sqlite3_close_v2(connection_);
}

void SqliteDatabase::keep(sqlite3_stmt* statement) {
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  try {
    kept_.emplace(sqlite3_sql(statement), statement);
  } catch (...) {
    sqlite3_finalize(statement);  // memory exhausted: prepared anew next time
  }
}

Result<SqliteStatement> SqliteDatabase::prepare(std::string_view sql) {
  if (gone_ != nullptr) return error();
  if (auto kept = kept_.find(sql); kept != kept_.end()) {
    sqlite3_stmt* statement = kept->second;
    kept_.erase(kept);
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

Status SqliteDatabase::run(std::string_view sql) {
  Result<SqliteStatement> statement = prepare(sql);
  if (!statement) return std::move(statement).take_error();
  return statement->run();
}

bool SqliteDatabase::in_transaction() const { return sqlite3_get_autocommit(connection_) == 0; }

Error SqliteDatabase::error(std::string_view what) const {
  if (gone_ != nullptr) return Error{"store " + path_ + ": " + gone_, ErrorCode::kStoreFailed};
  return Error{"store " + path_ + ": " + (what.empty() ? last_message() : std::string(what)), ErrorCode::kStoreFailed};
}

std::string SqliteDatabase::last_message() const { return sqlite3_errmsg(connection_); }

}  // namespace flowloom
