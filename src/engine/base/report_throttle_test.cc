#include "engine/base/report_throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace flowloom {
namespace {

// One report per interval goes out, and the next one that does says how
// many were held back meanwhile.
TEST(ReportThrottle, LetsOneReportThroughPerIntervalAndCountsTheRest) {
  ReportThrottle throttle(std::chrono::milliseconds(20));
  EXPECT_EQ(throttle.admit(), 0u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(throttle.admit(), std::nullopt);
  std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(throttle.admit(), 5u);
  EXPECT_EQ(ReportThrottle::repeats_suffix(5), " (repeated 5 times since the last such line)");
  EXPECT_EQ(ReportThrottle::repeats_suffix(0), "");
}

}  // namespace
}  // namespace flowloom
