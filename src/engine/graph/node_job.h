// A node job: the work a run hands to the node pool for one execution of a
// node. It asks the run's gate before it calls the host, executes the node
// with its NodeContext set on the thread, and posts exactly one NodeFinished
// to the run's queue, either at once or, when the executor defers the
// outcome, once the host completes it.
#ifndef FLOWLOOM_ENGINE_GRAPH_NODE_JOB_H_
#define FLOWLOOM_ENGINE_GRAPH_NODE_JOB_H_

#include <cstdint>
#include <memory>
#include <string>

#include "engine/graph/graph_state.h"
#include "engine/graph/node_executor.h"
#include "engine/graph/run_events.h"
#include "engine/graph/run_gate.h"
#include "engine/graph/scheduler_events.h"
#include "engine/json/json.h"

namespace flowloom {

// What one node job is given. `run_events` (null: none) hears of the
// start, and of the callback's custom events.
struct NodeJob {
  std::shared_ptr<NodeExecutor> executor;
  std::shared_ptr<EventQueue> events;
  std::shared_ptr<RunGate> gate;
  std::shared_ptr<RunEvents> run_events;
  uint64_t held = 0;      // the gate's key for the values the node carries (0: none)
  uint64_t sequence = 0;  // the run's number for this execution
  uint64_t job = 0;       // its id in the store (0: the run is not durable)
  uint64_t attempt = 1;
  std::string node;
  Json arg;
  StateSnapshot snapshot;
  bool timed = false;  // measure how long its callback runs, also without node events
  std::shared_ptr<const std::string> run_id;  // never null
  uint64_t execution = 0;  // next_execution()'s number for this call
  bool rerun = false;      // the job may have run before a crash
};

// Body of a node job on a node pool thread: unless its run has ended,
// execute, then post exactly one NodeFinished with the snapshot (dropped
// silently once the run has ended). A deferred outcome is posted by the
// completion, once both the host has completed it and execute() has
// returned, so that the snapshot always goes back to the run loop. The run
// counts on that event: when it cannot be posted, the process ends.
void run_node_job(NodeJob job);

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_GRAPH_NODE_JOB_H_
