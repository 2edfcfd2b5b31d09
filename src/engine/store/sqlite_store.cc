#include "engine/store/sqlite_store.h"

#include <algorithm>
#include <string>
#include <utility>

#include "engine/store/sqlite_channels.h"

namespace flowloom {
namespace {

constexpr char kSchema[] =
    "CREATE TABLE channels (name TEXT PRIMARY KEY NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE channel_values ("
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  channel TEXT NOT NULL REFERENCES channels(name),"
    "  value TEXT NOT NULL);"
    "CREATE INDEX channel_values_by_channel ON channel_values (channel, seq);"
    // A run's head: it changes when the run starts, changes owner or ends.
    "CREATE TABLE runs ("
    "  id TEXT PRIMARY KEY NOT NULL,"
    "  request TEXT NOT NULL,"
    "  status TEXT NOT NULL,"  // 'running' until it is 'finished' or 'failed'
    "  owner TEXT,"
    "  lease_until INTEGER NOT NULL DEFAULT 0,"
    "  outcome TEXT) WITHOUT ROWID;"
    // What a run holds while it goes on, one row each, in one table so that a
    // step of a small run changes one page: its step count (key 's', count in
    // `text`), its fields ('f' || name, the field's text in `text`) and its
    // jobs ('j' || 16 hexadecimal digits of the id, the argument in `text`).
    "CREATE TABLE run_rows ("
    "  run TEXT NOT NULL,"
    "  key TEXT NOT NULL,"
    "  text TEXT NOT NULL,"
    "  node TEXT,"
    "  attempt INTEGER,"
    "  state INTEGER,"
    "  wait TEXT,"
    "  waiting_on TEXT,"
    "  due INTEGER,"
    "  taken TEXT,"
    "  took TEXT,"
    "  PRIMARY KEY (run, key)) WITHOUT ROWID;";

}  // namespace

Result<std::unique_ptr<SqliteStore>> SqliteStore::open(const std::string& path, Options options) {
  auto database = SqliteDatabase::open(path);
  if (!database) return std::move(database).take_error();
  std::unique_ptr<SqliteStore> store(new SqliteStore(std::move(*database)));
  MutexLock lock(&store->mu_);
  if (Status s = store->prepare_schema(); !s) return std::move(s).take_error();
  if (options.synchronous_full) {
    if (Status s = store->database_->exec("PRAGMA synchronous=FULL"); !s) return std::move(s).take_error();
  }
  if (options.max_pages > 0) {
    auto limit = store->database_->prepare("PRAGMA max_page_count=" + std::to_string(options.max_pages));
    if (!limit) return std::move(limit).take_error();
    if (Status s = limit->run(); !s) return std::move(s).take_error();
  }
  return store;
}

Status SqliteStore::prepare_schema() {
  SqliteDatabase& db = *database_;
  // Waits, from the first read on, while another connection holds the file
  // (one closing, checkpointing its log, locks it for a moment).
  if (Status s = db.exec(("PRAGMA busy_timeout=" + std::to_string(kBusyTimeoutMs)).c_str()); !s) return s;
  // The first read of the file: a file that is not a database fails here.
  const auto not_a_store = [&db] { return db.error("not a store, or a damaged one: " + db.last_message()); };
  auto version_query = db.prepare("PRAGMA user_version");
  if (!version_query) return not_a_store();
  Result<bool> row = version_query->step();
  if (!row) return not_a_store();
  const int64_t version = *row ? version_query->column_int(0) : 0;
  version_query->reset();
  if (version > kSchemaVersion) {
    return db.error("written by a newer version of this library (schema " + std::to_string(version) +
                    "; this one reads up to " + std::to_string(kSchemaVersion) + ")");
  }
  if (version != 0 && version < kSchemaVersion) {
    // Schema 1 came from development builds that kept no runs a user made.
    return db.error("written by an earlier development version of this library (schema " + std::to_string(version) +
                    "), which this one does not read");
  }
  // Pages of 1 KiB: a step changes a few rows in several tables, and each
  // changed page is written whole to the WAL. References between tables
  // are the store's own to keep (no foreign-key checks).
  for (const char* setting : {"PRAGMA page_size=1024", "PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"}) {
    auto pragma = db.prepare(setting);
    if (!pragma) return std::move(pragma).take_error();
    if (Status s = pragma->run(); !s) return s;
  }
  if (version == kSchemaVersion) return Status::success();
  // A new file (another process may be making it too: IMMEDIATE makes one
  // of them wait, and the second finds the schema there).
  return in_transaction([&]() -> Status {
    mu_.assert_held();
    auto again = db.prepare("PRAGMA user_version");
    if (!again) return std::move(again).take_error();
    Result<bool> found = again->step();
    if (!found) return std::move(found).take_error();
    if (*found && again->column_int(0) == kSchemaVersion) return Status::success();
    if (Status s = db.exec(kSchema); !s) return s;
    return db.exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
  });
}

Status SqliteStore::in_transaction(const std::function<Status()>& body) {
  SqliteDatabase& db = *database_;
  if (Status s = db.check_in_place(); !s) return s;
  if (Status s = db.run("BEGIN IMMEDIATE"); !s) return s;
  Status result = Status::success();
  try {
    result = body();
  } catch (...) {
    (void)db.run("ROLLBACK");  // memory exhausted: the file's write lock must not stay taken
    throw;
  }
  if (result) result = db.run("COMMIT");
  if (!result) (void)db.run("ROLLBACK");
  return result;
}

Status SqliteStore::channel_exists(std::string_view channel) {
  auto query = database_->prepare("SELECT 1 FROM channels WHERE name = ?1");
  if (!query) return std::move(query).take_error();
  Result<bool> found = query->bind(1, channel).step();
  if (!found) return std::move(found).take_error();
  if (!*found) return Error{"Unknown channel `" + std::string(channel) + "`"};
  return Status::success();
}

Status SqliteStore::add_channel(std::string_view name) {
  MutexLock lock(&mu_);
  auto insert = database_->prepare("INSERT OR IGNORE INTO channels (name) VALUES (?1)");
  if (!insert) return std::move(insert).take_error();
  return insert->bind(1, name).run();
}

Status SqliteStore::publish(std::string_view channel, std::string_view value) {
  MutexLock lock(&mu_);
  return in_transaction([&]() -> Status {
    mu_.assert_held();
    if (Status s = channel_exists(channel); !s) return s;
    auto insert = database_->prepare("INSERT INTO channel_values (channel, value) VALUES (?1, ?2)");
    if (!insert) return std::move(insert).take_error();
    return insert->bind(1, channel).bind(2, value).run();
  });
}

Result<std::vector<std::string>> SqliteStore::take(std::string_view channel, uint64_t min, uint64_t max) {
  MutexLock lock(&mu_);
  std::vector<std::string> values;
  Status taken = in_transaction([&]() -> Status {
    mu_.assert_held();
    SqliteChannels channels(*database_);
    Result<std::optional<uint64_t>> queued = channels.count(channel);
    if (!queued) return std::move(queued).take_error();
    if (!*queued) return Error{"Unknown channel `" + std::string(channel) + "`"};
    if (**queued < min) return Status::success();
    Result<std::vector<StoredChannels::Value>> took =
        channels.take(channel, std::min(**queued, max == 0 ? min : max));
    if (!took) return std::move(took).take_error();
    for (StoredChannels::Value& value : *took) values.push_back(std::move(value.text));
    return Status::success();
  });
  if (!taken) return std::move(taken).take_error();
  return values;
}

Result<uint64_t> SqliteStore::queued(std::string_view channel) {
  MutexLock lock(&mu_);
  Result<std::optional<uint64_t>> queued = SqliteChannels(*database_).count(channel);
  if (!queued) return std::move(queued).take_error();
  if (!*queued) return Error{"Unknown channel `" + std::string(channel) + "`"};
  return **queued;
}

}  // namespace flowloom
