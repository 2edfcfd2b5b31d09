// Blocking operations for hosts: how the C interface and the Python module
// have the engine do work on their behalf.
//
// Each call carries out its work on the run-loop pool and blocks the calling
// thread (never a run-loop thread) until the work has ended; on a node
// thread the node pool runs a stand-in meanwhile. When the stand-in cannot
// be started and no other node thread is free, the work might wait for a
// node that can never run, so the call fails at once with
// kNoNodeThreadLeftMessage instead. A host may pass an
// InterruptCheck, which the waiting step polls: once it answers true, the
// call stops its work as each function says and returns with the error
// "interrupted". Exceptions of the engine itself (internal failures)
// propagate to the caller.
#ifndef FLOWLOOM_ENGINE_HOST_HOST_CALLS_H_
#define FLOWLOOM_ENGINE_HOST_HOST_CALLS_H_

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/host/engine.h"
#include "engine/json/json.h"
#include "engine/host/run_request.h"
#include "engine/waits/wait_parts.h"
#include "engine/waits/wait_records.h"

namespace flowloom {

// A host's check for a request to stop a blocking call (Ctrl-C, for
// Python). Polled on the blocked thread at least every 100 ms, never with an
// engine lock held; true once the call must stop. Not called again after it
// has answered true. An empty check is never polled.
using InterruptCheck = std::function<bool()>;

// The message of a call that its InterruptCheck stopped.
inline constexpr char kInterruptedMessage[] = "interrupted";

// The message of a blocking call made on a scheduler (run-loop) thread:
// from a completion-style callback, which runs there and must return at
// once. Waiting there would stall every run of the thread, its own too.
inline constexpr char kSchedulerThreadMessage[] =
    "this call blocks, and a completion-style callback (which runs on one of the library's scheduler threads) must "
    "return at once: make it from another thread";

// The message of a call made on a node thread when no node thread would be
// left to run other nodes while it blocked.
inline constexpr char kNoNodeThreadLeftMessage[] =
    "no node thread is left to run other nodes while this call blocks: a stand-in node thread could not be started";

// Starts the request's stream mode (if any; its failure is returned and no
// run starts), runs the graph to its end, then closes the engine's output
// streams, whatever happened (a failure, an interruption, an exception).
// Interrupted: the run schedules nothing more and ends at once; callbacks
// already running finish on their own.
Result<Json> run_graph_to_end(const Engine& engine, RunRequest request, const InterruptCheck& interrupted = {});

// Waits until any (kAnyOf) or all (kAllOf) of `conditions` hold. The event's
// channel values go back to their channels unless the caller marks them
// delivered. Interrupted: the wait is abandoned and takes no value.
Result<WaitEvent> wait_for(const Engine& engine, std::vector<WaitCondition> conditions, WaitKind kind,
                           const InterruptCheck& interrupted = {});

// The next event of the output stream named `name`: nullopt at once while
// streaming is off or for an unknown name, and once the stream is closed.
// The engine is used only to find the stream; the receive then holds the
// stream itself, so it ends when the stream closes (close_all_streams, a
// run's end), whatever happens to the engine. Interrupted: no event is taken.
Result<std::optional<Json>> receive_stream_event(const Engine& engine, std::string_view name,
                                                 const InterruptCheck& interrupted = {});

// Sends a "custom" event {"data": data} to the run whose callback the
// calling thread is in (dropped when that run asks for no custom events).
// Fails with kEmitOutsideCallbackMessage on any other thread.
Status emit_run_event(Json data);

inline constexpr char kEmitOutsideCallbackMessage[] = "a run event can only be sent from inside a run's callback";

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_HOST_HOST_CALLS_H_
