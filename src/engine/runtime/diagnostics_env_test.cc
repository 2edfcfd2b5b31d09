// Runs with DEBUG=1 in the environment (see CMakeLists.txt): the switch is
// read once per process, so the log's output is checked in this binary only.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/block_on.h"
#include "engine/runtime/diagnostics.h"
#include "engine/runtime/node_pool.h"
#include "engine/runtime/run_loop_pool.h"
#include "engine/testing/pool_test_support.h"

namespace flowloom {
namespace {

// This binary is started with DEBUG set, so every later test here expects log_line to write to
// standard output.
TEST(DebugLogTest, SwitchIsOnFromTheEnvironment) { ASSERT_TRUE(debug_enabled()); }

TEST(DebugLogTest, HostThreadWithoutNameWritesExactlyOneLine) {
  // The test thread was never given a name, so its lines carry "unnamed".
  testing::FdCapture out(STDOUT_FILENO);
  log_line("Engine::new()");
  EXPECT_EQ(out.text(), "[vuviruza-rizaz][unnamed] Engine::new()\n");
}

// The submission logs two lines on the calling thread before the job runs, so their order is
// fixed; the third line comes from whichever node thread picked the job up.
TEST(DebugLogTest, NodeJobSubmissionAndNodeThreadLines) {
  testing::Counter ran;
  testing::FdCapture out(STDOUT_FILENO);
  ASSERT_TRUE(node_pool_execute(make_pool_job([&] {
    log_line("inside node job");
    ran.add();
  })).ok());
  // Waits until the job has run, so its line is already in the capture when the text is read.
  ASSERT_TRUE(ran.wait_for_at_least(1));
  const std::vector<std::string> lines = testing::lines_of(out.text());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[vuviruza-rizaz][unnamed] node_pool_execute() called");
  EXPECT_EQ(lines[1], "[vuviruza-rizaz][unnamed] thread-pool execute() called");
  const std::set<std::string> any_node_thread = {
      "[vuviruza-rizaz][flowloom-node-0] inside node job",
      "[vuviruza-rizaz][flowloom-node-1] inside node job",
      "[vuviruza-rizaz][flowloom-node-2] inside node job"};  // three node threads
  EXPECT_EQ(any_node_thread.count(lines[2]), 1u) << lines[2];
}

// "flowloom-runloop" is 16 bytes, one more than the operating system keeps, so this checks that
// log lines use the full stored name.
TEST(DebugLogTest, RunLoopThreadLineCarriesItsFullName) {
  testing::FdCapture out(STDOUT_FILENO);
  block_on([]() -> asio::awaitable<void> {
    log_line("inside task");
    co_return;
  }());
  EXPECT_EQ(out.text(), "[vuviruza-rizaz][flowloom-runloop] inside task\n");
}

// Four threads write 200 lines each; the stdout mutex must make each line one whole write.
TEST(DebugLogTest, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 200;
  testing::FdCapture out(STDOUT_FILENO);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      set_current_thread_name("writer-" + std::to_string(t));
      for (int i = 0; i < kLinesEach; ++i) log_line("message " + std::to_string(i) + " of a line");
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Every line is whole, and each writer's lines appear in its own order.
  std::vector<int> next_of_writer(kThreads, 0);
  for (const std::string& line : testing::lines_of(out.text())) {
    int writer = -1, index = -1;
    // 16 bytes with %15s leave room for the NUL, and a line spliced with another thread's line
    // fails the field count or the tail.
    char tail[16] = {};
    const int fields = std::sscanf(line.c_str(), "[vuviruza-rizaz][writer-%d] message %d of a %15s",
                                   &writer, &index, tail);
    ASSERT_EQ(fields, 3) << line;
    ASSERT_TRUE(writer >= 0 && writer < kThreads) << line;
    EXPECT_EQ(std::string(tail), "line") << line;
    // Each writer's index must follow its previous one, which proves per-writer order.
    EXPECT_EQ(index, next_of_writer[writer]++) << line;
  }
  // Every writer must reach 200, so no line was lost.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next_of_writer[t], kLinesEach) << "writer " << t;
}

// A reader that went away must not end the process (SIGPIPE is reset to its
// default action, which would kill it), and logging works again afterwards.
TEST(DebugLogTest, ClosedStandardOutputIsIgnored) {
  // SIGPIPE is reset to its default action, which ends the process, so only log_line's own
  // blocking and consuming of the signal keeps the test alive.
  struct sigaction default_action {}, previous {};
  default_action.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &default_action, &previous);
  int pipe_fds[2];
  // With the read end closed, every write to this pipe fails with a broken pipe.
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);
  // Flushed first, so that earlier buffered output does not land in the dead pipe.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(pipe_fds[1], STDOUT_FILENO);
  ::close(pipe_fds[1]);
  log_line("nobody reads this");
  // A second write after a failed one checks that the failure left standard output usable.
  log_line("nor this");
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  sigaction(SIGPIPE, &previous, nullptr);

  testing::FdCapture out(STDOUT_FILENO);
  // This line only appears if the earlier failures cleared the stream's error state.
  log_line("after");
  EXPECT_EQ(out.text(), "[vuviruza-rizaz][unnamed] after\n");
}

}  // namespace
}  // namespace flowloom
