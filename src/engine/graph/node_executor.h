// The node callback protocol's value types and the executor interface
// through which a run has its host execute nodes.
#ifndef FLOWLOOM_ENGINE_GRAPH_NODE_EXECUTOR_H_
#define FLOWLOOM_ENGINE_GRAPH_NODE_EXECUTOR_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/graph/graph_state.h"
#include "engine/json/json.h"
#include "engine/runtime/pool_job.h"
#include "engine/waits/wait_records.h"

namespace flowloom {

// A send that joins others: its node runs once, when `count` sends with
// `key` have arrived in the run, with their arguments in arrival order.
struct SendJoin {
  std::string key;
  uint64_t count = 0;
  bool operator==(const SendJoin&) const = default;
};

struct NodeSend {
  std::string node;
  Json arg;
  std::optional<SendJoin> join = {};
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
  NodeFailed(std::string m = {}, std::string t = {}) : message(std::move(m)), traceback(std::move(t)) {}  // NOLINT
  std::string message;
  std::string traceback;  // where the host's callback failed, as the host tells it ("": untold)
  bool retry = true;      // false: the node fails for good, whatever attempts its policy has left
};
using NodeOutcome = std::variant<NodeCompleted, NodeSuspended, NodeFailed>;

// A node execution whose outcome the host gives later, from any thread:
// the node holds no node thread meanwhile. Made by NodeStartGate::defer().
// Its run counts the node as in flight until complete(), so a run never
// ends without hearing of it (unless the run ends first).
// Thread safety: any thread; only the first complete() counts.
class NodeCompletion {
 public:
  enum class Delivery {
    kUsed,      // handed to the run
    kDropped,   // the run had ended: the outcome is dropped
    kRefused,   // completed before: this outcome is refused
  };

  virtual ~NodeCompletion() = default;
  virtual Delivery complete(NodeOutcome outcome) = 0;
  // True once the run has ended: an outcome given now is dropped.
  virtual bool run_ended() const = 0;
  // Its run's identity (the run's gate): equal for the nodes of one run.
  virtual const void* run_identity() const = 0;
  // Calls `cancel` once, on a node thread (where host code may block), when
  // the run ends before complete(), or gives up on this node (it timed out):
  // at once if it has ended already. At most one function is kept.
  virtual void on_run_end(std::function<void()> cancel) = 0;
  // A custom event {"data": data} of the node, as a callback's emit adds it
  // (dropped unless the run asks for custom events, or once it has ended).
  virtual void emit(Json data) = 0;
};

// Asked by an executor right before it calls into the host for a node:
// false once the node's run has ended, and the host must then not be called
// (the job's outcome is dropped). Thread safety: the job's own thread.
class NodeStartGate {
 public:
  virtual bool open() = 0;
  // After open() returned true, at most once: the node's outcome will come
  // through the returned completion, and what execute() returns is
  // ignored. Null when memory is exhausted (execute() then returns the
  // outcome itself).
  virtual std::shared_ptr<NodeCompletion> defer() = 0;

 protected:
  ~NodeStartGate() = default;
};

// The host side of node execution. execute() runs on a node pool thread,
// possibly for several nodes at once, and sees only its snapshot. It asks
// `start` right before it calls into the host, and reports every failure as
// NodeFailed; a host whose work waits (I/O) defers the outcome instead
// (NodeStartGate::defer) and lets the thread go. Implementations may be
// destroyed on any thread.
class NodeExecutor {
 public:
  virtual ~NodeExecutor() = default;
  virtual NodeOutcome execute(const std::string& node, const Json& arg, const StateSnapshot& state,
                              NodeStartGate& start) = 0;

  // Whether `node`'s job runs on a thread of the executor's own (an event
  // loop's) rather than on the node pool: post() then takes it, and that
  // thread calls execute(). Asked on a run-loop thread, so it answers from
  // what the executor knew when the run started, without blocking.
  virtual bool runs_elsewhere(const std::string& /*node*/) const { return false; }
  // Hands `job` to that thread without blocking; false (leaving `job`
  // where it is, for the node pool) once the thread takes no more.
  virtual bool post(std::unique_ptr<PoolJob>& /*job*/) { return false; }
};

// The outcome of a node whose run ended before its callback could start.
inline NodeOutcome node_not_started(const std::string& node) {
  return NodeFailed{"node `" + node + "` not started: its run has ended"};
}

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_GRAPH_NODE_EXECUTOR_H_
