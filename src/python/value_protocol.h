// The callback protocol of the flowloom package: Python values both ways.
//
// A callback is called as callback(node, arg, state) where `state` maps each
// field to the Python value json.loads makes of its text and `arg` is the
// node's argument as a Python value, or a Resumed(arg, event) for a node
// resumed after a suspension. It returns None (no update, no sends), a dict
// with the optional members "update" (field → value; the DELETE marker
// removes the field, None is a value like any other) and "sends" (a list of
// (node, arg) pairs, node names and Joins) and no other, or a Suspend whose
// `wait` is a wait request dict. All functions require the interpreter
// lock.
#ifndef FLOWLOOM_PYTHON_VALUE_PROTOCOL_H_
#define FLOWLOOM_PYTHON_VALUE_PROTOCOL_H_

#include "python_api.h"

#include <string>

#include "engine/base/result.h"
#include "engine/graph/node_executor.h"
#include "engine/json/json.h"
#include "py_ref.h"

namespace flowloom::python {

// The flowloom package's own types, handed over when a run starts.
// Ownership: strong references, released with the run's executor.
struct ValueHooks {
  PyRef resumed_type;  // Resumed(arg, event)
  PyRef suspend_type;  // instances carry the wait request in `wait`
  PyRef delete_marker;  // the DELETE object
  PyRef join_type;      // a send to a join: node, arg, key, count
  PyRef fatal_type;     // an exception that fails its node for good
  // submit(awaitable, call): runs what an async callback returned on its
  // event loop and completes `call` (a NodeCall, node_call.h) with its
  // result; empty: awaitables are not taken.
  PyRef submit;
};

// `arg` as the callback sees it; empty with the exception set on failure.
PyRef value_argument(const Json& arg, const ValueHooks& hooks);

// What a callback's result means. On failure, the message (which the
// caller prefixes) and, when an exception caused it, that exception in
// `raised`. Leaves no exception set.
Result<NodeOutcome> read_value_result(PyObject* result, const ValueHooks& hooks, PyRef& raised);

}  // namespace flowloom::python

#endif  // FLOWLOOM_PYTHON_VALUE_PROTOCOL_H_
