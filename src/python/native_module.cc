// flowloom._native: the native part of the flowloom package, in the same
// shared object as flowloom_tarn_core, so both use one engine core and one
// pair of pools. The package loads it from this file under its own name;
// flowloom_tarn_core itself gains nothing.
//
//   start(engine, request_json, callback, types, submit, inbox,
//         async_nodes) -> Run
//       Starts a run on a PyTarnEngine's engine; the callback speaks Python
//       values (value_protocol.h; `types` is the package's (Resumed,
//       Suspend, DELETE, Join, Fatal)), and what it returns that is awaitable
//       goes to submit(awaitable, NodeCall) (node_call.h), which runs it on
//       an event loop and completes the call. The nodes `async_nodes` names
//       (True: all; None: none) run on the thread of the loop whose
//       LoopInbox `inbox` is (loop_inbox.h). A bad request raises
//       ValueError. resume(...) takes the same arguments.
//   Run.wait(timeout) -> None while the run goes on after `timeout` seconds
//       (None: until it ends), ("ok", {field: value}) or
//       ("error", message, node or None, cause or None, code). Ctrl-C stops the
//       wait (not the run) with the signal handler's exception.
//   Run.next_event(timeout) -> the run's next event as a dict (its fields
//       as Python values, a removal as delete_marker), None while none
//       comes within `timeout` seconds
//       (None: no limit), or False once the final event has been taken.
//       Ctrl-C stops the wait with the signal handler's exception.
//   emit(data_json): a custom event of the run whose callback calls it.
//   node_context() -> the JSON text of the NodeContext of the callback the
//       calling thread is in, or None.
//   set_log_handler(handler or None): the diagnostic lines, in batches, as
//       lists of str, on the library's forwarding thread.
//   Run.cancel(), Run.release() (cancels, then waits until none of the
//       run's callbacks runs, and drops the unread events), Run.done(),
//       Run.add_done_callback(fn), Run.add_event_callback(fn): fn() is
//       called once, on a node thread, when the run has ended, or when an
//       event is unread or the events have ended.
//   enqueue(engine, request_json) -> the id of a run recorded in the
//       engine's store for a worker to drive.
//   store_answer(engine, what, text) -> an operator's answer about the
//       store's runs ("run", "runs", "history", "cancel", "retry") as the
//       JSON text {"ok":true, ...} or {"ok":false, "error", "code"}.
//   serve(engine, callback, types, submit, inbox, async_nodes, max_runs,
//         claim_batch, versions, nodes) -> Worker,
//       which claims and drives the store's
//       free runs with the callback. Worker.stop(hand_back=True,
//       without_waiting=False) -> (finished, last error or None): finished
//       once the worker drives no run (see Worker::stop); a stop from one of
//       its runs' callbacks (or without_waiting) leaves them to end on their
//       own, and a later stop waits for them. Worker.last_error().
//
// Ownership: a Run object holds one reference to its run's handle and to
// its executor; the run holds its own, so dropping the object lets the run
// go on to its end. A Worker object owns its worker, and with it the
// executor its runs share (each run holds its own reference too); dropping
// the object stops the worker, handing its runs back. The worker is
// stopped and destroyed without the interpreter lock, always: that waits
// for its runs' callbacks, which need the lock.
#include "python_api.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "engine/base/per_process.h"
#include "engine/graph/node_context.h"
#include "engine/host/host_calls.h"
#include "engine/host/run_handle.h"
#include "engine/host/run_operations.h"
#include "engine/host/run_request.h"
#include "engine/host/worker.h"
#include "engine/runtime/log_forwarding.h"
#include "flowloom_tarn_core.h"
#include "convert.h"
#include "engine_object.h"
#include "errors.h"
#include "interpreter_lock.h"
#include "arguments.h"
#include "loop_inbox.h"
#include "node_call.h"
#include "module_state.h"
#include "py_ref.h"
#include "python_node_executor.h"

namespace flowloom::python {
namespace {

struct RunObject {
  PyObject_HEAD
  std::shared_ptr<RunHandle> handle;                 // never null once made
  std::shared_ptr<PythonNodeExecutor> executor;      // for the failures' causes
  PyObject* delete_marker;                           // owned: a removal in an update event
};

// {field: value} of a final state {"field": "<text>"}, keys in ascending
// order; empty with the exception set.
PyRef final_state(const Json& state) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  for (const auto& [name, text] : state.items()) {
    PyRef key = PyRef::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!key) return {};
    PyRef value = json_text_to_py(text.get_ref<const std::string&>());
    if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return {};
  }
  return dict;
}

