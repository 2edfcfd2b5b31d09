// The node lock table of a run: which state fields each node locks while it
// is in flight. Plain values.
#ifndef FLOWLOOM_ENGINE_GRAPH_NODE_LOCK_TABLE_H_
#define FLOWLOOM_ENGINE_GRAPH_NODE_LOCK_TABLE_H_

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/base/result.h"

namespace flowloom {

// Node name → fields the node locks while in flight.
using NodeLockTable = std::unordered_map<std::string, std::vector<std::string>>;

// Parses {"node": ["field", ...], ...}; errors carry the decoder's position.
Result<NodeLockTable> parse_node_lock_table(std::string_view text);

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_GRAPH_NODE_LOCK_TABLE_H_
