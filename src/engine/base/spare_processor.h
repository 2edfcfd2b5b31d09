// Whether the machine has a processor to spare, for threads deciding
// between spinning and parking.
//
// A spinning thread makes a hand-off cheap only while its partner runs on
// another processor and nothing else wants the spinner's own. When every
// processor is taken, a spinner burns the time slice its partner (or another
// process) needs, and waking a parked thread is cheap anyway, because its
// processor is awake. So threads spin only while the machine's runnable
// threads, the spinner included, do not outnumber its online processors.
//
// The count is the kernel's instantaneous number of runnable threads
// (/proc/loadavg), read at most once every kSpareProcessorRefresh by
// whichever thread asks first after it, so the answer costs one clock
// reading on almost every call. The machine counts as busy only after two
// crowded readings in a row: a single one may be no more than the moment a
// hand-off wakes a thread of this process. Where the count cannot be read,
// every processor counts as spare, so threads spin as they would on a quiet
// machine.
#ifndef FLOWLOOM_ENGINE_BASE_SPARE_PROCESSOR_H_
#define FLOWLOOM_ENGINE_BASE_SPARE_PROCESSOR_H_

#include <chrono>
#include <optional>

namespace flowloom {

inline constexpr std::chrono::microseconds kSpareProcessorRefresh{50};

// False when the machine's runnable threads, the caller included, outnumbered
// its online processors at the last two readings (the last one at most
// kSpareProcessorRefresh ago); true otherwise.
// Any thread; never blocks.
bool spare_processor();

// Fixes the answer of spare_processor() (for tests); nullopt measures again.
void test_force_spare_processor(std::optional<bool> answer);

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_BASE_SPARE_PROCESSOR_H_