// `dict[name]`, a {field: "<text>" or None} dict, with each text made its
// Python value and each None `removed`. False with the exception set.
bool decode_fields(PyObject* dict, const char* name, PyObject* removed) {
  PyObject* fields = PyDict_GetItemString(dict, name);  // borrowed
  if (fields == nullptr || !PyDict_Check(fields)) return true;
  PyRef decoded = PyRef::steal(PyDict_New());
  if (!decoded) return false;
  PyObject* key = nullptr;
  PyObject* text = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(fields, &position, &key, &text)) {
    PyRef value;
    if (PyUnicode_Check(text)) {
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
      if (utf8 == nullptr) return false;
      value = json_text_to_py(std::string_view(utf8, static_cast<size_t>(size)));
    } else {
      value = PyRef::borrow(removed);
    }
    if (!value || PyDict_SetItem(decoded.get(), key, value.get()) < 0) return false;
  }
  return PyDict_SetItemString(dict, name, decoded.get()) == 0;
}

// A run event (its JSON text) as a dict, its fields ("update" of an update
// event, "state") as Python values; empty with the exception set.
PyRef event_to_py(std::string_view text, PyObject* removed) {
  PyRef event = json_text_to_py(text);
  if (!event || !PyDict_Check(event.get())) return event;
  PyObject* kind = PyDict_GetItemString(event.get(), "kind");  // borrowed
  const bool update_event =
      kind != nullptr && PyUnicode_Check(kind) && PyUnicode_CompareWithASCIIString(kind, "update") == 0;
  if (!decode_fields(event.get(), "state", removed)) return {};
  if (update_event && !decode_fields(event.get(), "update", removed)) return {};
  return event;
}

RunHandle& handle_of(PyObject* self) { return *reinterpret_cast<RunObject*>(self)->handle; }

// The timeout argument of wait() and next_event(): seconds, or -1 for None
// (no limit); nullopt with the exception set.
std::optional<double> timeout_argument(PyObject* args, const char* format) {
  PyObject* timeout_object = Py_None;
  if (!PyArg_ParseTuple(args, format, &timeout_object)) return std::nullopt;
  if (timeout_object == Py_None) return -1.0;
  const double timeout = PyFloat_AsDouble(timeout_object);
  if (timeout == -1 && PyErr_Occurred()) return std::nullopt;
  if (timeout != timeout || timeout < 0) {
    raise_value_error("timeout must be a non-negative number");
    return std::nullopt;
  }
  return timeout;
}

PyObject* run_wait(PyObject* self, PyObject* args) {
  return guarded_call([&]() -> PyObject* {
    apply_pending_decrefs();
    std::optional<double> timeout = timeout_argument(args, "|O:wait");
    if (!timeout) return nullptr;
    std::shared_ptr<RunHandle> handle = reinterpret_cast<RunObject*>(self)->handle;
    SignalInterruption interruption;
    std::optional<Result<Json>> outcome =
        without_interpreter_lock([&] { return handle->wait(*timeout, interruption.check()); });
    if (interruption.raised()) return nullptr;  // the signal handler's exception is set
    if (!outcome) return Py_NewRef(Py_None);
    if (*outcome) {
      PyRef state = final_state(outcome->value());
      if (!state) return nullptr;
      return Py_BuildValue("(sO)", "ok", state.get());
    }
    const std::string& message = outcome->error();
    std::optional<PythonNodeExecutor::Failure> failure =
        reinterpret_cast<RunObject*>(self)->executor->take_failure(message);
    PyRef node = failure ? PyRef::steal(PyUnicode_FromStringAndSize(failure->node.data(),
                                                                    static_cast<Py_ssize_t>(failure->node.size())))
                         : PyRef::borrow(Py_None);
    if (!node) return nullptr;
    PyRef cause = failure && failure->exception ? std::move(failure->exception) : PyRef::borrow(Py_None);
    const std::string_view code = error_code_name(outcome->code());
    return Py_BuildValue("(ss#OOs#)", "error", message.data(), static_cast<Py_ssize_t>(message.size()), node.get(),
                         cause.get(), code.data(), static_cast<Py_ssize_t>(code.size()));
  });
}

PyObject* run_next_event(PyObject* self, PyObject* args) {
  return guarded_call([&]() -> PyObject* {
    std::optional<double> timeout = timeout_argument(args, "|O:next_event");
    if (!timeout) return nullptr;
    std::shared_ptr<RunHandle> handle = reinterpret_cast<RunObject*>(self)->handle;
    // An unread event is taken without letting the interpreter lock go.
    Result<std::optional<RunEvents::Next>> next = handle->next_event(0);
    if (next && !*next && *timeout != 0) {
      SignalInterruption interruption;
      next = without_interpreter_lock([&] { return handle->next_event(*timeout, interruption.check()); });
      if (interruption.raised()) return nullptr;  // the signal handler's exception is set
    }
    if (!next) {
      PyErr_SetString(PyExc_RuntimeError, next.error().c_str());
      return nullptr;
    }
    if (!*next) return Py_NewRef(Py_None);
    if (!(*next)->event) return Py_NewRef(Py_False);
    return event_to_py(*(*next)->event, reinterpret_cast<RunObject*>(self)->delete_marker).release();
  });
}

PyObject* run_cancel(PyObject* self, PyObject*) {
  return guarded_call([&]() -> PyObject* {
    handle_of(self).cancel();
    return Py_NewRef(Py_None);
  });
}

