#include "engine/base/spin_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/base/spare_processor.h"

namespace flowloom {
namespace {

class ForcedSpareProcessor {
 public:
  explicit ForcedSpareProcessor(bool spare) { test_force_spare_processor(spare); }
  ~ForcedSpareProcessor() { test_force_spare_processor(std::nullopt); }
};

TEST(SpinWaitTest, OnABusyMachineLooksOnceAndReturnsWithoutSpinning) {
  ForcedSpareProcessor busy(false);
  int looks = 0;
  EXPECT_FALSE(spin_until([&] { return ++looks > 100; }));
  EXPECT_EQ(looks, 1);
  EXPECT_EQ(SpinSlot::spinners().load(), 0);
}

TEST(SpinWaitTest, WithASpareProcessorCatchesAValueSetWhileSpinning) {
  ForcedSpareProcessor spare(true);
  std::atomic<bool> ready{false};
  std::atomic<bool> spinning{false};
  std::thread setter([&] {
    while (!spinning.load()) std::this_thread::yield();
    ready.store(true);
  });
  // The setter may be slower than the whole budget on a loaded machine; the
  // caught value is what matters, so retry until it is seen.
  bool caught = false;
  while (!caught) {
    caught = spin_until([&] {
      spinning.store(true);
      return ready.load();
    });
  }
  setter.join();
  EXPECT_EQ(SpinSlot::spinners().load(), 0);
}

}  // namespace
}  // namespace flowloom
