#include "engine/graph/node_context.h"

#include <atomic>

#include "engine/base/per_process.h"
#include "engine/base/random_id.h"

namespace flowloom {
namespace {

// Plain pointer: a thread_local with a destructor would register one on
// every host thread that runs a callback inline.
thread_local const NodeContext* tls_node_context = nullptr;

// Tells this process's executions from every other's, also from a child's
// made by fork() (which gets its own on first use).
struct ExecutionPrefix {
  std::string text = random_id().substr(0, 16);
};
PerProcess<ExecutionPrefix> execution_prefix;

std::atomic<uint64_t> executions{0};

}  // namespace

uint64_t next_execution() { return executions.fetch_add(1, std::memory_order_relaxed) + 1; }

std::string NodeContext::step_id() const { return *run + "/" + std::to_string(job); }

std::string execution_id(uint64_t execution) {
  const std::string& prefix = execution_prefix.get([] { return new ExecutionPrefix; }).text;
  return prefix + "-" + std::to_string(execution);
}

std::string NodeContext::execution_id() const { return flowloom::execution_id(execution); }

Json NodeContext::value() const {
  return Json{{"run", *run},           {"node", node},        {"execution", execution_id()},
              {"step", step_id()},     {"attempt", attempt},  {"rerun", rerun}};
}

const NodeContext* NodeContext::current() { return tls_node_context; }

NodeContextScope::NodeContextScope(const NodeContext* context) : outer_(tls_node_context) {
  tls_node_context = context;
}

NodeContextScope::~NodeContextScope() { tls_node_context = outer_; }

}  // namespace flowloom
