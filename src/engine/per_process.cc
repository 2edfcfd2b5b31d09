#include "engine/per_process.h"

#include <pthread.h>

#include <vector>

namespace flowloom {
namespace {

std::atomic<uint64_t> generation{0};

// Child handlers; changed only under the build mutex, which every fork()
// holds across the fork, so a child sees a whole list.
std::vector<void (*)()>& child_handlers() {
  static auto* handlers = new std::vector<void (*)()>();  // never destroyed
  return *handlers;
}

void before_fork() { per_process_detail::build_mutex().lock(); }
void after_fork_in_parent() { per_process_detail::build_mutex().unlock(); }
void after_fork_in_child() {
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
std::mutex& build_mutex() {
  static auto* mu = new std::mutex();  // never destroyed
  return *mu;
}
}  // namespace per_process_detail

uint64_t fork_generation() {
  register_fork_handlers();
  return generation.load(std::memory_order_relaxed);
}

void on_fork_child(void (*handler)()) {
  register_fork_handlers();
  std::lock_guard<std::mutex> lock(per_process_detail::build_mutex());
  child_handlers().push_back(handler);
}

}  // namespace flowloom
