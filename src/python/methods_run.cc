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

#include "engine/host/engine.h"
#include "engine/host/host_calls.h"
#include "engine/host/run_request.h"
#include "convert.h"
#include "engine_object.h"
#include "interpreter_lock.h"
#include "method_support.h"
#include "methods.h"
#include "python_node_executor.h"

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

// The run's request from the converted arguments; nullopt with an
// exception set when one does not convert.
std::optional<RunRequest> run_request(RunArguments& args) {
  auto state = py_to_record(args.initial_state, parse_json, "invalid initial_state JSON payload: ");
  if (!state) return std::nullopt;
  RunRequest request;
  if (args.node_locked_fields != nullptr) {
    auto table = py_to_record(args.node_locked_fields, parse_node_lock_table, "invalid node_locked_fields payload: ");
    if (!table) return std::nullopt;
    request.locks = std::move(*table);
  }
  request.entry = std::move(args.entry_point);
  request.finish = std::move(args.finish_point);
  request.input = *state;  // the entry node's argument: an equal copy of the state
  request.state = std::move(*state);
  request.executor = std::make_shared<PythonNodeExecutor>(PyRef::borrow(args.callback));
  return request;
}

// Streaming starts before the arguments are converted; every failure after
// that closes the streams again, as the end of a run does.
PyObject* engine_run_graph_py_impl(const Engine& engine, RunArguments args) {
  if (args.stream_mode) {
    if (Status started = engine.start_stream(*args.stream_mode); !started) return raise_value_error(started.error());
  }
  std::optional<RunRequest> request = run_request(args);
  if (!request) {
    if (args.stream_mode) engine.close_all_streams();
    return nullptr;
  }
  auto executor = std::static_pointer_cast<PythonNodeExecutor>(request->executor);
  SignalInterruption interruption;
  Result<Json> result = without_interpreter_lock(
      [&] { return run_graph_to_end(engine, std::move(*request), interruption.check()); });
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
  return call_engine_method<6>(self, kRunGraphPy, args, nargs, kwnames,
                                [&](auto& slots, const Engine& engine) -> PyObject* {
    std::optional<RunArguments> converted = convert_run_arguments(slots);
    if (!converted) return nullptr;
    return engine_run_graph_py_impl(engine, std::move(*converted));
  });
}

PyObject* engine_get_state_field_updated_count(PyObject* self, PyObject* /*unused*/) {
  return call_engine_method(self, [&](const Engine& engine) -> PyObject* {
    return PyLong_FromUnsignedLongLong(engine.updated_field_count());
  });
}

}  // namespace flowloom::python
