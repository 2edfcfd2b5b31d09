#include "engine_object.h"

#include <new>

#include "arguments.h"
#include "errors.h"
#include "methods.h"
#include "py_ref.h"

namespace flowloom::python {
namespace {

constexpr Parameters kConstructor{"PyTarnEngine.__new__()", nullptr, 0, 0};

// tp_new: PyTarnEngine() with a fresh engine.
PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded_call([&]() -> PyObject* {
    apply_pending_decrefs();
    if (!bind_tuple(kConstructor, args, kwargs, nullptr)) return nullptr;
    PyRef self = PyRef::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    new (&reinterpret_cast<EngineObject*>(self.get())->engine) Engine(Engine::create());
    return self.release();
  });
}

// tp_dealloc: releases the instance's references to the engine parts (runs
// still in progress keep their own), frees the object, then drops the
// instance's reference to its heap type.
void engine_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Engine& engine = reinterpret_cast<EngineObject*>(self)->engine;
  // In a child of fork(), an engine of the parent is left alone (its parts
  // may hold locks of threads that do not exist here): its references leak.
  if (engine.made_in_this_process()) engine.~Engine();
  type->tp_free(self);
  Py_DECREF(type);
}

template <class Method>
PyCFunction as_cfunction(Method method) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method));
}

constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

// The method table, in the class's documented order. Each doc text yields
// the method's __text_signature__ and an empty docstring.
PyMethodDef engine_methods[] = {
    {"add_async_channel", as_cfunction(engine_add_async_channel), kFastcall,
     "add_async_channel($self, name)\n--\n\n"},
    {"add_custom_output_stream", as_cfunction(engine_add_custom_output_stream), kFastcall,
     "add_custom_output_stream($self, stream_name)\n--\n\n"},
    {"publish_obj", as_cfunction(engine_publish_obj), kFastcall, "publish_obj($self, channel, value)\n--\n\n"},
    {"wait_channel", as_cfunction(engine_wait_channel), kFastcall,
     "wait_channel($self, channel, min, max=None)\n--\n\n"},
    {"wait_timer", as_cfunction(engine_wait_timer), kFastcall, "wait_timer($self, seconds)\n--\n\n"},
    {"wait_any_of_obj", as_cfunction(engine_wait_any_of_obj), kFastcall,
     "wait_any_of_obj($self, any_of_payload)\n--\n\n"},
    {"wait_all_of_obj", as_cfunction(engine_wait_all_of_obj), kFastcall,
     "wait_all_of_obj($self, all_of_payload)\n--\n\n"},
    {"_wait_any_of_json", as_cfunction(engine_wait_any_of_json), kFastcall,
     "_wait_any_of_json($self, any_of_json)\n--\n\n"},
    {"_wait_all_of_json", as_cfunction(engine_wait_all_of_json), kFastcall,
     "_wait_all_of_json($self, all_of_json)\n--\n\n"},
    {"wait_condition_json", as_cfunction(engine_wait_condition_json), kFastcall,
     "wait_condition_json($self, cond_json)\n--\n\n"},
    {"start_stream", as_cfunction(engine_start_stream), kFastcall, "start_stream($self, stream_mode=None)\n--\n\n"},
    {"receive_stream_obj", as_cfunction(engine_receive_stream_obj), kFastcall,
     "receive_stream_obj($self, stream_name)\n--\n\n"},
    {"send_custom_stream_event_obj", as_cfunction(engine_send_custom_stream_event_obj), kFastcall,
     "send_custom_stream_event_obj($self, stream_name, value)\n--\n\n"},
    {"close_all_streams", engine_close_all_streams, METH_NOARGS, "close_all_streams($self)\n--\n\n"},
    {"run_graph_py", as_cfunction(engine_run_graph_py), kFastcall,
     "run_graph_py($self, entry_point, finish_point, initial_state, callback, stream_mode=None, "
     "node_locked_fields=None)\n--\n\n"},
    {"get_state_field_updated_count", engine_get_state_field_updated_count, METH_NOARGS,
     "get_state_field_updated_count($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot engine_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(engine_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
    {Py_tp_methods, engine_methods},
    {Py_tp_doc, const_cast<char*>("PyTarnEngine()\n--\n\n")},
    {0, nullptr},
};

// Final (no Py_TPFLAGS_BASETYPE), no instance dict, no weak-reference slot.
PyType_Spec engine_spec = {
    "builtins.PyTarnEngine",
    static_cast<int>(sizeof(EngineObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    engine_slots,
};

}  // namespace

PyObject* create_engine_type() { return PyType_FromSpec(&engine_spec); }

}  // namespace flowloom::python
