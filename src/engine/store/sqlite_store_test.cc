/*
 * Tests the SQLite store twice over: it runs the shared run-store and operator suites with
 * SqliteBackend as their backend, and it adds cases only this store has. Those cases cover file
 * permissions, refusal of unreadable files, the in-place upgrade from schema 2 and refusal of
 * schema 1, and behaviour once the file is full. Each SqliteBackend makes a fresh temporary
 * folder, keeps the store at runs.db inside it, and deletes the folder when it is destroyed.
 * run_sql opens a connection of its own, so tests can change the database behind the store's back.
 */
#include "engine/store/sqlite_store.h"
#include "engine/store/store_schema.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "engine/testing/run_operator_cases.h"
#include "engine/testing/run_store_cases.h"

namespace flowloom {
namespace {

using testing::kMinute;
using testing::pending;
using testing::Values;

// Runs `sql` on a connection of its own, outside every store.
void run_sql(const std::string& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  // sqlite3_errmsg is appended so that a failing statement reports SQLite's own reason.
  EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
  sqlite3_close(raw);
}

// A store file in a folder of its own, removed after the test.
class SqliteBackend {
 public:
  // Always nullopt: this backend gives no reason it could not run.
  static std::optional<std::string> unavailable() { return std::nullopt; }
  SqliteBackend() {
    // mkdtemp overwrites the XXXXXX in place, so after the call pattern holds the name of the
    // folder it created. On failure the expectation records it, but the constructor still goes on
    // with the unchanged pattern.
    char pattern[] = "/tmp/flowloom-store-XXXXXX";
    EXPECT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/runs.db";
  }
  // remove_all takes the folder along with the database and its -wal and -shm files.
  ~SqliteBackend() { std::filesystem::remove_all(dir_); }
  SqliteBackend(const SqliteBackend&) = delete;
  SqliteBackend& operator=(const SqliteBackend&) = delete;

  // Converts the SqliteStore into the SqlRunStore pointer the shared suites use, and passes an
  // open error through unchanged.
  Result<std::unique_ptr<SqlRunStore>> open(SqliteStore::Options options = {}) const {
    auto store = SqliteStore::open(path_, options);
    if (!store) return std::move(store).take_error();
    return std::unique_ptr<SqlRunStore>(std::move(*store));
  }
  std::string name() const { return "store " + path_; }
  // SQLite keeps the schema version in user_version, so writing it here makes the store find that
  // version the next time it opens.
  void set_schema_version(int64_t version) const {
    run_sql(path_, "PRAGMA user_version=" + std::to_string(version));
  }
  const std::string& dir() const { return dir_; }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace

namespace testing {
// Makes a Sqlite instance of each shared typed suite, with SqliteBackend as the type parameter.
INSTANTIATE_TYPED_TEST_SUITE_P(Sqlite, RunStoreTest, ::flowloom::SqliteBackend);
INSTANTIATE_TYPED_TEST_SUITE_P(Sqlite, RunOperatorTest, ::flowloom::SqliteBackend);
}  // namespace testing

namespace {

class SqliteStoreTest : public ::testing::Test {
 protected:
  // On failure, records the error text as a non-fatal failure and yields nullptr.
  std::unique_ptr<SqlRunStore> open() {
    auto store = backend_.open();
    EXPECT_TRUE(store) << (store ? "" : store.error());
    return store ? std::move(*store) : nullptr;
  }

  static int mode_of(const std::string& path) {
    struct stat info {};
    // The 0777 mask keeps only the permission bits, so the file-type bits do not disturb the
    // comparison with 0600. A file that does not exist gives -1, so a missing -wal or -shm file
    // fails its check.
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 0777) : -1;
  }

  SqliteBackend backend_;
  // Binds to the string inside backend_. This works only because backend_ is declared first and so
  // is built first.
  const std::string& path_ = backend_.path();
};

TEST_F(SqliteStoreTest, TheFileAndItsLogAreTheOwnersOnly) {
  auto store = open();
  ASSERT_TRUE(store->add_channel("c"));
  // The publish is a write, so the write-ahead log and shared-memory files exist by the time their
  // modes are checked.
  ASSERT_TRUE(store->publish("c", "1"));
  EXPECT_EQ(mode_of(path_), 0600);
  EXPECT_EQ(mode_of(path_ + "-wal"), 0600);
  EXPECT_EQ(mode_of(path_ + "-shm"), 0600);
}

TEST_F(SqliteStoreTest, FilesItCannotReadAreRefusedByName) {
  {
    std::ofstream garbage(path_);
    // 4096 bytes of 'x' cannot carry a SQLite header, so opening fails with SQLite's reason,
    // prefixed by the store's name.
    garbage << std::string(4096, 'x');
  }
  auto corrupt = SqliteStore::open(path_);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error(), "store " + path_ + ": not a store, or a damaged one: file is not a database");