PyObject* run_release(PyObject* self, PyObject*) {
  return guarded_call([&]() -> PyObject* {
    std::shared_ptr<RunHandle> handle = reinterpret_cast<RunObject*>(self)->handle;
    without_interpreter_lock([&] {
      handle->release();
      return true;
    });
    return Py_NewRef(Py_None);
  });
}

// detach(): leaves a durable run in its store (RunHandle::detach); blocks
// without the interpreter lock until the run here has ended.
PyObject* run_detach(PyObject* self, PyObject*) {
  return guarded_call([&]() -> PyObject* {
    std::shared_ptr<RunHandle> handle = reinterpret_cast<RunObject*>(self)->handle;
    Status detached = without_interpreter_lock([&] { return handle->detach(); });
    if (!detached) return raise_value_error(detached.error());
    return Py_NewRef(Py_None);
  });
}

// identity(): the number NodeCall.run_identity gives for this run's nodes.
PyObject* run_identity(PyObject* self, PyObject*) {
  return PyLong_FromVoidPtr(const_cast<void*>(handle_of(self).identity()));
}

PyObject* run_done(PyObject* self, PyObject*) {
  return guarded_call([&]() -> PyObject* { return PyBool_FromLong(handle_of(self).done() ? 1 : 0); });
}

// A function that calls `fn()` once, on the node thread it is called on;
// an exception is reported as unraisable. Nothing runs once the interpreter
// is exiting. Empty with TypeError set when `fn` is not callable.
std::function<void()> call_later(PyObject* fn, const char* method) {
  if (!PyCallable_Check(fn)) {
    PyErr_Format(PyExc_TypeError, "%s() needs a callable", method);
    return {};
  }
  auto callable = std::make_shared<PyRef>(PyRef::borrow(fn));
  return [callable] {
    if (!attach_node_thread()) return;  // the interpreter is exiting
    {
      HostCode host;
      PyRef result = PyRef::steal(PyObject_CallNoArgs(callable->get()));
      if (!result) PyErr_WriteUnraisable(callable->get());
    }
    *callable = PyRef();  // released here, with the lock held
    detach_node_thread();
  };
}

PyObject* run_add_done_callback(PyObject* self, PyObject* fn) {
  return guarded_call([&]() -> PyObject* {
    std::function<void()> call = call_later(fn, "add_done_callback");
    if (!call) return nullptr;
    handle_of(self).on_end(std::move(call));
    return Py_NewRef(Py_None);
  });
}

PyObject* run_add_event_callback(PyObject* self, PyObject* fn) {
  return guarded_call([&]() -> PyObject* {
    std::function<void()> call = call_later(fn, "add_event_callback");
    if (!call) return nullptr;
    handle_of(self).on_event(std::move(call));
    return Py_NewRef(Py_None);
  });
}

// The garbage collector sees what the run's executor holds (the callback,
// the failures' exceptions, the state cache) only once the run has settled:
// until then the run itself needs them, whoever else refers to them. A
// callback that refers to its own Run then forms a cycle the collector
// can break, by dropping them.
int run_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  auto* run = reinterpret_cast<RunObject*>(self);
  Py_VISIT(run->delete_marker);
  if (run->executor && run->handle && run->handle->settled()) return run->executor->traverse_python(visit, arg);
  return 0;
}

int run_clear(PyObject* self) {
  auto* run = reinterpret_cast<RunObject*>(self);
  if (run->executor && run->handle && run->handle->settled()) run->executor->drop_python();
  return 0;
}

