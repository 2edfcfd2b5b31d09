// The run loop: executes one graph run from its entry node until the finish
// node completes, nothing is left in flight or waiting, or the first error.
//
// A run is one coroutine on the run-loop pool; it never blocks a thread while
// it waits for events. Node callbacks run on the node pool through the run's
// NodeExecutor; suspended nodes wait in waiter tasks of their own. The run
// holds its own references to the engine's parts, the executor and the lock
// table until it ends. When it ends, jobs already handed out still run (their
// results are dropped) and the waits of suspended nodes are abandoned: they
// take no further channel values.
#ifndef FLOWLOOM_ENGINE_GRAPH_RUN_LOOP_H_
#define FLOWLOOM_ENGINE_GRAPH_RUN_LOOP_H_

#include <asio/awaitable.hpp>

#include "engine/base/result.h"
#include "engine/graph/run_inputs.h"
#include "engine/json/json.h"

namespace flowloom {

// Returns the final state ({"field": "<text>", ...}) or the run's error.
asio::awaitable<Result<Json>> run_graph(RunInputs inputs);

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_GRAPH_RUN_LOOP_H_
