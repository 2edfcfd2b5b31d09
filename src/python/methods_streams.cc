// Output stream methods: start_stream, add_custom_output_stream,
// send_custom_stream_event_obj, receive_stream_obj, close_all_streams.
// Only receive_stream_obj blocks; it releases the interpreter lock while it
// waits, so another Python thread or a node callback can send the event, and
// stops when a signal handler raises (Ctrl-C).
#include <optional>
#include <string>
#include <utility>

#include "engine/host/engine.h"
#include "engine/host/host_calls.h"
#include "convert.h"
#include "engine_object.h"
#include "interpreter_lock.h"
#include "method_support.h"
#include "methods.h"

namespace flowloom::python {
namespace {

constexpr const char* kStartStreamNames[] = {"stream_mode"};
// The required count is 0, so start_stream() with no argument and start_stream(None) both leave
// the mode empty.
constexpr Parameters kStartStream{"PyTarnEngine.start_stream()", kStartStreamNames, 1, 0};
constexpr const char* kAddCustomOutputStreamNames[] = {"stream_name"};
constexpr Parameters kAddCustomOutputStream{"PyTarnEngine.add_custom_output_stream()",
                                            kAddCustomOutputStreamNames, 1, 1};
constexpr const char* kSendCustomStreamEventObjNames[] = {"stream_name", "value"};
constexpr Parameters kSendCustomStreamEventObj{"PyTarnEngine.send_custom_stream_event_obj()",
                                               kSendCustomStreamEventObjNames, 2, 2};
constexpr const char* kReceiveStreamObjNames[] = {"stream_name"};
constexpr Parameters kReceiveStreamObj{"PyTarnEngine.receive_stream_obj()", kReceiveStreamObjNames, 1, 1};

PyObject* engine_start_stream_impl(const Engine& engine, const std::optional<std::string>& mode) {
  // An empty mode is passed on as nullopt, so the engine picks its own default; with or without a
  // mode, a failing Status becomes ValueError.
  if (!mode) return none_or_value_error(engine.start_stream(std::nullopt));
  return none_or_value_error(engine.start_stream(*mode));
}

PyObject* engine_add_custom_output_stream_impl(const Engine& engine, const std::string& stream_name) {
  return none_or_value_error(engine.add_custom_output_stream(stream_name));
}

PyObject* engine_send_custom_stream_event_obj_impl(const Engine& engine, const std::string& stream_name,
                                                   PyObject* value) {
  auto event = py_to_record(value, parse_json, "Invalid Python JSON value: ");
  if (!event) return nullptr;
  // Nothing returned by send_custom_stream_event is checked, so once the value converts this
  // method returns None.
  engine.send_custom_stream_event(stream_name, std::move(*event));
  return none();
}

// The name is owned by this frame and captured by reference, so it stays alive while the lambda
// runs without the interpreter lock.
PyObject* engine_receive_stream_obj_impl(const Engine& engine, std::string stream_name) {
  SignalInterruption interruption;
  Result<std::optional<Json>> event =
      without_interpreter_lock([&] { return receive_stream_event(engine, stream_name, interruption.check()); });
  // raised() is tested before the result, so a signal handler's exception takes precedence over
  // any error the interrupted receive returned.
  if (interruption.raised()) return nullptr;  // the signal handler's exception is set
  if (!event) return raise_value_error(event.error());
  // An empty optional means no event and gives None; a present event is turned into a new Python
  // object.
  if (!*event) return none();
  return json_to_py(**event).release();
}

}  // namespace

PyObject* engine_start_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_engine_method<1>(self, kStartStream, args, nargs, kwnames,
                                [&](auto& slots, const Engine& engine) -> PyObject* {
    std::optional<std::string> mode;
    // unless_none turns an explicit None into null, so only a non-None value is checked as str and
    // may raise.
    if (PyObject* given = unless_none(slots[0])) {
      mode = str_argument(given, "stream_mode");
      if (!mode) return nullptr;
    }
    return engine_start_stream_impl(engine, mode);
  });
}

PyObject* engine_add_custom_output_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  return call_engine_method<1>(self, kAddCustomOutputStream, args, nargs, kwnames,
                                [&](auto& slots, const Engine& engine) -> PyObject* {
    auto name = str_argument(slots[0], "stream_name");
    if (!name) return nullptr;
    return engine_add_custom_output_stream_impl(engine, *name);
  });
}

PyObject* engine_send_custom_stream_event_obj(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames) {
  return call_engine_method<2>(self, kSendCustomStreamEventObj, args, nargs, kwnames,
                                [&](auto& slots, const Engine& engine) -> PyObject* {
    auto name = str_argument(slots[0], "stream_name");
    if (!name) return nullptr;
    return engine_send_custom_stream_event_obj_impl(engine, *name, slots[1]);
  });
}

PyObject* engine_receive_stream_obj(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_engine_method<1>(self, kReceiveStreamObj, args, nargs, kwnames,
                                [&](auto& slots, const Engine& engine) -> PyObject* {
    auto name = str_argument(slots[0], "stream_name");
    if (!name) return nullptr;
    // The converted name is moved into the impl, which keeps its own copy for the blocking
    // receive.
    return engine_receive_stream_obj_impl(engine, std::move(*name));
  });
}

PyObject* engine_close_all_streams(PyObject* self, PyObject* /*unused*/) {
  // With no arguments this frame still applies pending decrements and checks the engine, then
  // returns None after closing the streams.
  return call_engine_method(self, [&](const Engine& engine) -> PyObject* {
    engine.close_all_streams();
    return none();
  });
}

}  // namespace flowloom::python
