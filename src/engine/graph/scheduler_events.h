// The events a run loop handles, one queue per run: what its node jobs,
// waits, timers, host and store post to it. Plain values.
#ifndef FLOWLOOM_ENGINE_GRAPH_SCHEDULER_EVENTS_H_
#define FLOWLOOM_ENGINE_GRAPH_SCHEDULER_EVENTS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "engine/base/result.h"
#include "engine/graph/graph_state.h"
#include "engine/graph/node_executor.h"
#include "engine/json/json.h"
#include "engine/runtime/async_queue.h"
#include "engine/waits/wait_records.h"

namespace flowloom {

struct NodeFinished {
  uint64_t sequence;
  uint64_t job;      // its id in the run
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
  uint64_t execution = 0;  // the NodeContext's number of this call
};
struct WaitResumed {
  std::string node;
  Json arg;
  WaitEvent event;
  uint64_t wait_id;
};
struct WaitFailed {
  Error error;
};
struct RunStopped {
  Error reason;
};
struct RetryDue {
  uint64_t timer;  // the key of the timer that fired
  uint64_t job;    // its id in the run
  std::string node;
  Json arg;
  uint64_t attempt;  // of the call to make now
};
// The timeout of the node job `sequence` passed.
struct NodeTimedOut {
  uint64_t sequence;
};
// A job a journal hands to its run.
struct JournaledJob {
  enum class State {
    kPending,  // dispatched at once
    kRetry,    // dispatched after `retry_delay` seconds
    kWaiting,  // suspended: its journal watches the wait
    kJoining,  // a send that arrived at `join`, in arrival order (by id)
  };
  State state = State::kPending;
  uint64_t id = 0;  // the job's id in its run, never used again
  std::string node;
  Json arg;
  uint64_t attempt = 1;
  double retry_delay = 0;
  // The run gate's key for channel values the job's callback carries (0:
  // none): their fate at the run's end is the journal's.
  uint64_t held = 0;
  // What ended its wait, for the node_resumed event of a job whose wait the
  // journal ended.
  Json wait_event;
  SendJoin join;  // kJoining
};

// What the run's journal learned elsewhere (its store's commit or check
// ended), applied on the run's coroutine while the journal lives: the
// suspended jobs whose waits ended, or the journal's failure, which ends
// the run.
struct JournalNews {
  std::function<Result<std::vector<JournaledJob>>()> apply;
};
using SchedulerEvent =
    std::variant<NodeFinished, WaitResumed, WaitFailed, RunStopped, RetryDue, JournalNews, NodeTimedOut>;
using EventQueue = AsyncQueue<SchedulerEvent>;

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_GRAPH_SCHEDULER_EVENTS_H_
