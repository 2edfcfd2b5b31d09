// The events a run loop handles, one queue per run: what its node jobs,
// waits, timers, host and store post to it. Plain values.
#ifndef FLOWLOOM_ENGINE_GRAPH_SCHEDULER_EVENTS_H_
#define FLOWLOOM_ENGINE_GRAPH_SCHEDULER_EVENTS_H_

#include <cstdint>
#include <string>
#include <variant>

#include "engine/base/result.h"
#include "engine/graph/graph_state.h"
#include "engine/graph/node_executor.h"
#include "engine/json/json.h"
#include "engine/runtime/async_queue.h"
#include "engine/waits/wait_records.h"

namespace flowloom {

struct NodeFinished {
  uint64_t sequence;
  uint64_t job;      // its id in the store (0: the run is not durable)
  uint64_t attempt;  // 1 for the first call of the node with this argument
  std::string node;
  Json arg;
  NodeOutcome outcome;
  PreparedUpdate update;  // a completed outcome's update, moved out of it
  double seconds;         // how long the callback ran, or its outcome took (0 unless node events are on)
  // The job's state snapshot, handed back so that the run loop drops it: the
  // state's copy-on-write then sees every reader's reference go away on its
  // own thread, after the event queue ordered the reads before it.
  StateSnapshot snapshot;
};
struct WaitResumed {
  std::string node;
  Json arg;
  WaitEvent event;
  uint64_t wait_id;
};
struct WaitFailed {
  std::string message;
};
struct RunStopped {
  std::string reason;
};
struct RetryDue {
  uint64_t timer;  // the key of the timer that fired
  uint64_t job;    // its id in the store (0: the run is not durable)
  std::string node;
  Json arg;
  uint64_t attempt;  // of the call to make now
};
// A durable run's step has been committed, or could not be.
struct StepCommitted {
  Status status;
};
// A durable run's store may hold what one of its waits waits for: a
// channel may have gained values, or a timer is due.
struct StoreChanged {};
using SchedulerEvent =
    std::variant<NodeFinished, WaitResumed, WaitFailed, RunStopped, RetryDue, StepCommitted, StoreChanged>;
using EventQueue = AsyncQueue<SchedulerEvent>;

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_GRAPH_SCHEDULER_EVENTS_H_
