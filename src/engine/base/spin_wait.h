// Bounded spinning before a thread parks.
//
// A hand-off to a parked thread costs a futex wake-up and two context
// switches; on a quiet machine, whose idle processors sleep, that is tens of
// microseconds here. A hand-off to a thread that is still spinning on the
// value costs well under one. Threads that expect work soon therefore spin
// for a short budget before they park: first a loop of pause instructions,
// then a loop of sched_yield, which gives the processor to any other
// runnable thread. After the budget they park as before, so an idle engine
// uses no CPU.
//
// Spinning pays only while the machine has a processor to spare
// (spare_processor.h): a thread spins only then, and stops as soon as a
// later reading says otherwise. On a busy machine it parks at once; a
// wake-up is then cheap, since no processor sleeps.
//
// SpinSlot limits the number of threads of the process that spin at once to
// the number of processors: a spinner never takes a CPU from a thread with
// real work on a machine where every CPU already has a spinner.
#ifndef FLOWLOOM_ENGINE_BASE_SPIN_WAIT_H_
#define FLOWLOOM_ENGINE_BASE_SPIN_WAIT_H_

#include <sched.h>

#include <atomic>
#include <chrono>

#include "engine/base/spare_processor.h"

namespace flowloom {

// Total time a thread spins before it parks, and the part of it spent on
// pause instructions before the spinner starts yielding.
inline constexpr std::chrono::microseconds kSpinBudget{100};
inline constexpr std::chrono::microseconds kPauseBudget{20};
// Pause rounds between two readings of the clock.
inline constexpr int kPausesPerClockReading = 16;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Thread safety: any thread. Invariant: at most max_spinners() slots are
// held at any time, counted in one process-wide atomic.
class SpinSlot {
 public:
  SpinSlot() : held_(try_acquire()) {}
  ~SpinSlot() {
    if (held_) spinners().fetch_sub(1, std::memory_order_relaxed);
  }
  SpinSlot(const SpinSlot&) = delete;
  SpinSlot& operator=(const SpinSlot&) = delete;

  explicit operator bool() const { return held_; }

  // Threads spinning now, process-wide.
  static std::atomic<int>& spinners() {
    static std::atomic<int> count{0};
    return count;
  }

 private:
  static int max_spinners();
  static bool try_acquire() {
    std::atomic<int>& count = spinners();
    int now = count.load(std::memory_order_relaxed);
    const int limit = max_spinners();
    while (now < limit) {
      if (count.compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) return true;
    }
    return false;
  }

  const bool held_;
};

// Spins until `ready()` is true or the budget is spent, if the machine has a
// processor to spare and a spin slot is free; returns ready()'s last answer.
// `ready` must be cheap and must not block (typically one atomic load).
template <class Ready>
bool spin_until(Ready&& ready) {
  if (ready()) return true;
  if (!spare_processor()) return false;
  SpinSlot slot;
  if (!slot) return false;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const Clock::time_point stop_pausing = start + kPauseBudget;
  const Clock::time_point deadline = start + kSpinBudget;
  for (Clock::time_point now = start; now < deadline; now = Clock::now()) {
    if (now < stop_pausing) {
      for (int i = 0; i < kPausesPerClockReading; ++i) {
        cpu_relax();
        if (ready()) return true;
      }
    } else {
      sched_yield();
      if (ready()) return true;
    }
    if (!spare_processor()) break;  // re-read at most every kSpareProcessorRefresh
  }
  return ready();
}

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_BASE_SPIN_WAIT_H_
