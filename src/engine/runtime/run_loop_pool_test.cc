/*
 * Exercises the process-wide run-loop pool from outside. It checks the pool size against the
 * environment setting, that every worker runs tasks under the pool's thread name, and that
 * block_on returns values, rethrows exceptions and lets a task sleep on a timer. Two fatal paths
 * run as death tests. All tests share the one pool built on first use, so its size is fixed for
 * the process.
 */
#include "engine/runtime/run_loop_pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/runtime/block_on.h"
#include "engine/runtime/diagnostics.h"
#include "engine/runtime/pool_size.h"
#include "engine/testing/pool_test_support.h"

namespace flowloom {
namespace {

using namespace std::chrono_literals;

TEST(RunLoopPoolTest, SizeComesFromTheEnvironmentWithProcessorDefault) {
  // Uses the same variable and the fallback of 2 that the pool uses when built, so both sides
  // agree whatever the environment holds.
  EXPECT_EQ(run_loop_pool_size(), pool_size_from_env("FLOWLOOM_RUN_POOL_SIZE", default_pool_size(2)));
}

// Every worker is occupied at once by one task each: proves the worker count
// and that every worker carries the pool's name.
TEST(RunLoopPoolTest, AllWorkersRunTasksAndAreNamedFlowloomRunloop) {
  const int workers = static_cast<int>(run_loop_pool_size());
  struct Seen {
    testing::Counter arrived;
    std::mutex mu;
    std::set<std::thread::id> threads;
    std::set<std::string> names;
    bool all_on_pool = true;
  };
  // Shared with the posted tasks, so the state outlives this test body if it returns early on a
  // failed assertion.
  auto seen = std::make_shared<Seen>();
  // One task per worker, and each holds its worker until all have arrived. No worker can take a
  // second task, so the set of thread ids counts the workers.
  for (int i = 0; i < workers; ++i) {
    asio::post(run_loop_context(), [s = seen, workers] {
      {
        // Several workers insert into the sets at once.
        std::lock_guard<std::mutex> lock(s->mu);
        s->threads.insert(std::this_thread::get_id());
        s->names.insert(std::string(current_thread_name()));
        s->all_on_pool = s->all_on_pool && on_run_loop_thread();
      }
      s->arrived.add();
      s->arrived.wait_for_at_least(workers);  // hold this worker until all arrived
    });
  }
  // A false return fails the test here before the sets are read.
  ASSERT_TRUE(seen->arrived.wait_for_at_least(workers));
  std::lock_guard<std::mutex> lock(seen->mu);
  EXPECT_EQ(seen->threads.size(), static_cast<std::size_t>(workers));
  EXPECT_EQ(seen->names, std::set<std::string>{"flowloom-runloop"});
  EXPECT_TRUE(seen->all_on_pool);
  // The test body runs on a gtest thread, so the thread-local flag is false here.
  EXPECT_FALSE(on_run_loop_thread());
}

TEST(RunLoopPoolTest, BlockOnReturnsValuesIncludingMoveOnlyAndVoid) {
  EXPECT_EQ(block_on([]() -> asio::awaitable<std::string> { co_return "value"; }()), "value");
  auto owned = block_on([]() -> asio::awaitable<std::unique_ptr<int>> {
    co_return std::make_unique<int>(7);
  }());
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(*owned, 7);
  bool ran = false;
  block_on([](bool& flag) -> asio::awaitable<void> {
    flag = true;
    co_return;
  }(ran));
  EXPECT_TRUE(ran);
}

TEST(RunLoopPoolTest, BlockOnRethrowsTheTasksException) {
  try {
    block_on([]() -> asio::awaitable<int> {
      // The co_return makes the lambda a coroutine, so the exception is stored in the task and
      // rethrown by block_on rather than thrown by the call itself.
      throw std::runtime_error("task failed on purpose");
      co_return 0;
    }());
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task failed on purpose");
  }
}

TEST(RunLoopPoolTest, TimerAwaitedInsideATaskSleepsAtLeastItsDuration) {
  const auto start = std::chrono::steady_clock::now();
  const int result = block_on([]() -> asio::awaitable<int> {
    // Built on the task's own executor, so the wait is serviced by the pool.
    asio::steady_timer timer(co_await asio::this_coro::executor, 40ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_return 42;
  }());
  EXPECT_EQ(result, 42);
  // Measured around the whole block_on, so the elapsed time includes the 40 ms wait.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
}

class RunLoopPoolDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style re-executes the test binary for each death statement, so the child gets a
  // fresh process rather than a fork copying only the forking thread from one whose pool threads
  // already run.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A handler is plain work that nobody awaits: when it throws, whatever
// waited for its completion would wait forever, so the process ends with
// the library's message.
TEST_F(RunLoopPoolDeathTest, ThrowingHandlerEndsTheProcessWithTheLibrarysMessage) {
  // The sleep keeps the child alive while a pool thread runs the handler and ends the process;
  // hang_bound() limits the sleep if that never happens.
  EXPECT_DEATH(
      {
        asio::post(run_loop_context(), [] { throw std::runtime_error("handler boom"); });
        std::this_thread::sleep_for(testing::hang_bound());
      },
      "flowloom_tarn_core: internal failure: run-loop handler failed: handler boom");
}

TEST_F(RunLoopPoolDeathTest, BlockOnFromAPoolThreadIsFatal) {
  // The outer task runs on a pool thread, so the inner block_on there must end the process. The
  // parentheses in the expected message are escaped because it is a regular expression.
  EXPECT_DEATH(block_on([]() -> asio::awaitable<void> {
                 block_on([]() -> asio::awaitable<void> { co_return; }());
                 co_return;
               }()),
               "block_on\\(\\) called on a run-loop thread");
}

}  // namespace
}  // namespace flowloom
