// The node executions handed to completion-style C callbacks and not yet
// completed, and their completion (rc_node_call_complete_json).
//
// An rc_node_call pointer carries a number, never an address: numbers are
// never reused, so a call completed before, or never handed out, is
// refused with a message, never dereferenced. Ownership: the registry holds
// each call's completion until its first completion; a call that is never
// completed keeps its run waiting for the node (a cancel still ends the
// run). Thread safety: any thread; the registry's mutex is held only to
// add, or to find and remove, one entry.
#ifndef FLOWLOOM_LIB_C_NODE_CALLS_H_
#define FLOWLOOM_LIB_C_NODE_CALLS_H_

#include <memory>
#include <string>

#include "engine/graph/node_executor.h"
#include "flowloom_tarn_core.h"
#include "response.h"

namespace flowloom::detail {

// Registers a deferred execution of `node`; the handle to give the host.
rc_node_call* begin_node_call(std::shared_ptr<NodeCompletion> completion, std::string node);

// Withdraws a call the host was never told of (its callback could not be
// called).
void withdraw_node_call(rc_node_call* call);

// Completes `call` with the envelope a synchronous callback would return:
// {"ok":true,"used":true}, {"ok":true,"used":false} when the run had ended
// (the outcome is dropped), or an error for an unknown or completed call
// and for an unreadable argument (the call then stays open).
ResponseText complete_node_call(rc_node_call* call, const char* envelope_json);

}  // namespace flowloom::detail

#endif  // FLOWLOOM_LIB_C_NODE_CALLS_H_
