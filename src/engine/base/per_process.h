// Process-wide objects that survive fork(), and the processors a process has.
//
// A child made by fork() has only the thread that called fork(): the pools'
// threads, and any lock they held, are not there. So every process-wide
// object with threads is a PerProcess: built on first use, and built afresh
// on first use in a child (the parent's copy is left alone, never used and
// never destroyed). The fork generation tells processes apart: 0 in the
// process that loaded the library, one more in each child.
#ifndef FLOWLOOM_ENGINE_BASE_PER_PROCESS_H_
#define FLOWLOOM_ENGINE_BASE_PER_PROCESS_H_

#include <atomic>
#include <cstdint>
#include <utility>

#include "engine/base/mutex.h"

namespace flowloom {

// This process's fork generation. Any thread.
uint64_t fork_generation();

// Runs `handler` in every child made by fork() from now on, on the child's
// only thread, before fork() returns there; for process-wide state that must
// start afresh. Handlers run in the order they were added.
void on_fork_child(void (*handler)());

// Processors available to the process (its affinity mask), or 0 when that
// cannot be determined. Any thread.
uint64_t available_processor_count();

namespace per_process_detail {
// Serialises building PerProcess objects. Held across fork() (taken in the
// fork handlers), so a child never inherits it locked.
Mutex& build_mutex();
}  // namespace per_process_detail

// Thread safety: get() from any thread; concurrent first callers of a
// process wait for one build. Ownership: each process's object is leaked on
// purpose: its threads may use it until the process exits.
template <class T>
class PerProcess {
 public:
  template <class Build>
  T& get(Build&& build) {
    const uint64_t generation = fork_generation();
    T* object = object_.load(std::memory_order_acquire);
    if (object != nullptr && generation_.load(std::memory_order_acquire) == generation) return *object;
    MutexLock lock(&per_process_detail::build_mutex());
    object = object_.load(std::memory_order_relaxed);
    if (object == nullptr || generation_.load(std::memory_order_relaxed) != generation) {
      object = std::forward<Build>(build)();
      generation_.store(generation, std::memory_order_release);
      object_.store(object, std::memory_order_release);
    }
    return *object;
  }

 private:
  // Read together: a reader that sees this process's generation also sees
  // the object built for it (both stored under the build mutex, the object
  // last).
  std::atomic<T*> object_{nullptr};
  std::atomic<uint64_t> generation_{0};
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_BASE_PER_PROCESS_H_
