#include "engine/base/spare_processor.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace flowloom {
namespace {

using Clock = std::chrono::steady_clock;

int64_t nanoseconds_since_epoch(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The machine's runnable threads now, from the fourth field of
// /proc/loadavg ("0.12 0.34 0.56 <runnable>/<threads> <last pid>"); -1 when
// it cannot be read. `loadavg` is a descriptor kept open for the process.
long runnable_threads(int loadavg) {
  char text[128];
  const ssize_t length = pread(loadavg, text, sizeof text - 1, 0);
  if (length <= 0) return -1;
  text[length] = '\0';
  const char* field = text;
  for (int spaces = 0; spaces < 3; ++field) {
    if (*field == '\0') return -1;
    if (*field == ' ') ++spaces;
  }
  char* end = nullptr;
  const long runnable = std::strtol(field, &end, 10);
  return end != field && *end == '/' ? runnable : -1;
}

// The process-wide reading. Thread safety: any thread; a reading is taken by
// the one thread that moves refresh_after_ forward, and others use the last
// answer meanwhile. Constant after construction: the descriptor and the
// processor count (a descriptor stays valid in a child of fork()).
class SpareProcessorProbe {
 public:
  SpareProcessorProbe()
      : loadavg_(open("/proc/loadavg", O_RDONLY | O_CLOEXEC)), online_(sysconf(_SC_NPROCESSORS_ONLN)) {}

  bool answer() {
    const int forced = forced_.load(std::memory_order_relaxed);
    if (forced >= 0) return forced == 1;
    if (loadavg_ < 0 || online_ <= 0) return true;
    const int64_t now = nanoseconds_since_epoch(Clock::now());
    int64_t due = refresh_after_.load(std::memory_order_relaxed);
    if (now >= due && refresh_after_.compare_exchange_strong(
                          due, now + std::chrono::nanoseconds(kSpareProcessorRefresh).count(),
                          std::memory_order_relaxed)) {
      const long runnable = runnable_threads(loadavg_);
      const bool crowded = runnable >= 0 && runnable > online_;
      // One crowded reading may be a moment of the process's own hand-offs;
      // two in a row are a machine that stays busy.
      const bool was_crowded = last_crowded_.exchange(crowded, std::memory_order_relaxed);
      spare_.store(!(crowded && was_crowded), std::memory_order_relaxed);
    }
    return spare_.load(std::memory_order_relaxed);
  }

  void force(std::optional<bool> answer) {
    forced_.store(answer ? static_cast<int>(*answer) : -1, std::memory_order_relaxed);
  }

 private:
  const int loadavg_;
  const long online_;
  std::atomic<int64_t> refresh_after_{0};  // steady clock, nanoseconds since its epoch
  std::atomic<bool> spare_{true};
  std::atomic<bool> last_crowded_{false};  // the previous reading
  std::atomic<int> forced_{-1};  // -1: measure; 0 or 1: the forced answer
};

SpareProcessorProbe& probe() {
  static auto* instance = new SpareProcessorProbe();  // never destroyed: threads use it until exit
  return *instance;
}

}  // namespace

bool spare_processor() { return probe().answer(); }

void test_force_spare_processor(std::optional<bool> answer) { probe().force(answer); }

}  // namespace flowloom
