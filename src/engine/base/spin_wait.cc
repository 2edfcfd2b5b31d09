#include "engine/base/spin_wait.h"

#include <algorithm>

#include "engine/base/per_process.h"

namespace flowloom {

namespace {

// A child of fork() has none of the parent's spinning threads.
void forget_spinners() { SpinSlot::spinners().store(0, std::memory_order_relaxed); }
const bool forget_spinners_in_children = (on_fork_child(forget_spinners), true);

}  // namespace

int SpinSlot::max_spinners() {
  static const int limit = static_cast<int>(std::max<uint64_t>(1, available_processor_count()));
  return limit;
}

}  // namespace flowloom