void run_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  PyTypeObject* type = Py_TYPE(self);
  auto* run = reinterpret_cast<RunObject*>(self);
  run->handle.~shared_ptr();
  run->executor.~shared_ptr();
  Py_XDECREF(run->delete_marker);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef run_methods[] = {
    {"wait", run_wait, METH_VARARGS, "wait($self, timeout=None, /)\n--\n\n"},
    {"cancel", run_cancel, METH_NOARGS, "cancel($self, /)\n--\n\n"},
    {"release", run_release, METH_NOARGS, "release($self, /)\n--\n\n"},
    {"done", run_done, METH_NOARGS, "done($self, /)\n--\n\n"},
    {"identity", run_identity, METH_NOARGS, "identity($self, /)\n--\n\n"},
    {"detach", run_detach, METH_NOARGS, "detach($self, /)\n--\n\n"},
    {"add_done_callback", run_add_done_callback, METH_O, "add_done_callback($self, fn, /)\n--\n\n"},
    {"next_event", run_next_event, METH_VARARGS, "next_event($self, timeout=None, /)\n--\n\n"},
    {"add_event_callback", run_add_event_callback, METH_O, "add_event_callback($self, fn, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot run_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(run_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(run_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(run_clear)},
    {Py_tp_methods, run_methods},
    {Py_tp_doc, const_cast<char*>("A run started by start(); see the flowloom package.")},
    {0, nullptr},
};

PyType_Spec run_spec = {
    "flowloom._native.Run",
    static_cast<int>(sizeof(RunObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    run_slots,
};

// The Run type, made once at the module's first import and kept.
PyObject* run_type = nullptr;

struct WorkerObject {
  PyObject_HEAD
  std::unique_ptr<Worker> worker;  // null once taken out to be stopped
  uint64_t generation;             // of the process the worker serves in
};

// The message for a worker stopped in a child of fork() it was not started in.
constexpr char kWorkerFromParentMessage[] =
    "worker was started before fork() and cannot be stopped in this process; leave it to its own process";

// Stops `worker`, without the interpreter lock: its runs' callbacks need the
// lock to end, and the last reference to their executor may go with the
// worker. The caller has taken the worker out of its object with the lock
// held, so a concurrent stop() finds none and returns at once. A worker that
// drives no run any more is destroyed; one whose runs were left to end on
// their own (a stop from one of their callbacks) stays in `worker`, for the
// caller to put back, so that a later stop waits for them. Returns the
// worker's last error (empty when its latest claim succeeded).
std::string stop_worker(std::unique_ptr<Worker>& worker, bool hand_back, bool without_waiting) {
  if (!worker) return {};
  return without_interpreter_lock([&] {
    const bool finished = worker->stop(hand_back, without_waiting);
    std::string last_error = worker->last_error();
    if (finished) worker.reset();
    return last_error;
  });
}

// None, or the worker's last error as a str. A new reference.
PyObject* last_error_object(const std::string& last_error) {
  if (last_error.empty()) return Py_NewRef(Py_None);
  return PyUnicode_DecodeUTF8(last_error.data(), static_cast<Py_ssize_t>(last_error.size()), "replace");
}

PyObject* worker_stop(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded_call([&]() -> PyObject* {
    static const char* keywords[] = {"hand_back", "without_waiting", nullptr};
    int hand_back = 1;
    int without_waiting = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|pp:stop", const_cast<char**>(keywords), &hand_back,
                                     &without_waiting)) {
      return nullptr;
    }
    auto* object = reinterpret_cast<WorkerObject*>(self);
    if (object->worker && object->generation != fork_generation()) {
      PyErr_SetString(PyExc_RuntimeError, kWorkerFromParentMessage);
      return nullptr;
    }
    std::unique_ptr<Worker> worker = std::move(object->worker);
    const std::string last_error = stop_worker(worker, hand_back != 0, without_waiting != 0);
    const bool finished = !worker;
    if (worker && !object->worker) object->worker = std::move(worker);  // its runs go on: a later stop waits
    PyRef error = PyRef::steal(last_error_object(last_error));
    if (!error) return nullptr;
    return Py_BuildValue("(OO)", finished ? Py_True : Py_False, error.get());
  });
}

// last_error(): why the worker's latest claim failed, or None (also once
// it has been stopped).
PyObject* worker_last_error(PyObject* self, PyObject*) {
  return guarded_call([&]() -> PyObject* {
    auto* object = reinterpret_cast<WorkerObject*>(self);
    if (!object->worker || object->generation != fork_generation()) return Py_NewRef(Py_None);
    return last_error_object(object->worker->last_error());
  });
}

// Not collected with cycles (the type does not take part in the garbage
// collector): a callback that refers to its own Worker keeps it serving
// until stop(). In a child of fork(), the parent's worker (its thread, its
// locks) is left alone: leaked, never destroyed there.
void worker_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* object = reinterpret_cast<WorkerObject*>(self);
  std::unique_ptr<Worker> worker = std::move(object->worker);
  object->worker.~unique_ptr();
  if (worker && object->generation != fork_generation()) (void)worker.release();
  if (worker) {
    // The lock is let go meanwhile: the exception being raised, if any,
    // waits aside, and a failure to stop is reported as unraisable.
    PyObject* raised = PyErr_GetRaisedException();
    PyObject* stopped = guarded_call([&]() -> PyObject* {
      (void)stop_worker(worker, /*hand_back=*/true, /*without_waiting=*/false);
      worker.reset();
      return Py_NewRef(Py_None);
    });
    if (stopped == nullptr) PyErr_WriteUnraisable(nullptr);
    Py_XDECREF(stopped);
    PyErr_SetRaisedException(raised);
  }
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef worker_methods[] = {
    {"stop", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(worker_stop)),
     METH_VARARGS | METH_KEYWORDS, "stop($self, /, hand_back=True, without_waiting=False)\n--\n\n"},
    {"last_error", worker_last_error, METH_NOARGS, "last_error($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot worker_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(worker_dealloc)},
    {Py_tp_methods, worker_methods},
    {Py_tp_doc, const_cast<char*>("A worker started by serve(); see the flowloom package.")},
    {0, nullptr},
};

PyType_Spec worker_spec = {
    "flowloom._native.Worker",
    static_cast<int>(sizeof(WorkerObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    worker_slots,
};

// The Worker type, made once at the module's first import and kept.
PyObject* worker_type = nullptr;

// The routing of a run's async nodes: `inbox` (None or a LoopInbox) and
// `async_nodes` (None, True for every node, or an iterable of node names).
// False with the exception set.
bool read_async_routing(PyObject* inbox, PyObject* async_nodes, AsyncRouting& routing) {
  if (inbox == Py_None || async_nodes == Py_None) return true;
  routing.inbox = inbox_of(inbox);
  if (!routing.inbox) return false;
  if (async_nodes == Py_True) {
    routing.all_nodes = true;
    return true;
  }
  PyRef names = PyRef::steal(PySequence_Tuple(async_nodes));
  if (!names) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.get()); ++i) {
    std::optional<std::string> name = string_value(PyTuple_GET_ITEM(names.get(), i));
    if (!name) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "async node names are str");
      return false;
    }
    routing.nodes.insert(std::move(*name));
  }
  return true;
}

