#include "engine/store/sqlite_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace flowloom {
namespace {

using Values = std::vector<std::string>;

class SqliteStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/flowloom-store-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/runs.db";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<SqliteStore> open() {
    auto store = SqliteStore::open(path_);
    EXPECT_TRUE(store) << (store ? "" : store.error());
    return store ? std::move(*store) : nullptr;
  }

  static int mode_of(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 0777) : -1;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(SqliteStoreTest, ChannelValuesAreTakenInOrderAllOrNothingAndOutliveTheirStore) {
  {
    auto store = open();
    ASSERT_TRUE(store->add_channel("approvals"));
    for (const char* value : {"1", R"({"ok":true})", "\"three\""}) ASSERT_TRUE(store->publish("approvals", value));
    EXPECT_EQ(*store->take("approvals", 4, 0), Values{});  // fewer than min: nothing taken
    EXPECT_EQ(*store->queued("approvals"), 3u);
  }
  // Another connection, as another process (or a restarted one) would open it.
  auto store = open();
  ASSERT_TRUE(store->add_channel("approvals"));  // an existing channel keeps its values
  EXPECT_EQ(*store->take("approvals", 1, 0), Values{"1"});
  auto other = open();
  ASSERT_TRUE(other->publish("approvals", "4"));
  EXPECT_EQ(*store->take("approvals", 1, 10), (Values{R"({"ok":true})", "\"three\"", "4"}));
  EXPECT_EQ(*other->queued("approvals"), 0u);

  EXPECT_EQ(store->publish("nope", "1").error(), "Unknown channel `nope`");
  EXPECT_EQ(store->take("nope", 1, 0).error(), "Unknown channel `nope`");
}

TEST_F(SqliteStoreTest, TheFileAndItsLogAreTheOwnersOnly) {
  auto store = open();
  ASSERT_TRUE(store->add_channel("c"));
  ASSERT_TRUE(store->publish("c", "1"));
  EXPECT_EQ(mode_of(path_), 0600);
  EXPECT_EQ(mode_of(path_ + "-wal"), 0600);
  EXPECT_EQ(mode_of(path_ + "-shm"), 0600);
}

TEST_F(SqliteStoreTest, FilesItCannotReadAreRefusedByName) {
  {
    std::ofstream garbage(path_);
    garbage << std::string(4096, 'x');
  }
  auto corrupt = SqliteStore::open(path_);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error(), "store " + path_ + ": not a store, or a damaged one: file is not a database");

  std::filesystem::remove(path_);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "PRAGMA user_version=99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  auto newer = SqliteStore::open(path_);
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error(),
            "store " + path_ + ": written by a newer version of this library (schema 99; this one reads up to 1)");

  auto missing_folder = SqliteStore::open(dir_ + "/no/such/folder/runs.db");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error(),
            "store " + dir_ + "/no/such/folder/runs.db: cannot open the file: No such file or directory");
}

}  // namespace
}  // namespace flowloom
