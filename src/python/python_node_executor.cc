/*
 * Runs a run's nodes by calling the Python callable as callable(node name, argument, state dict).
 * On a node thread the call happens under the interpreter lock taken with attach_node_thread; on
 * the event loop's thread, which already holds the lock, it runs directly. outcome_of_result turns
 * a return value into a NodeOutcome, and failed() turns a raised exception into one. failed() also
 * records the traceback, sets retry from the fatal type and, when serving one run, keeps the
 * exception for take_failure(). An awaitable result goes to the loop with a NodeCall through
 * defer_to_loop, and the NodeCompletion from start.defer() later carries the real outcome.
 */
#include "python_node_executor.h"

#include <cxxabi.h>

#include "callback_result.h"
#include "convert.h"
#include "errors.h"
#include "interpreter_lock.h"
#include "loop_inbox.h"
#include "node_call.h"

namespace flowloom::python {
namespace {

// What an async callback returns: a coroutine, or any object with __await__.
bool is_awaitable(PyObject* object) {
  // Exact coroutines are recognised without looking at slots; any other object counts as awaitable
  // only if its type fills am_await.
  if (PyCoro_CheckExact(object)) return true;
  const PyAsyncMethods* methods = Py_TYPE(object)->tp_as_async;
  return methods != nullptr && methods->am_await != nullptr;
}

}  // namespace

FLOWLOOM_LETS_FORCED_UNWIND_PASS NodeOutcome PythonNodeExecutor::execute(const std::string& node, const Json& arg,
                                                                          const StateSnapshot& state,
                                                                          NodeStartGate& start) {
  // A node routed to a closed inbox would never be picked up, so it fails before any Python work.
  if (runs_elsewhere(node) && routing_.inbox->closed()) {
    return NodeFailed{"node `" + node + "` not executed: the event loop of its async callbacks has closed"};
  }
  // On the event loop's thread the lock is held already.
  if (holds_interpreter_lock()) {
    // Dropped references queued by lock-free threads are released whenever this code holds the
    // lock.
    apply_pending_decrefs();
    return start.open() ? call_callable(node, arg, state, start) : node_not_started(node);
  }
  // Not RAII: if the interpreter ends this thread while it waits for the
  // lock, or while the callable runs, there is no lock to give back.
  if (!attach_node_thread()) {
    // Finalization is checked only to choose the message; the node fails either way.
    if (!interpreter_finalizing()) {
      return NodeFailed{"node `" + node + "` not executed: no Python thread state could be made for its thread"};
    }
    return NodeFailed{"node `" + node + "` not executed: the Python interpreter is shutting down"};
  }
  // An exception (memory exhausted) leaves with the lock given back: kept,
  // it would stop every other thread of the process that needs it.
  NodeOutcome outcome;
  try {
    apply_pending_decrefs();
    // Asked with the interpreter lock held, right before the callable runs: a
    // run that ended while this thread waited for the lock starts nothing.
    outcome = start.open() ? call_callable(node, arg, state, start) : node_not_started(node);
  } catch (abi::__forced_unwind&) {
    // No detach here: after a forced unwind the thread state is no longer this thread's to
    // release.
    throw;  // the interpreter ends this thread: there is no lock to give back
  } catch (...) {
    detach_node_thread();
    throw;
  }
  detach_node_thread();
  return outcome;
}

bool PythonNodeExecutor::runs_elsewhere(const std::string& node) const {
  return routing_.inbox && (routing_.all_nodes || routing_.nodes.count(node) != 0);
}

bool PythonNodeExecutor::post(std::unique_ptr<PoolJob>& job) { return routing_.inbox && routing_.inbox->post(job); }

PyRef PythonNodeExecutor::state_dict(const StateSnapshot& state) {
  // With many runs there is no single version sequence to cache against, so every field is
  // converted each time.
  if (serves_ == Serves::kManyRuns) return state_to_dict(*state.fields, field_form());
  std::optional<std::vector<std::string>> changed;
  // changed stays empty-optional without a cache or when fields_changed_since yields none, which
  // forces a full conversion below.
  if (cached_dict_) changed = fields_changed_since(state, cached_version_);
  if (!changed) {
    PyRef dict = state_to_dict(*state.fields, field_form());
    if (!dict) return {};
    // An older state than the cached one is converted but not cached.
    if (cached_dict_ && state.version() < cached_version_) return dict;
    cached_dict_ = std::move(dict);
    cached_version_ = state.version();
  } else if (!changed->empty()) {
    if (!update_state_dict(cached_dict_.get(), *state.fields, *changed, field_form())) {
      // A failed update may leave the dict partly changed, so it is discarded and the next call
      // rebuilds it in full.
      cached_dict_ = PyRef();
      return {};
    }
    cached_version_ = state.version();
  }
  // A shallow copy: a callback adding or removing keys in its dict leaves the cache intact.
  return PyRef::steal(PyDict_Copy(cached_dict_.get()));
}

std::optional<PythonNodeExecutor::Failure> PythonNodeExecutor::take_failure(const std::string& message) {
  std::optional<Failure> found;
  // The search runs newest first, so the latest failure with that message wins; the list is
  // cleared whether or not one matched.
  for (auto it = failures_.rbegin(); it != failures_.rend() && !found; ++it) {
    if (it->first == message) found = std::move(it->second);
  }
  failures_.clear();
  return found;
}

int PythonNodeExecutor::traverse_python(visitproc visit, void* arg) const {
  Py_VISIT(callable_.get());
  for (const auto& [message, failure] : failures_) Py_VISIT(failure.exception.get());
  Py_VISIT(cached_dict_.get());
  return 0;
}

void PythonNodeExecutor::drop_python() {
  callable_ = PyRef();
  failures_.clear();
  cached_dict_ = PyRef();
}

PyRef PythonNodeExecutor::take_raised(const std::string& message) {
  std::optional<Failure> failure = take_failure(message);
  return failure ? std::move(failure->exception) : PyRef();
}

NodeOutcome PythonNodeExecutor::failed(const std::string& node, std::string message, PyRef raised) {
  // Only exception instances get a traceback and the fatal check; a non-exception `raised` is
  // still stored below.
  const bool exception = raised && PyExceptionInstance_Check(raised.get());
  NodeFailed failure{std::move(message), exception ? traceback_text(raised.get()) : ""};
  if (exception && hooks_ && hooks_->fatal_type) {
    const int fatal = PyObject_IsInstance(raised.get(), hooks_->fatal_type.get());
    if (fatal < 0) PyErr_Clear();
    // PyObject_IsInstance returns -1 on error. That error is cleared and retry stays true, so only
    // a confirmed fatal instance (1) stops retries.
    failure.retry = fatal != 1;
  }
  if (serves_ == Serves::kOneRun) {
    // The list is bounded: at 32 entries the oldest is dropped before appending.
    if (failures_.size() >= kFailuresKept) failures_.erase(failures_.begin());
    failures_.emplace_back(failure.message, Failure{node, std::move(raised)});
  }
  return failure;
}

NodeOutcome PythonNodeExecutor::call_callable(const std::string& node, const Json& arg, const StateSnapshot& state,
                                              NodeStartGate& start) {
  // After drop_python() the callable is empty, so every node is reported as not started.
  if (!callable_) return node_not_started(node);
  PyRef arg_object = hooks_ ? value_argument(arg, *hooks_) : json_to_py(arg);
  if (!arg_object) return NodeFailed{"decode callback arg failed: " + take_exception_text()};
  PyRef state_dict = this->state_dict(state);
  if (!state_dict) return NodeFailed{"build state map failed: " + take_exception_text()};
  const std::string call_failed = "callback failed for node `" + node + "`: ";
  PyRef name = PyRef::steal(PyUnicode_FromStringAndSize(node.data(), static_cast<Py_ssize_t>(node.size())));
  if (!name) return NodeFailed{call_failed + take_exception_text()};
  PyObject* call_args[] = {name.get(), arg_object.get(), state_dict.get()};
  PyRef result;
  {
    HostCode host;
    result = PyRef::steal(PyObject_Vectorcall(callable_.get(), call_args, 3, nullptr));
  }
  if (!result) {
    PyRef raised;
    std::string message = call_failed + take_exception_text(raised);
    return failed(node, std::move(message), std::move(raised));
  }
  // An awaitable is only deferred when hooks provide submit; otherwise it is read as an ordinary
  // result and rejected or accepted there.
  if (hooks_ && hooks_->submit && is_awaitable(result.get())) return defer_to_loop(node, std::move(result), start);
  return outcome_of_result(node, result.get());
}

NodeOutcome PythonNodeExecutor::outcome_of_result(const std::string& node, PyObject* result) {
  if (hooks_) {
    PyRef raised;
    Result<NodeOutcome> read = read_value_result(result, *hooks_, raised);
    if (!read) return failed(node, "invalid result from node `" + node + "`: " + read.error(), std::move(raised));
    return std::move(read).value();
  }
  Result<NodeOutcome> read = read_callback_result(result);
  if (!read) return failed(node, "invalid callback payload for `" + node + "`: " + read.error(), PyRef());
  return std::move(read).value();
}

NodeOutcome PythonNodeExecutor::outcome_of_exception(const std::string& node, PyObject* exception) {
  // PyErr_SetRaisedException steals a reference, hence Py_NewRef. Setting it lets
  // take_exception_text format it exactly as a raised exception.
  PyErr_SetRaisedException(Py_NewRef(exception));
  PyRef raised;
  std::string message = "callback failed for node `" + node + "`: " + take_exception_text(raised);
  return failed(node, std::move(message), std::move(raised));
}

NodeOutcome PythonNodeExecutor::defer_to_loop(const std::string& node, PyRef awaitable, NodeStartGate& start) {
  std::shared_ptr<NodeCompletion> completion = start.defer();
  // A null completion from defer() means it could not be allocated.
  if (!completion) return NodeFailed{"node `" + node + "` could not be handed to its event loop: memory exhausted"};
  PyRef call = new_node_call(completion, shared_from_this(), node);
  PyRef submitted;
  if (call) {
    HostCode host;
    submitted = PyRef::steal(PyObject_CallFunctionObjArgs(hooks_->submit.get(), awaitable.get(), call.get(), nullptr));
  }
  if (!submitted) {
    PyRef raised;
    std::string message = "callback failed for node `" + node + "`: " + take_exception_text(raised);
    // Only exact coroutines are closed; other awaitables are simply released.
    if (PyCoro_CheckExact(awaitable.get())) {  // never to be awaited: closed, so that no warning says so
      PyRef closed = PyRef::steal(PyObject_CallMethod(awaitable.get(), "close", nullptr));
      if (!closed) PyErr_Clear();
    }
    (void)completion->complete(failed(node, std::move(message), std::move(raised)));
  }
  // After defer() the gate's outcome comes from the completion, so this value never reaches the
  // run.
  return NodeCompleted{};  // ignored: the completion carries the outcome
}

}  // namespace flowloom::python