// The call's own copy of the engine of a PyTarnEngine, or nullopt with
// TypeError (or the engine's own error) set.
std::optional<Engine> engine_of(PyObject* engine_object) {
  if (!PyObject_TypeCheck(engine_object, reinterpret_cast<PyTypeObject*>(module_state()->engine_type))) {
    PyErr_SetString(PyExc_TypeError, "a PyTarnEngine is needed");
    return std::nullopt;
  }
  return usable_engine(engine_object);
}

// The package's value types, (Resumed, Suspend, DELETE, Join, Fatal), into
// `hooks` (borrowed: the caller's arguments outlive the call); TypeError
// for anything else.
bool read_value_types(PyObject* types, ValueHooks& hooks) {
  if (!PyTuple_Check(types) || PyTuple_GET_SIZE(types) != 5) {
    PyErr_SetString(PyExc_TypeError, "types must be (Resumed, Suspend, DELETE, Join, Fatal)");
    return false;
  }
  for (auto [index, hook] : {std::pair{0, &hooks.resumed_type}, {1, &hooks.suspend_type}, {2, &hooks.delete_marker},
                             {3, &hooks.join_type}, {4, &hooks.fatal_type}}) {
    *hook = PyRef::borrow(PyTuple_GET_ITEM(types, index));
  }
  return true;
}

// A Run of `engine_object` for the request (decoded by `parse`), started or
// resumed by `begin`. Only on a store does `begin` run without the
// interpreter lock (its commit may wait on the disk or another writer): in
// memory, no callback runs before it returns.
PyObject* make_run(PyObject* args, const char* format, Result<RunRequest> (*parse)(std::string_view),
                   std::shared_ptr<RunHandle> (*begin)(const Engine&, Result<RunRequest>)) {
  return guarded_call([&]() -> PyObject* {
    apply_pending_decrefs();
    PyObject* engine_object = nullptr;
    const char* request_text = nullptr;
    Py_ssize_t request_size = 0;
    PyObject* callback = nullptr;
    PyObject* types = nullptr;
    PyObject* submit = nullptr;
    PyObject* inbox = nullptr;
    PyObject* async_nodes = nullptr;
    if (!PyArg_ParseTuple(args, format, &engine_object, &request_text, &request_size, &callback, &types, &submit,
                          &inbox, &async_nodes)) {
      return nullptr;
    }
    ValueHooks hooks{.submit = PyRef::borrow(submit)};
    if (!read_value_types(types, hooks)) return nullptr;
    AsyncRouting routing;
    if (!read_async_routing(inbox, async_nodes, routing)) return nullptr;
    const std::optional<Engine> engine = engine_of(engine_object);
    if (!engine) return nullptr;
    if (!PyCallable_Check(callback)) {
      PyErr_SetString(PyExc_TypeError, "the callback must be callable");
      return nullptr;
    }
    Result<RunRequest> request = parse(std::string_view(request_text, static_cast<size_t>(request_size)));
    if (!request) return raise_value_error(request.error());
    PyObject* delete_marker = hooks.delete_marker.get();
    auto executor = std::make_shared<PythonNodeExecutor>(PyRef::borrow(callback), std::move(hooks),
                                                         PythonNodeExecutor::Serves::kOneRun, std::move(routing));
    request->executor = executor;
    std::shared_ptr<RunHandle> handle =
        engine->store() ? without_interpreter_lock([&] { return begin(*engine, std::move(request)); })
                        : begin(*engine, std::move(request));
    PyRef run = PyRef::steal(PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(run_type), 0));
    if (!run) return nullptr;
    auto* object = reinterpret_cast<RunObject*>(run.get());
    new (&object->handle) std::shared_ptr<RunHandle>(std::move(handle));
    new (&object->executor) std::shared_ptr<PythonNodeExecutor>(std::move(executor));
    object->delete_marker = Py_NewRef(delete_marker);
    return run.release();
  });
}

PyObject* native_start(PyObject*, PyObject* args) {
  return make_run(args, "Os#OOOOO:start", parse_run_request, RunHandle::start);
}

