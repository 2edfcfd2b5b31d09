// PythonNodeExecutor: executes the nodes of a run started from Python by
// calling one Python callable as callable(node name, argument, state dict).
//
// Thread safety: execute() runs on node-pool threads, several at once; each
// call takes the interpreter lock with its node thread's own thread state
// for its Python work (attach_node_thread) and releases it before returning, so callables run one at a time unless
// they release the lock themselves. Ownership: one strong reference to the
// callable, shared by every job of the run through the run's shared pointer
// to this executor; the executor may be destroyed on any thread, and a
// reference dropped without the interpreter lock is decremented later (see
// py_ref.h). Invariant: execute() never touches Python once the interpreter
// is finalizing, never leaves an exception set, and reports every failure
// as NodeFailed.
#ifndef FLOWLOOM_PYTHON_PYTHON_NODE_EXECUTOR_H_
#define FLOWLOOM_PYTHON_PYTHON_NODE_EXECUTOR_H_

#include "python_api.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/graph/node_executor.h"
#include "convert.h"
#include "py_ref.h"
#include "value_protocol.h"

namespace flowloom::python {

class LoopInbox;

// The nodes that run on an event loop's thread: those of a coroutine
// function callback (all), or a graph's async nodes, as known when the run
// started. Others run on the node pool, and an awaitable one of them
// returns goes to the loop from there.
struct AsyncRouting {
  std::shared_ptr<LoopInbox> inbox;  // null: every node runs on the node pool
  bool all_nodes = false;
  std::unordered_set<std::string> nodes;
};

class PythonNodeExecutor final : public NodeExecutor, public std::enable_shared_from_this<PythonNodeExecutor> {
 public:
  // The runs an executor serves: one run, or any number at once (a
  // worker's). Serving many, it keeps no state dict between callbacks (the
  // cache follows the merges of one run) and no failures (nobody takes
  // them: each run's error carries its failure's text).
  enum class Serves { kOneRun, kManyRuns };

  // Takes over `callable`, which is not checked for callability. Without
  // hooks, the callable sees fields as JSON text and answers with the
  // envelope dicts of PyTarnEngine; with them, it speaks Python values
  // (value_protocol.h).
  explicit PythonNodeExecutor(PyRef callable, std::optional<ValueHooks> hooks = std::nullopt,
                              Serves serves = Serves::kOneRun, AsyncRouting routing = {})
      : callable_(std::move(callable)), hooks_(std::move(hooks)), serves_(serves), routing_(std::move(routing)) {}

  // A node failure as the run reported it: its node and the exception that
  // caused it (empty when none did).
  struct Failure {
    std::string node;
    PyRef exception;
  };

  // The failure that became the run's error `message`, if a node's was;
  // forgets every failure kept. Requires the interpreter lock.
  std::optional<Failure> take_failure(const std::string& message);

  // take_failure(message)'s exception, or empty.
  PyRef take_raised(const std::string& message);

  // For the garbage collector, with the interpreter lock held: visits the
  // Python objects this executor holds, and drops them. drop_python() is
  // allowed only once no callback of its run can run again; the executor
  // then fails every node it is given.
  int traverse_python(visitproc visit, void* arg) const;
  void drop_python();

  // During interpreter finalization, taking the interpreter lock may end the
  // calling thread by forced unwinding; this function is therefore not
  // noexcept and holds nothing whose cleanup would need Python.
  // On a node thread it takes the interpreter lock for its Python work; on
  // the event loop's thread (a job of runs_elsewhere()), which holds the
  // lock already, it runs as it is.
  NodeOutcome execute(const std::string& node, const Json& arg, const StateSnapshot& state,
                      NodeStartGate& start) override;
  bool runs_elsewhere(const std::string& node) const override;
  bool post(std::unique_ptr<PoolJob>& job) override;

  // What the callable's `result` for `node` means (a failure is kept for
  // take_failure()). Requires the interpreter lock.
  NodeOutcome outcome_of_result(const std::string& node, PyObject* result);
  // The failure of `node` whose callable raised `exception`. Requires the
  // interpreter lock.
  NodeOutcome outcome_of_exception(const std::string& node, PyObject* exception);

 private:
  // The Python part of execute(). Requires the interpreter lock; every
  // Python object it makes is released before it returns, but for the cache.
  NodeOutcome call_callable(const std::string& node, const Json& arg, const StateSnapshot& state,
                            NodeStartGate& start);
  // Hands the awaitable a callable returned for `node` to the event loop
  // (ValueHooks::submit): the node's outcome comes when it is done, and the
  // node thread goes. Requires the interpreter lock.
  NodeOutcome defer_to_loop(const std::string& node, PyRef awaitable, NodeStartGate& start);

  // A new dict of `state` for one callback. Serving one run, copies the
  // cached dict of an earlier state of the run and brings the cache up to
  // `state` first, converting only the fields changed since; the cache
  // itself is never handed out. Serving many, converts every field.
  // Requires the interpreter lock. Empty with the exception set on failure.
  PyRef state_dict(const StateSnapshot& state);

  // The failure `message` of `node`, kept for take_failure() (serving one
  // run); a flowloom.Fatal raised refuses the node's retries. Requires the
  // interpreter lock.
  NodeOutcome failed(const std::string& node, std::string message, PyRef raised);

  FieldForm field_form() const { return hooks_ ? FieldForm::kValue : FieldForm::kText; }

  PyRef callable_;  // empty once dropped
  const std::optional<ValueHooks> hooks_;
  const Serves serves_;
  const AsyncRouting routing_;
  // Guarded by the interpreter lock: the latest node failures, with the
  // message each became, until the run reports its error. A run that
  // retries keeps failing nodes; only the latest kFailuresKept are kept.
  static constexpr std::size_t kFailuresKept = 32;
  std::vector<std::pair<std::string, Failure>> failures_;
  // Guarded by the interpreter lock: the dict of the run's state at
  // cached_version_, or empty.
  PyRef cached_dict_;
  uint64_t cached_version_ = 0;
};

}  // namespace flowloom::python

#endif  // FLOWLOOM_PYTHON_PYTHON_NODE_EXECUTOR_H_
