/*
 * Checks the pool-size helpers against tables: parse_pool_size on raw text, pool_size_from_env
 * reading a variable with a fallback and a minimum, and default_pool_size against the calling
 * thread's processor affinity. The environment test sets or unsets kVariable for each row and
 * unsets it at the end. The affinity test narrows the thread to one processor, then restores the
 * original set before its last expectation.
 */
#include "engine/runtime/pool_size.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <string>

namespace flowloom {
namespace {

// Written and cleared only by the environment test below.
constexpr char kVariable[] = "FLOWLOOM_TEST_ONLY_POOL_SIZE";

TEST(PoolSizeTest, ParsesOptionalPlusAndDigitsInsideUnicodeWhiteSpace) {
  struct Case {
    std::string value;
    std::optional<uint64_t> parsed;
  };
  // A nullopt row marks text the parser must reject. The rows allow at most a single leading plus
  // and surrounding white space around decimal digits, up to the 64-bit maximum.
  const Case cases[] = {
      {"8", 8},
      {" 8 ", 8},
      {"\t\n8\r\n", 8},
      {"\xC2\xA0" "8" "\xE3\x80\x80", 8},  // U+00A0 and U+3000
      {"\xE2\x80\x83+8\xE2\x80\xA9", 8},   // U+2003 and U+2029
      {"+3", 3},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_C(18446744073709551615)},
      {"18446744073709551616", std::nullopt},  // one past 64 bits
      {"99999999999999999999", std::nullopt},
      {"-2", std::nullopt},
      {"-0", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++3", std::nullopt},
      {"+ 3", std::nullopt},
      {"3 3", std::nullopt},
      {"abc", std::nullopt},
      {"8a", std::nullopt},
      {"0x10", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\xEF\xBC\x98", std::nullopt},  // fullwidth digit eight
      {"\xE2\x80\x8B" "8", std::nullopt},  // U+200B is not white space
      {"8\xFF", std::nullopt},             // not UTF-8
      {"\xC2" "8", std::nullopt},
  };
  // The brackets make leading or trailing white space visible in a failure message.
  for (const Case& c : cases) EXPECT_EQ(parse_pool_size(c.value), c.parsed) << "[" << c.value << "]";
}

TEST(PoolSizeTest, FromEnvFallsBackAndAppliesTheMinimum) {
  struct Case {
    const char* value;  // nullptr: unset
    uint64_t fallback;
    uint64_t minimum;
    uint64_t expected;
  };
  // Worked rows: "0" parses to 0 and is raised to the minimum 1. "2" with minimum 3 gives 3. "x"
  // with fallback 0 still yields 1, so the minimum applies to the fallback too. "1025" and the
  // 64-bit maximum both give 1024, so the result is also capped.
  const Case cases[] = {
      {nullptr, 6, 1, 6}, {" 8 ", 6, 1, 8}, {"0", 6, 1, 1},  {"abc", 6, 1, 6},
      {"", 6, 1, 6},      {"-2", 6, 1, 6},  {"\xFF" "8", 6, 1, 6}, {"2", 6, 3, 3},
      {"x", 0, 1, 1},     {"1024", 6, 1, 1024},  {"1025", 6, 1, 1024}, {"18446744073709551615", 6, 1, 1024},
  };
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      unsetenv(kVariable);
    } else {
      setenv(kVariable, c.value, 1);
    }
    EXPECT_EQ(pool_size_from_env(kVariable, c.fallback, c.minimum), c.expected)
        << (c.value ? c.value : "(unset)");
  }
  // Leaves the variable unset so later tests in the process do not see the last row's value.
  unsetenv(kVariable);
}

TEST(PoolSizeTest, DefaultIsAvailableProcessorsButAtLeastTwo) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
  const uint64_t allowed = static_cast<uint64_t>(CPU_COUNT(&original));
  // The argument 7 is absent from the expected value: with affinity known, the result is the
  // allowed processor count, raised to 2.
  EXPECT_EQ(default_pool_size(7), std::max<uint64_t>(allowed, 2));

  // Restricted to one processor, the default is still two workers.
  int first = 0;
  while (!CPU_ISSET(first, &original)) ++first;
  // sched_getaffinity succeeded, so the set holds at least one processor and the search loop above
  // stops at the lowest one.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const uint64_t with_one_processor = default_pool_size(7);
  // The original set is restored before the expectation so a failed check cannot leave the thread
  // pinned.
  ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
  EXPECT_EQ(with_one_processor, 2u);
}

}  // namespace
}  // namespace flowloom
