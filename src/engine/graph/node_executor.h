// The node callback protocol's value types and the executor interface
// through which a run has its host execute nodes.
#ifndef FLOWLOOM_ENGINE_GRAPH_NODE_EXECUTOR_H_
#define FLOWLOOM_ENGINE_GRAPH_NODE_EXECUTOR_H_

#include <string>
#include <variant>
#include <vector>

#include "engine/graph/graph_state.h"
#include "engine/json/json.h"
#include "engine/waits/wait_records.h"

namespace flowloom {

struct NodeSend {
  std::string node;
  Json arg;
};

// What one execution of a node produced.
struct NodeCompleted {
  UpdateMap update;
  std::vector<NodeSend> sends;
  NullText nulls = NullText::kRemoves;  // how `update` writes a removal
};
struct NodeSuspended {
  WaitRequest request;
};
struct NodeFailed {
  std::string message;
};
using NodeOutcome = std::variant<NodeCompleted, NodeSuspended, NodeFailed>;

// Asked by an executor right before it calls into the host for a node:
// false once the node's run has ended, and the host must then not be called
// (the job's outcome is dropped). Thread safety: the job's own thread.
class NodeStartGate {
 public:
  virtual bool open() = 0;

 protected:
  ~NodeStartGate() = default;
};

// The host side of node execution. execute() runs on a node pool thread,
// possibly for several nodes at once, and sees only its snapshot. It asks
// `start` right before it calls into the host, and reports every failure as
// NodeFailed. Implementations may be destroyed on any thread.
class NodeExecutor {
 public:
  virtual ~NodeExecutor() = default;
  virtual NodeOutcome execute(const std::string& node, const Json& arg, const StateSnapshot& state,
                              NodeStartGate& start) = 0;
};

// The outcome of a node whose run ended before its callback could start.
inline NodeOutcome node_not_started(const std::string& node) {
  return NodeFailed{"node `" + node + "` not started: its run has ended"};
}

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_GRAPH_NODE_EXECUTOR_H_
