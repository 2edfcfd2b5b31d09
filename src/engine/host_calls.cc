/*
 * Blocking host calls that run an engine coroutine to completion with block_on and turn a fired
 * Interruption into an Error carrying kInterruptedMessage. run_graph_to_end and wait_for first
 * install the Interruption's stop hook, which requests a RunStop or abandons the wait;
 * receive_stream_event installs none. The fired flag is read only after block_on returns, so a
 * result produced in the meantime is discarded.
 */
#include "engine/host_calls.h"

#include <cxxabi.h>

#include <exception>
#include <memory>
#include <utility>

#include "engine/forced_unwind.h"
#include "engine/notifier.h"
#include "engine/output_streams.h"
#include "engine/wait_evaluation.h"

namespace flowloom {

FLOWLOOM_LETS_FORCED_UNWIND_PASS Result<Json> run_graph_to_end(RunInputs inputs, Interruption* interruption) {
  const Engine engine = inputs.engine;
  if (interruption != nullptr) {
    // A RunStop is created only when the caller gave none, and the hook shares that same object
    // with the run; this must happen before inputs is moved below.
    if (!inputs.stop) inputs.stop = std::make_shared<RunStop>();
    interruption->stop = [stop = inputs.stop] { stop->request(); };
  }
  try {
    Result<Json> result = block_on(run_graph(std::move(inputs)), interruption);
    // Streams are closed before the interruption check, so an interrupted run still closes them.
    engine.close_all_streams();
    if (interruption != nullptr && interruption->fired) return Error{kInterruptedMessage};
    return result;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    engine.close_all_streams();
    throw;
  }
}

Result<WaitEvent> wait_for(const Engine& engine, std::vector<WaitCondition> conditions, CheckKind kind,
                           Interruption* interruption) {
  std::shared_ptr<WaitAbandon> abandon;
  if (interruption != nullptr) {
    abandon = std::make_shared<WaitAbandon>();
    interruption->stop = [abandon] { abandon->abandon(); };
  }
  auto wait = kind == CheckKind::kAllOf ? wait_for_all_of_async(engine, std::move(conditions), abandon)
                                        : wait_for_any_of_async(engine, std::move(conditions), abandon);
  Result<WaitEvent> event = block_on(std::move(wait), interruption);
  // A value taken just before the abandonment goes back with the event.
  if (interruption != nullptr && interruption->fired) return Error{kInterruptedMessage};
  return event;
}

Result<std::optional<Json>> receive_stream_event(const Engine& engine, std::string_view name,
                                                 Interruption* interruption) {
  std::shared_ptr<StreamEventQueue> stream = engine.streams->find_stream(name);
  // An unknown stream name yields success with no event, not an error.
  if (!stream) return std::optional<Json>();
  std::optional<Json> event = block_on(stream->pop(), interruption);
  if (interruption != nullptr && interruption->fired) {
    if (event) stream->push_front(std::move(*event));  // taken just before the cancellation
    return Error{kInterruptedMessage};
  }
  return event;
}

}  // namespace flowloom
