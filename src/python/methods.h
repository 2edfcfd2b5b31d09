// The sixteen methods of PyTarnEngine, one entry point each.
//
// Every entry point is called by the interpreter with the interpreter lock
// held and `self` a PyTarnEngine. It binds and converts its arguments once,
// then hands typed values to its engine_<method>_impl, and returns a new
// reference or null with an exception set (see errors.h for the mapping).
// Blocking entry points release the interpreter lock while they block.
#ifndef FLOWLOOM_PYTHON_METHODS_H_
#define FLOWLOOM_PYTHON_METHODS_H_

#include "python_api.h"

namespace flowloom::python {

// Vectorcall-style entry points (METH_FASTCALL | METH_KEYWORDS).
#define FLOWLOOM_FASTCALL_METHOD(name) \
  PyObject* name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)

FLOWLOOM_FASTCALL_METHOD(engine_add_async_channel);
FLOWLOOM_FASTCALL_METHOD(engine_add_custom_output_stream);
FLOWLOOM_FASTCALL_METHOD(engine_publish_obj);
FLOWLOOM_FASTCALL_METHOD(engine_wait_channel);
FLOWLOOM_FASTCALL_METHOD(engine_wait_timer);
FLOWLOOM_FASTCALL_METHOD(engine_wait_any_of_obj);
FLOWLOOM_FASTCALL_METHOD(engine_wait_all_of_obj);
FLOWLOOM_FASTCALL_METHOD(engine_wait_any_of_json);
FLOWLOOM_FASTCALL_METHOD(engine_wait_all_of_json);
FLOWLOOM_FASTCALL_METHOD(engine_wait_condition_json);
FLOWLOOM_FASTCALL_METHOD(engine_start_stream);
FLOWLOOM_FASTCALL_METHOD(engine_receive_stream_obj);
FLOWLOOM_FASTCALL_METHOD(engine_send_custom_stream_event_obj);
FLOWLOOM_FASTCALL_METHOD(engine_run_graph_py);

#undef FLOWLOOM_FASTCALL_METHOD

// No-argument entry points (METH_NOARGS).
PyObject* engine_close_all_streams(PyObject* self, PyObject* unused);
PyObject* engine_get_state_field_updated_count(PyObject* self, PyObject* unused);

}  // namespace flowloom::python

#endif  // FLOWLOOM_PYTHON_METHODS_H_
