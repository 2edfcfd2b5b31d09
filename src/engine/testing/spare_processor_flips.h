// SpareProcessorFlips: for its lifetime, a thread flips the answer of
// spare_processor() between "spare" and "busy" every few microseconds, so
// that spinners start, give up and park at every point of a hand-off.
// Measuring resumes when it is destroyed. One at a time per process.
#ifndef FLOWLOOM_ENGINE_TESTING_SPARE_PROCESSOR_FLIPS_H_
#define FLOWLOOM_ENGINE_TESTING_SPARE_PROCESSOR_FLIPS_H_

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/base/spare_processor.h"

namespace flowloom::testing {

class SpareProcessorFlips {
 public:
  SpareProcessorFlips()
      : flipper_([this] {
          for (unsigned i = 0; !stop_.load(std::memory_order_relaxed); ++i) {
            test_force_spare_processor(i % 2 == 0);
            std::this_thread::sleep_for(std::chrono::microseconds(1 + i % 7 * 5));
          }
        }) {}
  ~SpareProcessorFlips() {
    stop_.store(true, std::memory_order_relaxed);
    flipper_.join();
    test_force_spare_processor(std::nullopt);
  }
  SpareProcessorFlips(const SpareProcessorFlips&) = delete;
  SpareProcessorFlips& operator=(const SpareProcessorFlips&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread flipper_;
};

}  // namespace flowloom::testing

#endif  // FLOWLOOM_ENGINE_TESTING_SPARE_PROCESSOR_FLIPS_H_
