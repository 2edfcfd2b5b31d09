/*
 * Tests the pieces that do not depend on the DEBUG switch: which DEBUG values turn it on, how
 * thread names are kept and cut for the operating system, and that log_line writes nothing while
 * the switch is off. Each thread-name case runs on a fresh thread, so one case's name never
 * carries into the next case or onto the main thread.
 */
#include "engine/runtime/diagnostics.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "engine/testing/pool_test_support.h"

namespace flowloom {
namespace {

TEST(DebugSwitchTest, OnOnlyForOneOnYesTrueAfterTrimAndAsciiLowerCase) {
  struct Case {
    std::string value;
    bool on;
  };
  const Case cases[] = {
      {"1", true},         {"on", true},     {"On", true},      {"yes", true},
      {" yes ", true},     {"TRUE", true},   {"tRuE", true},    {"\t1\n", true},
      {"\xC2\xA0on\xE3\x80\x80", true},  // Unicode blanks are trimmed too
      {"", false},         {"2", false},     {"y", false},      {"enabled", false},
      {"0", false},        {"off", false},   {"yes please", false}, {"o n", false},
      {"\xC4\xB0" "1", false},  // non-ASCII letters are not folded
      {"1\xFF", false},         // not UTF-8 counts as empty
  };
  // The brackets make leading and trailing blanks visible in a failure message.
  for (const Case& c : cases) EXPECT_EQ(debug_switch_from_value(c.value), c.on) << "[" << c.value << "]";
}

std::string os_name_of_current_thread() {
  char buffer[64] = {};
  // The 64-byte buffer is larger than the 15 bytes the operating system keeps, so the whole stored
  // name is read.
  pthread_getname_np(pthread_self(), buffer, sizeof buffer);
  return buffer;
}

TEST(ThreadNameTest, ThreadsWeDidNotStartAreUnnamed) {
  EXPECT_EQ(current_thread_name(), "unnamed");
  std::string seen;
  std::thread([&] { seen = std::string(current_thread_name()); }).join();
  EXPECT_EQ(seen, "unnamed");
}

TEST(ThreadNameTest, KeepsTheFullNameAndGivesTheOsAtMostFifteenBytes) {
  struct Case {
    std::string name;
    std::string os_name;
  };
  // "flowloom-runloop" (16 bytes) is cut to 15; in the third name the 15th and 16th bytes form one
  // two-byte UTF-8 sequence, so the cut backs off to 14.
  const Case cases[] = {
      {"flowloom-node-0", "flowloom-node-0"},
      {"flowloom-runloop", "flowloom-runloo"},
      {"abcdefghijklmn\xC3\xA9z", "abcdefghijklmn"},  // never splits a UTF-8 sequence
  };
  for (const Case& c : cases) {
    std::string full, os;
    std::thread([&] {
      set_current_thread_name(c.name);
      full = std::string(current_thread_name());
      os = os_name_of_current_thread();
    }).join();
    EXPECT_EQ(full, c.name);
    EXPECT_EQ(os, c.os_name);
  }
  EXPECT_EQ(current_thread_name(), "unnamed");  // other threads' names do not leak here
}

TEST(LogLineTest, WritesNothingWhileTheSwitchIsOff) {
  // The switch is read once per process, so this test can only run where DEBUG is off.
  if (debug_enabled()) GTEST_SKIP() << "DEBUG is on in this environment";
  testing::FdCapture out(STDOUT_FILENO);
  log_line("must not appear");
  EXPECT_EQ(out.text(), "");
}

}  // namespace
}  // namespace flowloom
