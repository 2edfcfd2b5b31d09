/*
 * Implements the blocking host calls. Each one returns an error before blocking if it is on a
 * run-loop thread, then holds a BlockedNodeThread for as long as it blocks. When the host passes a
 * check, the call builds an Interruption whose stop action cancels only its own work: the run's
 * RunStop, the wait's WaitAbandon or the pop's PopCanceller. block_on waits on the work with that
 * Interruption, and fired() afterwards turns any result into kInterruptedMessage.
 */
#include "engine/host/host_calls.h"

#include <cxxabi.h>

#include <exception>
#include <memory>
#include <utility>

#include "engine/base/forced_unwind.h"
#include "engine/graph/run_loop.h"
#include "engine/host/run_inputs_for.h"
#include "engine/runtime/block_on.h"
#include "engine/runtime/node_thread_pool.h"
#include "engine/runtime/run_loop_pool.h"
#include "engine/graph/run_events.h"
#include "engine/streams/output_streams.h"
#include "engine/waits/notifier.h"
#include "engine/waits/wait_evaluation.h"

namespace flowloom {
namespace {

// The block_on interruption for a host's check, stopped by `stop`; none
// without a check.
std::optional<Interruption> interruption_for(const InterruptCheck& interrupted, std::function<void()> stop) {
  // An empty check gives no Interruption, so pointer_to hands block_on a null pointer and the wait
  // is never polled.
  if (!interrupted) return std::nullopt;
  return Interruption{interrupted, std::move(stop)};
}

Interruption* pointer_to(std::optional<Interruption>& interruption) {
  return interruption ? &*interruption : nullptr;
}

// True only once block_on has seen the check answer true and run the stop action; a call that ends
// by itself leaves it false.
bool fired(const std::optional<Interruption>& interruption) { return interruption && interruption->fired; }

}  // namespace

FLOWLOOM_LETS_FORCED_UNWIND_PASS Result<Json> run_graph_to_end(const Engine& engine, RunRequest request,
                                                                const InterruptCheck& interrupted) {
  // An engine with a store is refused before any stream mode starts, so nothing needs closing on
  // this path.
  if (engine.store()) return Error{kStoreEngineMessage};
  if (on_run_loop_thread()) return Error{kSchedulerThreadMessage};
  if (request.stream_mode) {
    if (Status started = engine.start_stream(*request.stream_mode); !started) return Error{started.error()};
  }
  std::shared_ptr<RunStop> stop;
  // The RunStop exists only when a check can trigger it; without a check, run_inputs_for gets a
  // null stop.
  if (interrupted) stop = std::make_shared<RunStop>();
  std::optional<Interruption> interruption = interruption_for(interrupted, [stop] { stop->request(); });
  BlockedNodeThread blocked;
  // The stream mode has already started by this point, so this early return must close the streams
  // itself.
  if (!blocked.others_can_run()) {
    engine.close_all_streams();
    return Error{kNoNodeThreadLeftMessage};
  }
  try {
    RunInputs inputs = run_inputs_for(engine, std::move(request), std::move(stop), nullptr);
    Result<Json> result = block_on(run_graph(std::move(inputs)), pointer_to(interruption));
    // Streams are closed before the interruption is checked, so an interrupted run also leaves
    // them closed.
    engine.close_all_streams();
    if (fired(interruption)) return Error{kInterruptedMessage};
    return result;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    engine.close_all_streams();
    throw;
  }
}

Result<WaitEvent> wait_for(const Engine& engine, std::vector<WaitCondition> conditions, WaitKind kind,
                           const InterruptCheck& interrupted) {
  if (engine.store()) return Error{kStoreEngineMessage};
  if (on_run_loop_thread()) return Error{kSchedulerThreadMessage};
  BlockedNodeThread blocked;
  if (!blocked.others_can_run()) return Error{kNoNodeThreadLeftMessage};
  std::shared_ptr<WaitAbandon> abandon;
  // As with the RunStop, the WaitAbandon exists only when there is a check to fire it.
  if (interrupted) abandon = std::make_shared<WaitAbandon>();
  std::optional<Interruption> interruption = interruption_for(interrupted, [abandon] { abandon->abandon(); });
  auto wait = kind == WaitKind::kAllOf ? wait_for_all_of_async(engine.wait_parts(), std::move(conditions), abandon)
                                       : wait_for_any_of_async(engine.wait_parts(), std::move(conditions), abandon);
  Result<WaitEvent> event = block_on(std::move(wait), pointer_to(interruption));
  // A value taken just before the abandonment goes back with the event.
  if (fired(interruption)) return Error{kInterruptedMessage};
  return event;
}

Result<std::optional<Json>> receive_stream_event(const Engine& engine, std::string_view name,
                                                 const InterruptCheck& interrupted) {
  std::shared_ptr<StreamEventQueue> stream = engine.find_stream(name);
  // The lookup comes before the thread checks, so an unknown name or streaming being off returns
  // nullopt even on a run-loop thread.
  if (!stream) return std::optional<Json>();
  if (on_run_loop_thread()) return Error{kSchedulerThreadMessage};
  BlockedNodeThread blocked;
  if (!blocked.others_can_run()) return Error{kNoNodeThreadLeftMessage};
  // An interrupted receive cancels its pop.
  auto canceller = std::make_shared<PopCanceller<Json>>();
  std::optional<Interruption> interruption = interruption_for(interrupted, [canceller] { canceller->cancel(); });
  std::optional<Json> event = block_on(stream->pop(canceller), pointer_to(interruption));
  if (fired(interruption)) {
    // push_front puts the event back at the head, so the next receive still gets the events in
    // their order.
    if (event) stream->push_front(std::move(*event));  // taken just before the cancellation
    return Error{kInterruptedMessage};
  }
  return event;
}

Status emit_run_event(Json data) {
  // A false result means no run's callback is on the calling thread; that is reported to the
  // caller as an invalid request.
  if (!RunEvents::add_custom_from_callback({}, data)) {
    return Error{kEmitOutsideCallbackMessage, ErrorCode::kInvalidRequest};
  }
  return Status::success();
}

}  // namespace flowloom
