// NodeContext: where a node's callback runs, as the callback may ask for it
// (the hosts' context() calls): its run, its node, this execution, the step
// it belongs to and whether the step may have run before.
//
// The step id ("<run>/<job>") is the same for every attempt of one job and
// for a job run again after a crash: the key that makes a callback's side
// effects idempotent. The execution id is unique per call of a callback,
// across processes.
//
// Thread safety: a NodeContextScope sets the calling thread's context for
// its lifetime (nested scopes restore the outer one); current() reads the
// calling thread's only.
#ifndef FLOWLOOM_ENGINE_GRAPH_NODE_CONTEXT_H_
#define FLOWLOOM_ENGINE_GRAPH_NODE_CONTEXT_H_

#include <cstdint>
#include <memory>
#include <string>

#include "engine/json/json.h"

namespace flowloom {

struct NodeContext {
  std::shared_ptr<const std::string> run;  // the run's id; never null
  std::string node;
  uint64_t job = 0;        // its id in the run
  uint64_t attempt = 1;
  uint64_t execution = 0;  // from next_execution()
  bool rerun = false;      // the job was pending when a crashed or stopped drive left its run

  std::string step_id() const;
  std::string execution_id() const;
  // {"run", "node", "execution", "step", "attempt", "rerun"}
  Json value() const;

  // The calling thread's, or null outside a node's callback.
  static const NodeContext* current();
};

// A number for a new execution, unique in this process; execution_id()
// makes it unique across processes.
uint64_t next_execution();
std::string execution_id(uint64_t execution);

class NodeContextScope {
 public:
  explicit NodeContextScope(const NodeContext* context);
  ~NodeContextScope();
  NodeContextScope(const NodeContextScope&) = delete;
  NodeContextScope& operator=(const NodeContextScope&) = delete;

 private:
  const NodeContext* outer_;
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_GRAPH_NODE_CONTEXT_H_
