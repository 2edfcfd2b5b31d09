// Runs with DEBUG=1 in the environment (see CMakeLists.txt): the switch is
// read once per process, so the log's output is checked in this binary only.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/diagnostics.h"
#include "engine/node_pool.h"
#include "engine/pool_test_support.h"
#include "engine/run_loop_pool.h"

namespace flowloom {
namespace {

// Splits on '\n' with getline, so "a\nb\n" gives "a" and "b": a final newline adds no empty entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The other tests expect captured output, so they depend on this switch being on.
TEST(DebugLogTest, SwitchIsOnFromTheEnvironment) { ASSERT_TRUE(debug_enabled()); }

TEST(DebugLogTest, HostThreadWithoutNameWritesExactlyOneLine) {
  testing::FdCapture out(STDOUT_FILENO);
  log_line("Engine::new()");
  // The gtest main thread has no name set, so its slot reads "unnamed"; the exact match also pins
  // one line with one trailing newline.
  EXPECT_EQ(out.text(), "[vuviruza-rizaz][unnamed] Engine::new()\n");
}

TEST(DebugLogTest, NodeJobSubmissionAndNodeThreadLines) {
  testing::Counter ran;
  testing::FdCapture out(STDOUT_FILENO);
  ASSERT_TRUE(node_pool_execute(make_pool_job([&] {
    log_line("inside node job");
    ran.add();
  })).ok());
  ASSERT_TRUE(ran.wait_for_at_least(1));
  const std::vector<std::string> lines = lines_of(out.text());
  // Two lines come from the submitting host thread and one from inside the job; waiting on the
  // counter first ensures the third is written before the capture is read.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[vuviruza-rizaz][unnamed] node_pool_execute() called");
  EXPECT_EQ(lines[1], "[vuviruza-rizaz][unnamed] thread-pool execute() called");
  // Only the index is left open, since which pool thread runs the job is not fixed; an index
  // outside 0 to 2 fails.
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(\[vuviruza-rizaz\]\[flowloom-node-[0-2]\] inside node job)")))
      << lines[2];
}

TEST(DebugLogTest, RunLoopThreadLineCarriesItsFullName) {
  testing::FdCapture out(STDOUT_FILENO);
  block_on([]() -> asio::awaitable<void> {
    log_line("inside task");
    co_return;
  }());
  // The coroutine body runs on the run loop thread, so the name slot shows that thread's name, not
  // the test thread's.
  EXPECT_EQ(out.text(), "[vuviruza-rizaz][flowloom-runloop] inside task\n");
}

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
  const std::vector<std::string> lines = lines_of(out.text());
  // 4 threads of 200 lines give 800; a split or merged line would change the count or fail the
  // match below.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesEach));
  const std::regex well_formed(R"(\[vuviruza-rizaz\]\[writer-[0-3]\] message \d+ of a line)");
  for (const std::string& line : lines) ASSERT_TRUE(std::regex_match(line, well_formed)) << line;
}

// A reader that went away must not end the process (SIGPIPE is reset to its
// default action, which would kill it), and logging works again afterwards.
TEST(DebugLogTest, ClosedStandardOutputIsIgnored) {
  struct sigaction default_action {}, previous {};
  default_action.sa_handler = SIG_DFL;
  // Forces the default action so a SIGPIPE from writing to the closed pipe would end the binary
  // instead of reaching an inherited handler.
  sigaction(SIGPIPE, &default_action, &previous);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);
  // Flushes buffered stdio output so none of it lands in the dead pipe.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(pipe_fds[1], STDOUT_FILENO);
  ::close(pipe_fds[1]);
  // With the read end closed these writes fail, and the process must keep running.
  log_line("nobody reads this");
  log_line("nor this");
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  sigaction(SIGPIPE, &previous, nullptr);

  // Capturing only after stdout and the handler are restored checks that logging still reaches the
  // real descriptor.
  testing::FdCapture out(STDOUT_FILENO);
  log_line("after");
  EXPECT_EQ(out.text(), "[vuviruza-rizaz][unnamed] after\n");
}

}  // namespace
}  // namespace flowloom
