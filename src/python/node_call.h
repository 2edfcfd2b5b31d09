// NodeCall: the Python face of one deferred node execution, handed to the
// flowloom package's event-loop runner with the awaitable an async
// callback returned. complete(result) and fail(exception) give the node's
// outcome (the first counts; each answers whether the run used it),
// on_run_end(fn) calls fn() on a node thread if the run ends first (to
// cancel the task), emit(data_json) adds a custom event of the node.
//
// Ownership: holds the completion and the run's executor (for the results'
// protocol and its failures); no Python object, so it takes no part in
// garbage collection. Thread safety: methods run with the interpreter lock.
#ifndef FLOWLOOM_PYTHON_NODE_CALL_H_
#define FLOWLOOM_PYTHON_NODE_CALL_H_

#include "python_api.h"

#include <memory>
#include <string>

#include "engine/graph/node_executor.h"
#include "py_ref.h"

namespace flowloom::python {

class PythonNodeExecutor;

// Makes the NodeCall type (at the module's first import); false with the
// exception set on failure. Requires the interpreter lock.
bool init_node_call_type();

// A new NodeCall, carrying the NodeContext of the callback the calling
// thread is in, or empty with the exception set. Requires the interpreter
// lock.
PyRef new_node_call(std::shared_ptr<NodeCompletion> completion, std::shared_ptr<PythonNodeExecutor> executor,
                    std::string node);

}  // namespace flowloom::python

#endif  // FLOWLOOM_PYTHON_NODE_CALL_H_
