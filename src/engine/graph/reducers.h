// Reducers: combining a field's update with its current text.
#ifndef FLOWLOOM_ENGINE_GRAPH_REDUCERS_H_
#define FLOWLOOM_ENGINE_GRAPH_REDUCERS_H_

#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/base/result.h"
#include "engine/graph/graph_state.h"
#include "engine/graph/run_controls.h"

namespace flowloom {

// The text of field `field` after `node`'s update `update` (a JSON text)
// combines with its current text (`current`, null when the field is absent)
// under `reducer`. An absent field takes the update as if combined with the
// reducer's empty value ([] for append and extend, {} for merge, the update
// itself for numbers). A value of the wrong type fails with a message that
// names the field and the node.
Result<std::string> reduce_field(Reducer reducer, std::string_view field, std::string_view node,
                                 const std::string* current, std::string_view update);

// Combines each update of `update` to a field with a reducer with that
// field's current value in `fields`, in place; a removal stays a removal.
// Fails on the first mismatch, naming the field and `node`.
Status apply_reducers(const std::unordered_map<std::string, Reducer>& reducers, const FieldMap& fields,
                      std::string_view node, PreparedUpdate& update);

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_GRAPH_REDUCERS_H_
