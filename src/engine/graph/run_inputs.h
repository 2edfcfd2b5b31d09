// What a graph run is given: its graph ends, state, callbacks, lock table,
// engine and an optional stop. Plain values; no thread runs here.
#ifndef FLOWLOOM_ENGINE_GRAPH_RUN_INPUTS_H_
#define FLOWLOOM_ENGINE_GRAPH_RUN_INPUTS_H_

#include <functional>
#include <memory>
#include <string>

#include "engine/base/mutex.h"
#include "engine/graph/engine.h"
#include "engine/graph/field_locks.h"
#include "engine/graph/node_executor.h"
#include "engine/json/json.h"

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
  Mutex mu_;
  bool requested_ GUARDED_BY(mu_) = false;
  std::function<void()> wake_ GUARDED_BY(mu_);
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

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_GRAPH_RUN_INPUTS_H_
