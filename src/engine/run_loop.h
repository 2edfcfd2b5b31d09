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
#ifndef FLOWLOOM_ENGINE_RUN_LOOP_H_
#define FLOWLOOM_ENGINE_RUN_LOOP_H_

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/engine.h"
#include "engine/field_locks.h"
#include "engine/node_executor.h"
#include "engine/json.h"
#include "engine/result.h"

namespace flowloom {

// Lets a host stop a run from another thread: the run then schedules
// nothing more and ends at once with "run interrupted"; callbacks already
// running finish on their own. Thread safety: any thread; mu_ guards all.
class RunStop {
 public:
  // Stops the run it is attached to, or the run it will be attached to.
  void request();
  // For the run loop: `wake` is called (once, outside mu_) on a request,
  // also one made before attaching. Attaching an empty function detaches.
  void attach(std::function<void()> wake);

 private:
  std::mutex mu_;
  bool requested_ = false;
  std::function<void()> wake_;
};

struct RunInputs {
  std::string entry_point;
  std::string finish_point;
  Json initial_state;
  Json initial_input;  // the entry node's argument
  std::shared_ptr<const NodeLockTable> lock_table;
  std::shared_ptr<NodeExecutor> executor;
  Engine engine;
  std::shared_ptr<RunStop> stop;  // may be null
};

// Returns the final state ({"field": "<text>", ...}) or the run's error.
asio::awaitable<Result<Json>> run_graph(RunInputs inputs);

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_RUN_LOOP_H_
