/*
 * Puts taken values back through the registry when they were never delivered; if the registry is
 * already gone, the values go with it.
 */
#include "engine/waits/taken_values.h"

#include <exception>

#include "engine/base/internal_failure.h"
#include "engine/waits/channel_registry.h"

namespace flowloom {

void TakenValues::give_back() noexcept {
  if (taken_.empty()) return;
  // Emptying taken_ before handing the values on makes any later call a no-op.
  std::vector<FromChannel> taken = std::exchange(taken_, {});
  if (std::shared_ptr<ChannelRegistry> registry = registry_.lock()) {
    try {
      registry->give_back(std::move(taken));
    } catch (const std::exception& e) {
      // Dropping them would lose published values without a word.
      fatal_internal_failure("taken channel values could not go back to their channel: ", e.what());
    }
  }
}

}  // namespace flowloom
