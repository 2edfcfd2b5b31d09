// Reading what a Python node callback returned.
//
// The result is a dict (or subclass) read through the keys `suspend`,
// `update` and `sends` only, with the dict lookup that returns a new
// reference and never calls Python-level __getitem__. Values are converted
// through json.dumps and the engine's parser (wait request, string map,
// free JSON value).
#ifndef FLOWLOOM_PYTHON_CALLBACK_RESULT_H_
#define FLOWLOOM_PYTHON_CALLBACK_RESULT_H_

#include "python_api.h"

#include "engine/base/result.h"
#include "engine/graph/node_executor.h"

namespace flowloom::python {

// A NodeSuspended or NodeCompleted outcome, or the failure message that the
// caller prefixes with "invalid callback payload for `<node>`: ". Requires
// the interpreter lock; leaves no exception set.
Result<NodeOutcome> read_callback_result(PyObject* result);

}  // namespace flowloom::python

#endif  // FLOWLOOM_PYTHON_CALLBACK_RESULT_H_
