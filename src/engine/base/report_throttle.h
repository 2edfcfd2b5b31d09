// ReportThrottle: lets at most one report of a kind through per interval,
// and counts those it holds back, so that a failure that repeats thousands
// of times a second is one line a second that says how often it happened.
// Thread safety: any thread; mu_ guards the window.
#ifndef FLOWLOOM_ENGINE_BASE_REPORT_THROTTLE_H_
#define FLOWLOOM_ENGINE_BASE_REPORT_THROTTLE_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/base/mutex.h"

namespace flowloom {

class ReportThrottle {
 public:
  explicit ReportThrottle(std::chrono::steady_clock::duration interval = std::chrono::seconds(1))
      : interval_(interval) {}

  // Whether this report goes out: nullopt when it is held back, otherwise
  // how many were held back since the last one that went out.
  std::optional<uint64_t> admit() LOCKS_EXCLUDED(mu_);

  // " (repeated <n> times since the last such line)", or "" for none.
  static std::string repeats_suffix(uint64_t held_back);

 private:
  const std::chrono::steady_clock::duration interval_;
  Mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_ GUARDED_BY(mu_);
  uint64_t held_back_ GUARDED_BY(mu_) = 0;
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_BASE_REPORT_THROTTLE_H_
