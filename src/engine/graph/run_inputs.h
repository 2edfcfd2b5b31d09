// What a graph run is given: its graph ends, state, callbacks, lock table,
// controls, the engine parts it uses, and how its host stops and watches it.
// Plain values; no thread runs here.
#ifndef FLOWLOOM_ENGINE_GRAPH_RUN_INPUTS_H_
#define FLOWLOOM_ENGINE_GRAPH_RUN_INPUTS_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/graph/field_locks.h"
#include "engine/graph/node_executor.h"
#include "engine/graph/run_controls.h"
#include "engine/graph/run_events.h"
#include "engine/graph/run_gate.h"
#include "engine/graph/run_journal.h"
#include "engine/graph/run_stop.h"
#include "engine/json/json.h"
#include "engine/waits/wait_parts.h"

namespace flowloom {

// The engine parts a run uses; the run holds them until it ends.
struct RunParts {
  WaitParts waits;
  // Fields changed by the engine's latest run (relaxed: a statistic).
  std::shared_ptr<std::atomic<uint64_t>> updated_fields;
};

struct RunInputs {
  std::string entry_point;
  std::string finish_point;
  Json initial_state;
  Json initial_input;  // the entry node's argument
  std::shared_ptr<const NodeLockTable> lock_table;  // may be null: no locks
  std::shared_ptr<NodeExecutor> executor;
  RunParts parts;
  RunControls controls;
  std::shared_ptr<RunStop> stop;  // may be null
  std::shared_ptr<RunGate> gate;  // may be null; the run then makes its own
  // The run's events, without the final one (its host adds that); null when
  // the host asked for none, and the run then spends nothing on them.
  std::shared_ptr<RunEvents> events;
  // What the run keeps of itself beyond its memory; null for a run kept in
  // memory only. A journal may begin the run where it left off (entry,
  // state and input above are then unused).
  std::unique_ptr<RunJournal> journal;
  std::string id = {};  // the run's (its callbacks' NodeContext); made up when empty
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_GRAPH_RUN_INPUTS_H_
