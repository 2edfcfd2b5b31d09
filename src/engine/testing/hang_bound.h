// The longest time a test waits for something that should happen promptly.
#ifndef FLOWLOOM_ENGINE_TESTING_HANG_BOUND_H_
#define FLOWLOOM_ENGINE_TESTING_HANG_BOUND_H_

#include <chrono>
#include <cstdlib>

namespace flowloom::testing {

// 5 s, times FLOWLOOM_TEST_TIMEOUT_MULTIPLIER when that is a positive number
// (sanitizer runs are slower).
inline std::chrono::milliseconds hang_bound() {
  double multiplier = 1.0;
  if (const char* text = std::getenv("FLOWLOOM_TEST_TIMEOUT_MULTIPLIER")) {
    const double parsed = std::atof(text);
    if (parsed > 0) multiplier = parsed;
  }
  return std::chrono::milliseconds(static_cast<long long>(5000 * multiplier));
}

}  // namespace flowloom::testing

#endif  // FLOWLOOM_ENGINE_TESTING_HANG_BOUND_H_
