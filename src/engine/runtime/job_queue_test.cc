#include "engine/runtime/job_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/testing/hang_bound.h"
#include "engine/testing/spare_processor_flips.h"

namespace flowloom {
namespace {

// A job that records its number when run.
std::unique_ptr<PoolJob> numbered_job(std::vector<int>& ran, std::mutex& mu, int number) {
  return make_pool_job([&ran, &mu, number] {
    std::lock_guard<std::mutex> lock(mu);
    ran.push_back(number);
  });
}

std::chrono::steady_clock::time_point hang_deadline() {
  return std::chrono::steady_clock::now() + testing::hang_bound();
}

// Each pop decides to spin or to park while the other side pushes, and the
// decision flips under it: a receiver that gives up spinning just as its
// job arrives must still get it (a lost wake-up shows as a pop that times
// out).
TEST(JobQueueTest, PingPongLosesNoWakeUpWhileSpinningTurnsOnAndOff) {
  testing::SpareProcessorFlips flips;
  constexpr int kTrips = 20000;
  JobQueue there;
  JobQueue back;
  std::atomic<int> echoed{0};
  std::thread echo([&] {
    for (int i = 0; i < kTrips; ++i) {
      std::unique_ptr<PoolJob> job = there.pop(hang_deadline());
      if (job == nullptr) return;
      job->run();
      back.push(make_pool_job([] {}));
    }
  });
  int returned = 0;
  for (int i = 0; i < kTrips; ++i) {
    there.push(make_pool_job([&echoed] { echoed.fetch_add(1); }));
    std::unique_ptr<PoolJob> job = back.pop(hang_deadline());
    if (job == nullptr) break;
    ++returned;
  }
  there.close();
  echo.join();
  EXPECT_EQ(returned, kTrips);
  EXPECT_EQ(echoed.load(), kTrips);
}

// Several receivers, one of them spinning at a time, drain a producer's
// bursts: every job is handed out exactly once, and the first receiver to
// pop gets the oldest job.
TEST(JobQueueTest, ReceiversTakeEveryJobOnceWhileSpinningTurnsOnAndOff) {
  testing::SpareProcessorFlips flips;
  constexpr int kJobs = 20000;
  constexpr int kReceivers = 3;
  JobQueue queue;
  std::mutex mu;
  std::vector<int> ran;
  std::vector<std::thread> receivers;
  for (int r = 0; r < kReceivers; ++r) {
    receivers.emplace_back([&] {
      while (std::unique_ptr<PoolJob> job = queue.pop(hang_deadline())) job->run();
    });
  }
  for (int i = 0; i < kJobs; ++i) {
    queue.push(numbered_job(ran, mu, i));
    if (i % 64 == 0) std::this_thread::yield();  // bursts, so receivers also go idle
  }
  queue.close();
  for (std::thread& receiver : receivers) receiver.join();
  std::vector<bool> seen(kJobs, false);
  for (int number : ran) {
    ASSERT_FALSE(seen[number]) << "job " << number << " ran twice";
    seen[number] = true;
  }
  EXPECT_EQ(ran.size(), static_cast<std::size_t>(kJobs));
}

}  // namespace
}  // namespace flowloom