// resume(engine, request_json, ...): the store's run {"id":..,"events":[..]}
// resumed with the callback; the Run ends at once with an error when it
// cannot be (see RunHandle::resume).
PyObject* native_resume(PyObject*, PyObject* args) {
  return make_run(args, "Os#OOOOO:resume", parse_resume_request, RunHandle::resume);
}

// open_store(url): a PyTarnEngine on the store at `url`; ValueError naming
// the store when it cannot be opened.
PyObject* native_open_store(PyObject*, PyObject* args) {
  return guarded_call([&]() -> PyObject* {
    const char* url = nullptr;
    if (!PyArg_ParseTuple(args, "s:open_store", &url)) return nullptr;
    Result<Engine> opened = without_interpreter_lock([&] { return Engine::open_store(url); });
    if (!opened) return raise_value_error(opened.error());
    PyRef engine = PyRef::steal(PyObject_CallNoArgs(module_state()->engine_type));
    if (!engine) return nullptr;
    reinterpret_cast<EngineObject*>(engine.get())->engine = std::move(*opened);
    return engine.release();
  });
}

// add_channel(engine, name): as PyTarnEngine.add_async_channel, raising
// ValueError when a store cannot add it.
PyObject* native_add_channel(PyObject*, PyObject* args) {
  return guarded_call([&]() -> PyObject* {
    PyObject* engine_object = nullptr;
    const char* name = nullptr;
    if (!PyArg_ParseTuple(args, "Os:add_channel", &engine_object, &name)) return nullptr;
    const std::optional<Engine> engine = engine_of(engine_object);
    if (!engine) return nullptr;
    Status added = without_interpreter_lock([&] { return engine->add_channel(name); });
    if (!added) return raise_value_error(added.error());
    return Py_NewRef(Py_None);
  });
}

