#include "engine/runtime/node_thread_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <stdexcept>

#include "engine/runtime/diagnostics.h"
#include "engine/testing/pool_order_check.h"
#include "engine/testing/pool_test_support.h"

namespace flowloom {
namespace {

class NodeThreadPoolSizeTest : public ::testing::TestWithParam<int> {};

TEST_P(NodeThreadPoolSizeTest, RunsOneJobPerNamedThreadAndQueuedJobsInOrder) {
  const int threads = GetParam();
  NodeThreadPool pool(threads, "test-node-");
  ASSERT_EQ(pool.size(), static_cast<std::size_t>(threads));
  testing::expect_fifo_on_named_threads(
      [&](std::unique_ptr<PoolJob> job) { return pool.execute(std::move(job)); }, threads,
      "test-node-", /*followers=*/5);
}

INSTANTIATE_TEST_SUITE_P(Threads, NodeThreadPoolSizeTest, ::testing::Values(1, 2, 4));

// A job that holds the only thread until the test lets it go.
struct Gate {
  testing::Counter opened;
  std::unique_ptr<PoolJob> job() {
    return make_pool_job([this] { opened.wait_for_at_least(1); });
  }
};

TEST(NodeThreadPoolTest, DestroyedPoolStillRunsWhatWasQueued) {
  Gate gate;
  testing::Counter ran;
  std::thread opener;
  {
    NodeThreadPool pool(1, "test-node-");
    ASSERT_TRUE(pool.execute(gate.job()).ok());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.execute(make_pool_job([&] { ran.add(); })).ok());
    // Opens the gate only once the destructor has begun waiting.
    opener = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      gate.opened.add();
    });
  }  // closes the queue, then joins after draining it
  opener.join();
  EXPECT_EQ(ran.value(), 3);
}

TEST(NodeThreadPoolTest, ThrowingJobIsReportedAndTheWorkerGoesOn) {
  testing::Counter ran;
  testing::FdCapture err(STDERR_FILENO);
  NodeThreadPool pool(1, "test-node-");
  ASSERT_TRUE(pool.execute(make_pool_job([] { throw std::runtime_error("boom"); })).ok());
  ASSERT_TRUE(pool.execute(make_pool_job([&] { ran.add(); })).ok());
  EXPECT_TRUE(ran.wait_for_at_least(1));
  EXPECT_NE(err.text().find("node job failed: boom"), std::string::npos);
}

// An embedding interpreter may end a pool thread by forced unwinding; the
// worker must let that unwinding through (swallowing it aborts the process)
// and the job's own cleanup must run.
TEST(NodeThreadPoolTest, ForcedUnwindEndsOnlyThatWorker) {
  struct SetsOnUnwind {
    testing::Counter& flag;
    ~SetsOnUnwind() { flag.add(); }
  };
  testing::Counter unwound;
  testing::Counter ran;
  NodeThreadPool pool(2, "test-node-");
  ASSERT_TRUE(pool.execute(make_pool_job([&] {
    SetsOnUnwind cleanup{unwound};
    pthread_exit(nullptr);
  })).ok());
  ASSERT_TRUE(unwound.wait_for_at_least(1));
  ASSERT_TRUE(pool.execute(make_pool_job([&] { ran.add(); })).ok());
  EXPECT_TRUE(ran.wait_for_at_least(1));  // the other worker is still serving
}

// A job blocked in an engine call gets a stand-in, named after the configured
// threads, which ends once it is idle and the blocked thread is back.
TEST(NodeThreadPoolTest, BlockedThreadGetsAStandInThatEndsWhenIdle) {
  NodeThreadPool pool(1, "test-node-");
  testing::Counter second_ran;
  testing::Counter first_done;
  std::string second_thread;
  ASSERT_TRUE(pool.execute(make_pool_job([&] {
    BlockedNodeThread blocked;
    second_ran.wait_for_at_least(1);
  })).ok());
  ASSERT_TRUE(pool.execute(make_pool_job([&] {
    second_thread = current_thread_name();
    second_ran.add();
  })).ok());
  ASSERT_TRUE(second_ran.wait_for_at_least(1));
  EXPECT_EQ(second_thread, "test-node-1");
  ASSERT_TRUE(pool.execute(make_pool_job([&] { first_done.add(); })).ok());
  ASSERT_TRUE(first_done.wait_for_at_least(1));
  const auto deadline = std::chrono::steady_clock::now() + testing::hang_bound();
  while (pool.test_live_threads() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(pool.test_live_threads(), 1u);
}

// Without a stand-in, a blocked call learns whether another thread of its
// pool can still run jobs: with one configured thread, none can.
TEST(NodeThreadPoolTest, BlockedThreadLearnsWhenNoThreadIsLeftToRunJobs) {
  struct RefusedStandIns {
    RefusedStandIns() { NodeThreadPool::test_refuse_stand_ins(true); }
    ~RefusedStandIns() { NodeThreadPool::test_refuse_stand_ins(false); }
  } refused;
  testing::FdCapture err(STDERR_FILENO);
  for (const std::size_t threads : {1u, 2u}) {
    NodeThreadPool pool(threads, "test-node-");
    testing::Counter checked;
    bool others_can_run = false;
    ASSERT_TRUE(pool.execute(make_pool_job([&] {
      BlockedNodeThread blocked;
      others_can_run = blocked.others_can_run();
      checked.add();
    })).ok());
    ASSERT_TRUE(checked.wait_for_at_least(1));
    EXPECT_EQ(others_can_run, threads > 1) << threads << " threads";
    EXPECT_EQ(pool.test_live_threads(), threads);
  }
  EXPECT_NE(err.text().find("could not start stand-in node thread test-node-1"), std::string::npos);
}

}  // namespace
}  // namespace flowloom
