#include "module_state.h"

#include <atomic>

namespace flowloom::python {
namespace {

std::atomic<const ModuleState*> published_state{nullptr};

}  // namespace

const ModuleState* module_state() { return published_state.load(std::memory_order_acquire); }

void publish_module_state(const ModuleState& state) {
  // Never freed: node threads may read it while the process exits.
  published_state.store(new ModuleState(state), std::memory_order_release);
}

}  // namespace flowloom::python
