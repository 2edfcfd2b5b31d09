// CNodeExecutor: executes nodes through a host's rc_node_callback.
//
// Thread safety: execute() may run on several node threads at once; the
// callback and user_data are shared read-only and handed to every call
// unchanged. The callback's result is owned by this executor once returned
// and released with free() exactly once.
#ifndef FLOWLOOM_LIB_C_C_NODE_EXECUTOR_H_
#define FLOWLOOM_LIB_C_C_NODE_EXECUTOR_H_

#include <string>
#include <string_view>

#include "engine/graph/node_executor.h"
#include "flowloom_tarn_core.h"

namespace flowloom::detail {

class CNodeExecutor final : public NodeExecutor {
 public:
  CNodeExecutor(rc_node_callback callback, void* user_data) : callback_(callback), user_data_(user_data) {}

  NodeOutcome execute(const std::string& node, const Json& arg, const StateSnapshot& state,
                      NodeStartGate& start) override;

 private:
  rc_node_callback callback_;  // never null
  void* user_data_;            // opaque, never dereferenced
};

}  // namespace flowloom::detail

#endif  // FLOWLOOM_LIB_C_C_NODE_EXECUTOR_H_