  // The folder does not exist, so the error carries the operating system's text instead.
  auto missing_folder = SqliteStore::open(backend_.dir() + "/no/such/folder/runs.db");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error(),
            "store " + backend_.dir() + "/no/such/folder/runs.db: cannot open the file: No such file or directory");
}

// Schema 1 came from development builds; schema 2 lacks an index, the
// owners and what operators read, and its runs go on.
TEST_F(SqliteStoreTest, AnOlderSchemaIsUpgradedInPlaceOrRefusedByName) {
  {
    auto store = open();
    // Makes a run under the current schema, with field x=1, so the test can check that it survives
    // the downgrade and the upgrade.
    ASSERT_TRUE(store->create_run(RunStart{"r", "{}", "", 0, {{"x", "1"}}, pending(1, "a", "null")}));
  }
  // Strips the database down to the schema-2 layout and labels it version 2.
  run_sql(path_,
          "DROP INDEX runs_to_claim; DROP TABLE owners; DROP TABLE run_history; DROP INDEX runs_by_created;"
          " DROP INDEX runs_by_status; DROP INDEX runs_ended; DROP INDEX runs_to_cancel;"
          " ALTER TABLE runs DROP COLUMN version; ALTER TABLE runs DROP COLUMN created;"
          " ALTER TABLE runs DROP COLUMN ended; ALTER TABLE runs DROP COLUMN failure;"
          " ALTER TABLE runs DROP COLUMN cancel; PRAGMA user_version=2");
  {
    // Opening finds version 2, which is at or above the oldest the store upgrades from, so it
    // upgrades in place.
    auto store = open();
    ASSERT_NE(store, nullptr);
    OwnerIdentity owner = OwnerIdentity::of_this_process("engine-1");
    ASSERT_TRUE(store->hold_owner(owner));
    // Claiming needs the owners table and the run's dropped columns again, so this claim shows
    // that both the upgrade and the old run's data worked.
    EXPECT_EQ(*store->claim_next_run("engine-1", kMinute, {}), "r");
    EXPECT_EQ(store->load_run("r")->fields, (std::vector<std::pair<std::string, std::string>>{{"x", "1"}}));
  }
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* query = nullptr;
  // Reads, on a separate connection, whether the runs_to_claim index was rebuilt and whether
  // user_version was raised to kSchemaVersion.
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT (SELECT count(*) FROM sqlite_schema WHERE name = 'runs_to_claim'),"
                                    " (SELECT user_version FROM pragma_user_version)",
                               -1, &query, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(query, 0), 1);
  EXPECT_EQ(sqlite3_column_int(query, 1), kSchemaVersion);
  sqlite3_finalize(query);
  sqlite3_close(raw);

  // Version 1 is below the oldest upgradable version, so schema_step refuses it, and the store
  // adds its own name to the message.
  backend_.set_schema_version(1);
  auto older = SqliteStore::open(path_);
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error(), "store " + path_ +
                               ": written by an earlier development version of this library (schema 1), which this"
                               " one does not read");
}

TEST_F(SqliteStoreTest, AFullStoreFailsItsWritesByNameAndKeepsWhatWasCommitted) {
  // A small page cap makes the file fill after only a few publishes.
  auto store = backend_.open(SqliteStore::Options{.max_pages = 24});
  ASSERT_TRUE(store) << store.error();
  ASSERT_TRUE((*store)->add_channel("c"));
  // A JSON string of 2002 bytes: 2000 v's and two quotes.
  const std::string value = "\"" + std::string(2000, 'v') + "\"";
  uint64_t published = 0;
  Status full = Status::success();
  // Stops at the first failed publish. The cap of 1000 ends the loop even if the store never
  // fills, and the assertion below then reports that.
  while (full && published < 1000) {
    full = (*store)->publish("c", value);
    if (full) ++published;
  }
  ASSERT_FALSE(full) << "the store never filled up";
  EXPECT_EQ(full.error(), "store " + path_ + ": database or disk is full");
  // The failed publish committed nothing, so the queue holds exactly the values that were
  // published successfully.
  EXPECT_EQ(*(*store)->queued("c"), published);
  // Space freed: the store goes on.
  EXPECT_EQ((*store)->take("c", published, 0)->size(), published);
  EXPECT_TRUE((*store)->publish("c", value));
}

}  // namespace
}  // namespace flowloom