// unfinished_runs(engine): the store's runs that have not ended, as the
// JSON text [{"id":..,"status":..,"waiting_on":[..]}, ...].
PyObject* native_unfinished_runs(PyObject*, PyObject* args) {
  return guarded_call([&]() -> PyObject* {
    PyObject* engine_object = nullptr;
    if (!PyArg_ParseTuple(args, "O:unfinished_runs", &engine_object)) return nullptr;
    const std::optional<Engine> engine = engine_of(engine_object);
    if (!engine) return nullptr;
    Result<std::vector<UnfinishedRun>> runs = without_interpreter_lock([&] { return engine->unfinished_runs(); });
    if (!runs) return raise_value_error(runs.error());
    Json list = Json::array();
    for (const UnfinishedRun& run : *runs) {
      list.push_back(Json{{"id", run.id}, {"status", run.status}, {"waiting_on", run.waiting_on}});
    }
    const std::string text = to_json_text(list);
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

// enqueue(engine, request_json): records the run in the engine's store
// without driving it and returns its id; ValueError with the engine's
// message when it cannot be.
PyObject* native_enqueue(PyObject*, PyObject* args) {
  return guarded_call([&]() -> PyObject* {
    PyObject* engine_object = nullptr;
    const char* request_text = nullptr;
    Py_ssize_t request_size = 0;
    if (!PyArg_ParseTuple(args, "Os#:enqueue", &engine_object, &request_text, &request_size)) return nullptr;
    const std::optional<Engine> engine = engine_of(engine_object);
    if (!engine) return nullptr;
    Result<RunRequest> request = parse_run_request(std::string_view(request_text, static_cast<size_t>(request_size)));
    Result<std::string> id = without_interpreter_lock([&] { return RunHandle::enqueue(*engine, std::move(request)); });
    if (!id) return raise_value_error(id.error());
    return PyUnicode_FromStringAndSize(id->data(), static_cast<Py_ssize_t>(id->size()));
  });
}

// store_answer(engine, what, text): an operator's answer about the store's
// runs (run_operations.h) as the JSON text {"ok":true, ...} or
// {"ok":false,"error":..,"code":..}; `what` is "run", "runs", "history",
// "cancel", "retry", "channels", "purge", "remove_channel" or "signal"
// (also on an engine in memory), and `text` the run's id, a query or a
// request as run_operations.h reads them.
PyObject* native_store_answer(PyObject*, PyObject* args) {
  return guarded_call([&]() -> PyObject* {
    PyObject* engine_object = nullptr;
    const char* what = nullptr;
    const char* text = nullptr;
    Py_ssize_t size = 0;
    if (!PyArg_ParseTuple(args, "Oss#:store_answer", &engine_object, &what, &text, &size)) return nullptr;
    const std::optional<Engine> engine = engine_of(engine_object);
    if (!engine) return nullptr;
    using Answer = Result<Json> (*)(const Engine&, const std::string&);
    static constexpr std::pair<std::string_view, Answer> kAnswers[] = {
        {"run", stored_run_answer}, {"runs", runs_answer},   {"history", history_answer},
        {"cancel", cancel_answer},  {"retry", retry_answer},   {"channels", channels_answer},
        {"purge", purge_answer},    {"remove_channel", remove_channel_answer}, {"signal", signal_answer}};
    Answer answer = nullptr;
    for (const auto& [name, known] : kAnswers) {
      if (name == what) answer = known;
    }
    if (answer == nullptr) return raise_value_error(std::string("unknown store answer `") + what + "`");
    const std::string argument(text, static_cast<std::size_t>(size));
    Result<Json> answered = without_interpreter_lock([&] { return answer(*engine, argument); });
    Json response{{"ok", answered.ok()}};
    if (answered) {
      response.update(*answered);
    } else {
      response["error"] = answered.error();
      response["code"] = error_code_name(answered.code());
    }
    const std::string json = to_json_text(response);
    return PyUnicode_FromStringAndSize(json.data(), static_cast<Py_ssize_t>(json.size()));
  });
}

// serve(engine, callback, types, submit, inbox, async_nodes, max_runs,
// claim_batch, versions, nodes): a
// Worker driving the store's free runs (of `versions`, when any) with the
// callback (serving `nodes`, when known), up to `max_runs` at once, claimed
// `claim_batch` at a time; ValueError on an engine in memory.
PyObject* native_serve(PyObject*, PyObject* args) {
  return guarded_call([&]() -> PyObject* {
    apply_pending_decrefs();
    PyObject* engine_object = nullptr;
    PyObject* callback = nullptr;
    PyObject* types = nullptr;
    PyObject* submit = nullptr;
    PyObject* inbox = nullptr;
    PyObject* async_nodes = nullptr;
    Py_ssize_t max_runs = 0;
    Py_ssize_t claim_batch = 0;
    PyObject* versions = nullptr;
    PyObject* nodes = nullptr;
    if (!PyArg_ParseTuple(args, "OOOOOOnnOO:serve", &engine_object, &callback, &types, &submit, &inbox, &async_nodes,
                          &max_runs, &claim_batch, &versions, &nodes)) {
      return nullptr;
    }
    ValueHooks hooks{.submit = PyRef::borrow(submit)};
    if (!read_value_types(types, hooks)) return nullptr;
    Worker::Options options{static_cast<std::size_t>(max_runs), static_cast<std::size_t>(claim_batch)};
    for (auto [list, names] : {std::pair{versions, &options.versions}, {nodes, &options.nodes}}) {
      PyRef items = PyRef::steal(PySequence_Fast(list, "versions and nodes must be lists of str"));
      if (!items) return nullptr;
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
        if (!PyUnicode_Check(item)) {
          PyErr_SetString(PyExc_TypeError, "versions and nodes must be lists of str");
          return nullptr;
        }
        names->push_back(str_to_utf8(item));
      }
    }
    AsyncRouting routing;
    if (!read_async_routing(inbox, async_nodes, routing)) return nullptr;
    const std::optional<Engine> engine = engine_of(engine_object);
    if (!engine) return nullptr;
    if (!PyCallable_Check(callback)) {
      PyErr_SetString(PyExc_TypeError, "the callback must be callable");
      return nullptr;
    }
    if (max_runs < 1) return raise_value_error("max_runs must be a positive integer");
    if (claim_batch < 1) return raise_value_error("claim_batch must be a positive integer");
    auto executor = std::make_shared<PythonNodeExecutor>(PyRef::borrow(callback), std::move(hooks),
                                                         PythonNodeExecutor::Serves::kManyRuns, std::move(routing));
    // Made before the worker starts: a worker, once serving, is destroyed
    // only without the interpreter lock.
    PyRef worker = PyRef::steal(PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(worker_type), 0));
    if (!worker) return nullptr;
    auto* object = reinterpret_cast<WorkerObject*>(worker.get());
    new (&object->worker) std::unique_ptr<Worker>();
    object->generation = fork_generation();
    // Its first claim asks the store, which may wait on the disk or the server.
    Result<std::unique_ptr<Worker>> started = without_interpreter_lock([&] {
      return Worker::start(*engine, std::move(executor), std::move(options));
    });
    if (!started) return raise_value_error(started.error());
    object->worker = std::move(*started);
    return worker.release();
  });
}

// set_log_handler(handler or None): handler(lines) is called on the
// library's forwarding thread with a list of diagnostic lines, holding the
// interpreter lock once per batch; None stops forwarding.
PyObject* native_set_log_handler(PyObject*, PyObject* handler) {
  return guarded_call([&]() -> PyObject* {
    LogSink sink;
    if (handler != Py_None) {
      if (!PyCallable_Check(handler)) {
        PyErr_SetString(PyExc_TypeError, "the log handler must be callable or None");
        return nullptr;
      }
      auto callable = std::make_shared<PyRef>(PyRef::borrow(handler));
      sink = [callable](const std::vector<std::string>& lines) {
        if (!attach_node_thread()) return;  // the interpreter is exiting
        {
          HostCode host;
          PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(lines.size())));
          for (std::size_t i = 0; list && i < lines.size(); ++i) {
            PyObject* text = PyUnicode_DecodeUTF8(lines[i].data(), static_cast<Py_ssize_t>(lines[i].size()),
                                                  "replace");
            if (text == nullptr) {
              list = PyRef();
              break;
            }
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text);
          }
          PyRef result = list ? PyRef::steal(PyObject_CallOneArg(callable->get(), list.get())) : PyRef();
          if (!result) PyErr_WriteUnraisable(callable->get());
        }
        detach_node_thread();
      };
    }
    // Without the interpreter lock: a batch being handed to the previous
    // handler needs it, and this waits for that batch.
    Status set = without_interpreter_lock([&] { return set_log_sink(std::move(sink)); });
    if (!set) return raise_value_error(set.error());
    return Py_NewRef(Py_None);
  });
}

