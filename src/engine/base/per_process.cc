#include "engine/base/per_process.h"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace flowloom {
namespace {

std::atomic<uint64_t> generation{0};

// Processors in the calling thread's affinity mask, or 0 when unknown.
// Grows the mask for machines with more CPUs than the default set holds.
uint64_t affinity_processor_count() {
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    const int error = errno;
    CPU_FREE(set);
    if (rc == 0) return static_cast<uint64_t>(count);
    if (error != EINVAL) return 0;
  }
  return 0;
}

// Child handlers; changed only under the build mutex, which every fork()
// holds across the fork, so a child sees a whole list.
std::vector<void (*)()>& child_handlers() EXCLUSIVE_LOCKS_REQUIRED(per_process_detail::build_mutex()) {
  static auto* handlers = new std::vector<void (*)()>();  // never destroyed
  return *handlers;
}

// The build mutex is taken in the prepare handler and let go in the other
// two, a pairing the analysis cannot see; the child runs its handlers alone.
void before_fork() NO_THREAD_SAFETY_ANALYSIS { per_process_detail::build_mutex().lock(); }
void after_fork_in_parent() NO_THREAD_SAFETY_ANALYSIS { per_process_detail::build_mutex().unlock(); }
void after_fork_in_child() NO_THREAD_SAFETY_ANALYSIS {
  generation.fetch_add(1, std::memory_order_relaxed);
  per_process_detail::build_mutex().unlock();  // locked by this very thread before the fork
  for (void (*handler)() : child_handlers()) handler();
}

void register_fork_handlers() {
  static const bool registered = [] {
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return true;
  }();
  (void)registered;
}

}  // namespace

namespace per_process_detail {
Mutex& build_mutex() {
  static auto* mu = new Mutex();  // never destroyed
  return *mu;
}
}  // namespace per_process_detail

uint64_t fork_generation() {
  register_fork_handlers();
  return generation.load(std::memory_order_relaxed);
}

void on_fork_child(void (*handler)()) {
  register_fork_handlers();
  MutexLock lock(&per_process_detail::build_mutex());
  child_handlers().push_back(handler);
}

uint64_t available_processor_count() {
  const uint64_t from_affinity = affinity_processor_count();
  if (from_affinity > 0) return from_affinity;
  return std::thread::hardware_concurrency();
}

}  // namespace flowloom
