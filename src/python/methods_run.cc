// Graph runs: run_graph_py, and get_state_field_updated_count.
//
// run_graph_py drives the run to completion on the calling thread through the
// run-loop pool, with the interpreter lock released for the whole run (node
// callbacks take it on node-pool threads), and closes all output streams
// afterwards whatever happened. A signal handler that raises (Ctrl-C) stops
// the run and the call raises its exception.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/graph/engine.h"
#include "engine/graph/field_locks.h"
#include "engine/host/host_calls.h"
#include "python/convert.h"
#include "python/engine_object.h"
#include "python/interpreter_lock.h"
#include "python/method_support.h"
#include "python/methods.h"
#include "python/node_executor.h"

namespace flowloom::python {
namespace {

constexpr const char* kRunGraphPyNames[] = {"entry_point", "finish_point",   "initial_state",
                                            "callback",    "stream_mode",    "node_locked_fields"};
constexpr Parameters kRunGraphPy{"PyTarnEngine.run_graph_py()", kRunGraphPyNames, 6, 4};

// The converted arguments of run_graph_py. The object pointers are borrowed
// from the call; an absent optional argument is nullopt / null.
struct RunArguments {
  std::string entry_point;
  std::string finish_point;
  PyObject* initial_state;
  PyObject* callback;
  std::optional<std::string> stream_mode;
  PyObject* node_locked_fields;
};

// The run's inputs from the converted arguments; nullopt with an exception
// set when one does not convert.
std::optional<RunInputs> run_inputs(const Engine& engine, RunArguments& args) {
  auto state = py_to_record(args.initial_state, parse_json, "invalid initial_state JSON payload: ");
  if (!state) return std::nullopt;
  auto locks = std::make_shared<NodeLockTable>();
  if (args.node_locked_fields != nullptr) {
    auto table = py_to_record(args.node_locked_fields, parse_node_lock_table, "invalid node_locked_fields payload: ");
    if (!table) return std::nullopt;
    *locks = std::move(*table);
  }
  Json initial_input = *state;  // the entry node's argument: an equal copy of the state
  return RunInputs{std::move(args.entry_point),
                   std::move(args.finish_point),
                   std::move(*state),
                   std::move(initial_input),
                   std::move(locks),
                   std::make_shared<PythonNodeExecutor>(PyRef::borrow(args.callback)),
                   engine,
                   nullptr};
}

// Streaming starts before the arguments are converted; every failure after
// that closes the streams again, as the end of a run does.
PyObject* engine_run_graph_py_impl(const Engine& engine, RunArguments args) {
  if (args.stream_mode) {
    if (Status started = engine.start_stream(*args.stream_mode); !started) return raise_value_error(started.error());
  }
  std::optional<RunInputs> inputs = run_inputs(engine, args);
  if (!inputs) {
    if (args.stream_mode) engine.close_all_streams();
    return nullptr;
  }
  auto executor = std::static_pointer_cast<PythonNodeExecutor>(inputs->executor);
  SignalInterruption interruption;
  Result<Json> result =
      without_interpreter_lock([&] { return run_graph_to_end(std::move(*inputs), interruption.check()); });
  if (interruption.raised()) return nullptr;  // the signal handler's exception is set
  if (!result) {
    // A callback's own exception, traceback included, is the error's cause.
    PyRef cause = executor->take_raised(result.error());
    raise_value_error(result.error());
    if (cause) {
      PyRef error = PyRef::steal(PyErr_GetRaisedException());
      PyException_SetCause(error.get(), cause.release());
      PyErr_SetRaisedException(error.release());
    }
    return nullptr;
  }
  executor->take_raised("");  // nothing to report: let the exceptions go
  return json_to_py(*result).release();
}

// Converts the bound arguments in parameter order; nullopt with an
// exception set on the first failure.
std::optional<RunArguments> convert_run_arguments(const std::array<PyObject*, 6>& slots) {
  auto entry_point = str_argument(slots[0], "entry_point");
  if (!entry_point) return std::nullopt;
  auto finish_point = str_argument(slots[1], "finish_point");
  if (!finish_point) return std::nullopt;
  RunArguments args{std::move(*entry_point), std::move(*finish_point), slots[2], slots[3], std::nullopt,
                    unless_none(slots[5])};
  if (PyObject* mode = unless_none(slots[4])) {
    args.stream_mode = str_argument(mode, "stream_mode");
    if (!args.stream_mode) return std::nullopt;
  }
  return args;
}

}  // namespace

PyObject* engine_run_graph_py(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_method<6>(kRunGraphPy, args, nargs, kwnames, [&](auto& slots) -> PyObject* {
    std::optional<RunArguments> converted = convert_run_arguments(slots);
    if (!converted) return nullptr;
    const Engine* engine = usable_engine(self);
    if (engine == nullptr) return nullptr;
    return engine_run_graph_py_impl(*engine, std::move(*converted));
  });
}

PyObject* engine_get_state_field_updated_count(PyObject* self, PyObject* /*unused*/) {
  apply_pending_decrefs();
  return guarded_call([&]() -> PyObject* {
    const Engine* engine = usable_engine(self);
    if (engine == nullptr) return nullptr;
    return PyLong_FromUnsignedLongLong(engine->updated_field_count());
  });
}

}  // namespace flowloom::python
