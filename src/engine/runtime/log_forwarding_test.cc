#include "engine/runtime/log_forwarding.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/runtime/diagnostics.h"
#include "engine/testing/test_loop.h"

namespace flowloom {
namespace {

// Lines reach the sink in order, from the forwarding thread, only while it is
// set; the lines are wanted exactly while a sink is set (DEBUG is off here).
TEST(LogForwarding, LinesReachTheSinkWhileItIsSet) {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> threads;
  ASSERT_FALSE(debug_enabled());
  ASSERT_TRUE(set_log_sink([&](const std::vector<std::string>& batch) {
                std::lock_guard<std::mutex> lock(mu);
                lines.insert(lines.end(), batch.begin(), batch.end());
                threads.emplace_back(current_thread_name());
              }).ok());
  EXPECT_TRUE(debug_enabled());
  for (int i = 0; i < 100; ++i) log_line("line " + std::to_string(i));
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard<std::mutex> lock(mu);
    return lines.size() == 100;
  }));
  ASSERT_TRUE(set_log_sink(nullptr).ok());
  EXPECT_FALSE(debug_enabled());
  log_line("after");
  std::lock_guard<std::mutex> lock(mu);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(lines[i], "[vuviruza-rizaz][unnamed] line " + std::to_string(i));
  for (const std::string& thread : threads) EXPECT_EQ(thread, "flowloom-log");
}

}  // namespace
}  // namespace flowloom
