#include "engine/store/sqlite_store.h"

#include <string>
#include <utility>

#include "engine/store/store_schema.h"

namespace flowloom {
namespace {

std::string json_each(int parameter) { return "json_each(?" + std::to_string(parameter) + ")"; }

constexpr SqlDialect kDialect{
    kNowFunction,
    json_each,
    false,
    nullptr,  // a statement per row: SQLite would parse a row's JSON once per column
    "",       // a transaction holds the whole file
    "",
    "",  // other processes hear commits through the file's watch
};

// The layout of every store (see stored_rows.h for the keys of a run's
// rows); keys compare byte by byte. Pages of 1 KiB: a step changes a few
// rows in several tables, and each changed page is written whole to the
// WAL. References between tables are the store's own to keep.
constexpr char kSchema[] =
    "CREATE TABLE channels (name TEXT PRIMARY KEY NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE channel_values ("
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  channel TEXT NOT NULL,"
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
    "CREATE INDEX runs_to_claim ON runs (lease_until) WHERE status = 'running';"
    // What a run holds while it goes on, one row each, in one table so that a
    // step of a small run changes one page.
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
// Who drives runs (run_store.h): made with the rest, and added to a store of
// an earlier schema.
constexpr char kOwners[] =
    "CREATE TABLE IF NOT EXISTS owners ("
    "  owner TEXT PRIMARY KEY NOT NULL,"
    "  lock_key INTEGER NOT NULL,"  // its slot in the owners' lock file
    "  host TEXT NOT NULL,"
    "  boot TEXT NOT NULL,"
    "  pid INTEGER NOT NULL,"
    "  started INTEGER NOT NULL,"
    "  since INTEGER NOT NULL) WITHOUT ROWID";
// What operators read of runs (schema 5): a run's times, version and
// failure, the cancel asked of its owner, and every run's history. Added to
// the layout above, made or found.
constexpr char kRunColumns[] =
    "ALTER TABLE runs ADD COLUMN version TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE runs ADD COLUMN created INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE runs ADD COLUMN ended INTEGER;"   // NULL until it ends
    "ALTER TABLE runs ADD COLUMN failure TEXT;"    // a failed or cancelled run's, JSON
    "ALTER TABLE runs ADD COLUMN cancel INTEGER NOT NULL DEFAULT 0;";  // 1: asked of its owner
constexpr char kHistory[] =
    "CREATE INDEX IF NOT EXISTS runs_by_created ON runs (created, id);"
    "CREATE INDEX IF NOT EXISTS runs_by_status ON runs (status, created, id);"
    "CREATE INDEX IF NOT EXISTS runs_ended ON runs (ended) WHERE ended IS NOT NULL;"
    "CREATE INDEX IF NOT EXISTS runs_to_cancel ON runs (owner) WHERE cancel = 1;"
    "CREATE TABLE IF NOT EXISTS run_history ("
    "  run TEXT NOT NULL,"
    "  seq INTEGER NOT NULL,"
    "  node TEXT NOT NULL,"
    "  job INTEGER NOT NULL,"
    "  attempt INTEGER NOT NULL,"
    "  started INTEGER NOT NULL,"
    "  ended INTEGER NOT NULL,"
    "  outcome TEXT NOT NULL,"
    "  fields TEXT NOT NULL,"  // JSON array of names
    "  error_code TEXT NOT NULL,"
    "  error TEXT NOT NULL,"
    "  engine TEXT NOT NULL,"
    "  PRIMARY KEY (run, seq)) WITHOUT ROWID";
// Schema 2 lacks the index of runs to claim, 3 the owners, 4 what operators
// read.
constexpr int64_t kOldestUpgradable = 2;
constexpr char kUpgrade[] = "CREATE INDEX IF NOT EXISTS runs_to_claim ON runs (lease_until) WHERE status = 'running'";

// The file's schema version, read inside a transaction of `db`.
Result<int64_t> schema_version(SqliteDatabase& db) {
  int64_t version = 0;
  Status read = db.run({"PRAGMA user_version", {}}, [&](std::size_t, const SqlRow& row) { version = row.integer(0); });
  if (!read) return std::move(read).take_error();
  return version;
}

}  // namespace

SqliteStore::SqliteStore(std::unique_ptr<SqliteDatabase> database, std::unique_ptr<OwnerLockFile> owners)
    : SqlRunStore(kDialect), database_(std::move(database)), owners_(std::move(owners)) {}

Result<std::unique_ptr<SqliteStore>> SqliteStore::open(const std::string& path, Options options) {
  auto database = SqliteDatabase::open(path);
  if (!database) return std::move(database).take_error();
  auto owners = OwnerLockFile::open(path + "-owners");
  if (!owners) return std::move(owners).take_error();
  std::unique_ptr<SqliteStore> store(new SqliteStore(std::move(*database), std::move(*owners)));
  MutexLock lock(&store->mu_);
  if (Status s = store->prepare_schema(); !s) return std::move(s).take_error();
  SqliteDatabase& db = *store->database_;
  if (options.synchronous_full) {
    if (Status s = db.exec("PRAGMA synchronous=FULL"); !s) return std::move(s).take_error();
  }
  if (options.max_pages > 0) {
    const std::string limit = "PRAGMA max_page_count=" + std::to_string(options.max_pages);
    if (Status s = db.run({limit, {}}); !s) {
      return std::move(s).take_error();
    }
  }
  return store;
}

Status SqliteStore::prepare_schema() {
  SqliteDatabase& db = *database_;
  // Waits, from the first read on, while another connection holds the file
  // (one closing, checkpointing its log, locks it for a moment).
  if (Status s = db.exec(("PRAGMA busy_timeout=" + std::to_string(kBusyTimeoutMs)).c_str()); !s) return s;
  // The first read of the file: a file that is not a database fails here.
  Result<int64_t> version = schema_version(db);
  if (!version) return db.error("not a store, or a damaged one: " + db.last_message());
  Result<SchemaStep> step = schema_step(*version, kOldestUpgradable);
  if (!step) return db.error(step.error());
  for (const char* setting : {"PRAGMA page_size=1024", "PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"}) {
    if (Status s = db.run({setting, {}}); !s) return s;
  }
  if (*step == SchemaStep::kUse) return Status::success();
  // Another process may be making or upgrading it too: IMMEDIATE makes one
  // of them wait, and the second finds the work done.
  return in_transaction(Access::kWrite, [&](SqlSession&) -> Status {
    mu_.assert_held();
    Result<int64_t> again = schema_version(db);
    if (!again) return std::move(again).take_error();
    Result<SchemaStep> now = schema_step(*again, kOldestUpgradable);
    if (!now) return db.error(now.error());
    if (*now == SchemaStep::kUse) return Status::success();
    if (Status s = db.exec(*now == SchemaStep::kMake ? kSchema : kUpgrade); !s) return s;
    if (Status s = db.exec(kOwners); !s) return s;
    if (*again < 5) {
      if (Status s = db.exec(kRunColumns); !s) return s;
    }
    if (Status s = db.exec(kHistory); !s) return s;
    return db.exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
  });
}

Result<int64_t> SqliteStore::lock_owner() {
  MutexLock lock(&mu_);
  return owners_->hold_free_slot();
}

Result<std::vector<int64_t>> SqliteStore::free_owner_keys(SqlSession&, const std::vector<int64_t>& keys) {
  mu_.assert_held();  // inside a transaction
  std::vector<int64_t> free;
  for (int64_t key : keys) {
    if (!owners_->held_elsewhere(key)) free.push_back(key);
  }
  return free;
}

Status SqliteStore::transaction(Access access, const std::function<Status(SqlSession&)>& body) {
  MutexLock lock(&mu_);
  return in_transaction(access, body);
}

Status SqliteStore::in_transaction(Access access, const std::function<Status(SqlSession&)>& body) {
  SqliteDatabase& db = *database_;
  if (Status s = db.check_in_place(); !s) return s;
  if (Status s = db.begin(access == Access::kWrite); !s) return s;
  Status result = Status::success();
  try {
    result = body(db);
  } catch (...) {
    if (db.in_transaction()) (void)db.run({"ROLLBACK", {}});  // memory exhausted: the file's lock must not stay taken
    throw;
  }
  if (result && !db.committed()) result = db.run({"COMMIT", {}});
  if (!result && db.in_transaction()) (void)db.run({"ROLLBACK", {}});
  return result;
}

}  // namespace flowloom
