/*
 * Throttles repeated reports. admit() lets at most one through per interval and counts the ones it
 * rejects, and repeats_suffix() turns that count into text for the next line that goes out.
 */
#include "engine/base/report_throttle.h"

namespace flowloom {

std::optional<uint64_t> ReportThrottle::admit() {
  const auto now = std::chrono::steady_clock::now();
  MutexLock lock(&mu_);
  // The first call always passes because last_ is empty. With a 1 s interval, calls at 0, 0.3, 0.6
  // and 1.1 s return 0, nullopt, nullopt and 2.
  if (last_ && now - *last_ < interval_) {
    ++held_back_;
    return std::nullopt;
  }
  last_ = now;
  const uint64_t held_back = held_back_;
  held_back_ = 0;
  return held_back;
}

std::string ReportThrottle::repeats_suffix(uint64_t held_back) {
  if (held_back == 0) return {};
  return " (repeated " + std::to_string(held_back) + " times since the last such line)";
}

}  // namespace flowloom
