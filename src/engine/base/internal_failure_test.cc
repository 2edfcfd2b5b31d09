/*
 * Checks the internal-failure paths. A report writes its line and returns, and escaped exceptions
 * are described. A fatal failure aborts after one line, prefixed unless the message already names
 * the library. A terminate inside a LibraryWork scope ends with the library's line naming the
 * exception. A HostCode scope nested in it hands the terminate back to the previous handler.
 */
#include "engine/base/internal_failure.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "engine/testing/pool_test_support.h"

namespace flowloom {
namespace {

TEST(InternalFailureTest, ReportWritesOneLineAndReturns) {
  testing::FdCapture err(STDERR_FILENO);
  report_internal_failure("node job failed: ", "boom");
  // With no detail, the line is the message followed only by the newline.
  report_internal_failure("no detail");
  EXPECT_EQ(err.text(), "node job failed: boom\nno detail\n");
}

TEST(InternalFailureTest, DescribesEscapedExceptions) {
  struct NotAStdException {};
  EXPECT_EQ(describe_exception(std::make_exception_ptr(std::runtime_error("broken"))), "broken");
  EXPECT_EQ(describe_exception(std::make_exception_ptr(NotAStdException{})), "unknown exception");
}

TEST(InternalFailureDeathTest, FatalWritesItsLineAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fatal_internal_failure("broken invariant: ", "example"), ::testing::KilledBySignal(SIGABRT),
              "^flowloom_tarn_core: internal failure: broken invariant: example\n$");
  // This message starts with the library name, so fatal_internal_failure adds no prefix.
  EXPECT_EXIT(fatal_internal_failure("flowloom_tarn_core: memory exhausted"), ::testing::KilledBySignal(SIGABRT),
              "^flowloom_tarn_core: memory exhausted\n$");
}

// The C++ runtime ending the process inside library work ends with the
// library's line; outside, the handler that was there before runs.
TEST(InternalFailureDeathTest, TerminateInsideLibraryWorkEndsWithTheLibrarysLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        LibraryWork work;
        try {
          throw std::runtime_error("escaped");
        } catch (...) {
          std::terminate();
        }
      },
      ::testing::KilledBySignal(SIGABRT),
      "flowloom_tarn_core: internal failure: the C.. runtime had to end the process: escaped");
  // HostCode zeroes the work depth, so on_terminate defers to the runtime's default handler and
  // its own message.
  EXPECT_EXIT(
      {
        LibraryWork work;
        HostCode host;
        std::terminate();
      },
      ::testing::KilledBySignal(SIGABRT), "terminate called without an active exception");
}

}  // namespace
}  // namespace flowloom
