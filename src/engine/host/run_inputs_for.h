// The run loop's inputs for a host's request. Internal to the host layer.
#ifndef FLOWLOOM_ENGINE_HOST_RUN_INPUTS_FOR_H_
#define FLOWLOOM_ENGINE_HOST_RUN_INPUTS_FOR_H_

#include <memory>

#include "engine/graph/run_inputs.h"
#include "engine/host/engine.h"
#include "engine/host/run_request.h"

namespace flowloom {

// Turns a decoded request into the run loop's inputs for one run, consuming the request. Its
// members are moved out, the engine adds its run parts, and the caller supplies the run's stop and
// gate.
inline RunInputs run_inputs_for(const Engine& engine, RunRequest request, std::shared_ptr<RunStop> stop,
                                std::shared_ptr<RunGate> gate) {
  // The arguments are positional, so their order must match RunInputs. The locks become one
  // shared, read-only table.
  return RunInputs{std::move(request.entry),
                   std::move(request.finish),
                   std::move(request.state),
                   std::move(request.input),
                   std::make_shared<const NodeLockTable>(std::move(request.locks)),
                   std::move(request.executor),
                   engine.run_parts(),
                   std::move(request.controls),
                   std::move(stop),
                   std::move(gate),
                   nullptr,
                   nullptr,
                   std::move(request.id)};
}

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_HOST_RUN_INPUTS_FOR_H_
