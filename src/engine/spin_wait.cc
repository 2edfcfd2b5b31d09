/*
 * Gives SpinSlot::max_spinners its value: the available processor count, raised to one if zero.
 */
#include "engine/spin_wait.h"

#include <algorithm>

#include "engine/pool_size.h"

namespace flowloom {

int SpinSlot::max_spinners() {
  // Static, so the count is taken only on the first call.
  static const int limit = static_cast<int>(std::max<uint64_t>(1, available_processor_count()));
  return limit;
}

}  // namespace flowloom
