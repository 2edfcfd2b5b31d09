#include "engine/store/store_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/store/sqlite_store.h"
#include "engine/testing/hang_bound.h"

namespace flowloom {
namespace {

TEST(StoreWatch, HearsAnotherConnectionsCommitsUntilItIsDestroyed) {
  char pattern[] = "/tmp/flowloom-watch-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string path = dir + "/runs.db";
  {
    auto waiting = SqliteStore::open(path);
    ASSERT_TRUE(waiting) << waiting.error();
    ASSERT_TRUE((*waiting)->add_channel("approvals"));
    std::atomic<int> heard{0};
    auto watch = StoreWatch::start(path, [&heard] { heard.fetch_add(1); });
    ASSERT_TRUE(watch) << watch.error();
    // A file next to the store is none of its business.
    { std::ofstream(dir + "/runs.db.txt") << "x"; }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(heard.load(), 0);

    auto publisher = SqliteStore::open(path);  // as another process would
    ASSERT_TRUE((*publisher)->publish("approvals", "true"));
    const auto deadline = std::chrono::steady_clock::now() + testing::hang_bound();
    while (heard.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(heard.load(), 0);
    EXPECT_EQ(*(*waiting)->take("approvals", 1, 0), std::vector<std::string>{"true"});

    watch->reset();
    const int before = heard.load();
    ASSERT_TRUE((*publisher)->publish("approvals", "false"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(heard.load(), before);  // never called once destroyed
  }
  std::filesystem::remove_all(dir);

  auto nowhere = StoreWatch::start(dir + "/gone/runs.db", [] {});
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(),
            "store " + dir + "/gone/runs.db: cannot watch it for changes: No such file or directory");
}

}  // namespace
}  // namespace flowloom