// emit(data_json): a custom event {"data": ...} of the run whose callback
// calls it; RuntimeError on any other thread.
PyObject* native_emit(PyObject*, PyObject* args) {
  return guarded_call([&]() -> PyObject* {
    const char* text = nullptr;
    Py_ssize_t size = 0;
    if (!PyArg_ParseTuple(args, "s#:emit", &text, &size)) return nullptr;
    Result<Json> data = parse_json(std::string_view(text, static_cast<size_t>(size)));
    if (!data) return raise_value_error("invalid JSON value: " + data.error());
    if (Status sent = emit_run_event(std::move(*data)); !sent) {
      PyErr_SetString(PyExc_RuntimeError, sent.error().c_str());
      return nullptr;
    }
    return Py_NewRef(Py_None);
  });
}

// node_context(): the JSON text of the NodeContext of the callback the
// calling thread is in, or None.
PyObject* native_node_context(PyObject*, PyObject*) {
  return guarded_call([&]() -> PyObject* {
    const NodeContext* context = NodeContext::current();
    if (context == nullptr) return Py_NewRef(Py_None);
    const std::string text = to_json_text(context->value());
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

PyMethodDef native_functions[] = {
    {"emit", native_emit, METH_VARARGS, "emit(data_json, /)\n--\n\n"},
    {"node_context", native_node_context, METH_NOARGS, "node_context(/)\n--\n\n"},
    {"set_log_handler", native_set_log_handler, METH_O, "set_log_handler(handler, /)\n--\n\n"},
    {"start", native_start, METH_VARARGS,
     "start(engine, request_json, callback, resumed_type, suspend_type, delete_marker, /)\n--\n\n"},
    {"resume", native_resume, METH_VARARGS,
     "resume(engine, request_json, callback, resumed_type, suspend_type, delete_marker, /)\n--\n\n"},
    {"open_store", native_open_store, METH_VARARGS, "open_store(url, /)\n--\n\n"},
    {"add_channel", native_add_channel, METH_VARARGS, "add_channel(engine, name, /)\n--\n\n"},
    {"unfinished_runs", native_unfinished_runs, METH_VARARGS, "unfinished_runs(engine, /)\n--\n\n"},
    {"enqueue", native_enqueue, METH_VARARGS, "enqueue(engine, request_json, /)\n--\n\n"},
    {"store_answer", native_store_answer, METH_VARARGS, "store_answer(engine, what, text, /)\n--\n\n"},
    {"serve", native_serve, METH_VARARGS,
     "serve(engine, callback, resumed_type, suspend_type, delete_marker, submit, inbox, async_nodes, max_runs,"
     " claim_batch, versions, nodes, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef native_def = {
    PyModuleDef_HEAD_INIT,
    "flowloom._native",
    "The native part of the flowloom package.",
    0,
    native_functions,
    nullptr, nullptr, nullptr, nullptr,
};

PyObject* init_native() {
  if (module_state() == nullptr) {
    PyErr_SetString(PyExc_ImportError, "import flowloom_tarn_core before flowloom._native");
    return nullptr;
  }
  if (run_type == nullptr) {
    run_type = PyType_FromSpec(&run_spec);
    if (run_type == nullptr) return nullptr;
  }
  if (worker_type == nullptr) {
    worker_type = PyType_FromSpec(&worker_spec);
    if (worker_type == nullptr) return nullptr;
  }
  if (!init_node_call_type() || !init_loop_inbox_type()) return nullptr;
  PyRef module = PyRef::steal(PyModule_Create(&native_def));
  if (!module || PyModule_AddObjectRef(module.get(), "Run", run_type) < 0 ||
      PyModule_AddObjectRef(module.get(), "LoopInbox", loop_inbox_type_object()) < 0 ||
      PyModule_AddObjectRef(module.get(), "Worker", worker_type) < 0 ||
      PyModule_AddStringConstant(module.get(), "__version__", FLOWLOOM_TARN_CORE_VERSION) < 0) {
    return nullptr;
  }
  return module.release();
}

}  // namespace
}  // namespace flowloom::python

PyMODINIT_FUNC PyInit__native(void) {
  return flowloom::python::guarded_call([] { return flowloom::python::init_native(); });
}
