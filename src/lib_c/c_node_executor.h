// CNodeExecutor: executes nodes through a host's rc_node_callback, on the
// node pool, or through a completion-style rc_node_async_callback: that one
// is called on the run's scheduler thread, is handed an rc_node_call and
// returns at once, and the node's outcome comes later, from any thread,
// through rc_node_call_complete_json (node_calls.h); the node holds no
// thread meanwhile.
//
// Thread safety: execute() may run on several node threads at once; the
// callback and user_data are shared read-only and handed to every call
// unchanged. A synchronous callback's result is owned by this executor once
// returned and released with free() exactly once.
#ifndef FLOWLOOM_LIB_C_C_NODE_EXECUTOR_H_
#define FLOWLOOM_LIB_C_C_NODE_EXECUTOR_H_

#include <string>
#include <string_view>

#include "callback_envelope.h"
#include "engine/graph/node_executor.h"
#include "flowloom_tarn_core.h"

namespace flowloom::detail {

class CNodeExecutor final : public NodeExecutor {
 public:
  // rc_run_graph_json's callbacks answer with the basic envelope, the
  // others with the extended one (callback_envelope.h).
  CNodeExecutor(rc_node_callback callback, void* user_data, EnvelopeDialect dialect)
      : callback_(callback), user_data_(user_data), dialect_(dialect) {}
  CNodeExecutor(rc_node_async_callback callback, void* user_data, EnvelopeDialect dialect)
      : async_callback_(callback), user_data_(user_data), dialect_(dialect) {}

  NodeOutcome execute(const std::string& node, const Json& arg, const StateSnapshot& state,
                      NodeStartGate& start) override;
  // A completion-style callback returns at once by contract, so it is
  // called where its run schedules it, on the scheduler thread, without a
  // hand-over to the node pool (blocking calls refuse to block there).
  bool runs_elsewhere(const std::string&) const override { return async_callback_ != nullptr; }
  bool post(std::unique_ptr<PoolJob>& job) override {
    job->run();
    job.reset();
    return true;
  }

 private:
  // Hands the node to the completion-style callback; the outcome it returns
  // is the run's only when the node could not be deferred.
  NodeOutcome begin(const std::string& node, const std::string& arg_text, const std::string& state_text,
                    NodeStartGate& start);

  // Exactly one of the two is set.
  rc_node_callback callback_ = nullptr;
  rc_node_async_callback async_callback_ = nullptr;
  void* user_data_;  // opaque, never dereferenced
  const EnvelopeDialect dialect_;
};

}  // namespace flowloom::detail

#endif  // FLOWLOOM_LIB_C_C_NODE_EXECUTOR_H_
