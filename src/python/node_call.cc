#include "node_call.h"

#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "engine/graph/node_context.h"
#include "engine/json/json.h"
#include "errors.h"
#include "interpreter_lock.h"
#include "python_node_executor.h"

namespace flowloom::python {
namespace {

struct NodeCallObject {
  PyObject_HEAD
  std::shared_ptr<NodeCompletion> completion;  // constructed in new_node_call, destroyed in dealloc
  std::shared_ptr<PythonNodeExecutor> executor;
  std::string node;
  std::optional<NodeContext> context;  // of the callback that made the call
};

// The type, made once at the module's first import and kept.
PyObject* node_call_type = nullptr;

NodeCallObject& object_of(PyObject* self) { return *reinterpret_cast<NodeCallObject*>(self); }

// True when the run used the outcome; False when it had ended (or the call
// was completed before).
PyObject* delivered(NodeCompletion::Delivery delivery) {
  return Py_NewRef(delivery == NodeCompletion::Delivery::kUsed ? Py_True : Py_False);
}

// complete(result): the node's outcome is what a callback returning
// `result` would give.
PyObject* node_call_complete(PyObject* self, PyObject* result) {
  return guarded_call([&]() -> PyObject* {
    NodeCallObject& call = object_of(self);
    if (call.completion->run_ended()) return delivered(call.completion->complete(NodeCompleted{}));
    NodeOutcome outcome = call.executor->outcome_of_result(call.node, result);
    return delivered(call.completion->complete(std::move(outcome)));
  });
}

// fail(exception): the node fails as a callback raising `exception` would.
PyObject* node_call_fail(PyObject* self, PyObject* exception) {
  return guarded_call([&]() -> PyObject* {
    if (!PyExceptionInstance_Check(exception)) {
      PyErr_SetString(PyExc_TypeError, "fail() takes an exception");
      return nullptr;
    }
    NodeCallObject& call = object_of(self);
    // Once the run has ended the outcome is dropped: no failure is kept.
    if (call.completion->run_ended()) return delivered(call.completion->complete(NodeCompleted{}));
    NodeOutcome outcome = call.executor->outcome_of_exception(call.node, exception);
    return delivered(call.completion->complete(std::move(outcome)));
  });
}

// on_run_end(fn): fn() is called once, on a node thread, when the run ends
// before the call is completed (at once if it has ended). Its exceptions
// are reported as unraisable.
PyObject* node_call_on_run_end(PyObject* self, PyObject* fn) {
  return guarded_call([&]() -> PyObject* {
    auto callable = std::make_shared<PyRef>(PyRef::borrow(fn));
    object_of(self).completion->on_run_end([callable] {
      if (!attach_node_thread()) return;  // the interpreter is exiting
      PyRef called = PyRef::steal(PyObject_CallNoArgs(callable->get()));
      if (!called) PyErr_WriteUnraisable(callable->get());
      *callable = PyRef();
      detach_node_thread();
    });
    return Py_NewRef(Py_None);
  });
}

// emit(data_json): a custom event {"data": ...} of the call's node.
PyObject* node_call_emit(PyObject* self, PyObject* args) {
  return guarded_call([&]() -> PyObject* {
    const char* text = nullptr;
    Py_ssize_t size = 0;
    if (!PyArg_ParseTuple(args, "s#:emit", &text, &size)) return nullptr;
    Result<Json> data = parse_json(std::string_view(text, static_cast<size_t>(size)));
    if (!data) return raise_value_error("invalid JSON value: " + data.error());
    object_of(self).completion->emit(std::move(*data));
    return Py_NewRef(Py_None);
  });
}

// context() -> the JSON text of the call's NodeContext, or None.
PyObject* node_call_context(PyObject* self, PyObject*) {
  return guarded_call([&]() -> PyObject* {
    const std::optional<NodeContext>& context = object_of(self).context;
    if (!context) return Py_NewRef(Py_None);
    const std::string text = to_json_text(context->value());
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

PyObject* node_call_run_ended(PyObject* self, void*) {
  return Py_NewRef(object_of(self).completion->run_ended() ? Py_True : Py_False);
}

void node_call_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  NodeCallObject& call = object_of(self);
  call.completion.~shared_ptr();
  call.executor.~shared_ptr();
  call.node.~basic_string();
  call.context.~optional();
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef node_call_methods[] = {
    {"complete", node_call_complete, METH_O, "complete($self, result, /)\n--\n\n"},
    {"fail", node_call_fail, METH_O, "fail($self, exception, /)\n--\n\n"},
    {"on_run_end", node_call_on_run_end, METH_O, "on_run_end($self, fn, /)\n--\n\n"},
    {"emit", node_call_emit, METH_VARARGS, "emit($self, data_json, /)\n--\n\n"},
    {"context", node_call_context, METH_NOARGS, "context($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* node_call_run_identity(PyObject* self, void*) {
  return PyLong_FromVoidPtr(const_cast<void*>(object_of(self).completion->run_identity()));
}

PyGetSetDef node_call_getset[] = {
    {"run_ended", node_call_run_ended, nullptr, "True once the node's run has ended.", nullptr},
    {"run_identity", node_call_run_identity, nullptr, "The same number for the calls of one run, and Run.identity().",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot node_call_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(node_call_dealloc)},
    {Py_tp_methods, node_call_methods},
    {Py_tp_getset, node_call_getset},
    {Py_tp_doc, const_cast<char*>("One execution of an async node callback; see the flowloom package.")},
    {0, nullptr},
};

PyType_Spec node_call_spec = {
    "flowloom._native.NodeCall",
    static_cast<int>(sizeof(NodeCallObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    node_call_slots,
};

}  // namespace

bool init_node_call_type() {
  if (node_call_type == nullptr) node_call_type = PyType_FromSpec(&node_call_spec);
  return node_call_type != nullptr;
}

PyRef new_node_call(std::shared_ptr<NodeCompletion> completion, std::shared_ptr<PythonNodeExecutor> executor,
                    std::string node) {
  if (!init_node_call_type()) return {};
  PyRef self = PyRef::steal(PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(node_call_type), 0));
  if (!self) return {};
  NodeCallObject& call = object_of(self.get());
  new (&call.completion) std::shared_ptr<NodeCompletion>(std::move(completion));
  new (&call.executor) std::shared_ptr<PythonNodeExecutor>(std::move(executor));
  new (&call.node) std::string(std::move(node));
  new (&call.context) std::optional<NodeContext>();
  if (const NodeContext* context = NodeContext::current()) call.context = *context;
  return self;
}

}  // namespace flowloom::python
