// Decoding of the envelope a C node callback returns.
#ifndef FLOWLOOM_LIB_C_CALLBACK_ENVELOPE_H_
#define FLOWLOOM_LIB_C_CALLBACK_ENVELOPE_H_

#include <string>
#include <string_view>

#include "engine/graph/node_executor.h"

namespace flowloom {

// Which envelope a callback answers with. The extended one, of the rc_run_*
// and rc_engine_* functions and of workers, reads two members more: a
// send's "join" ({"key": text, "count": n}, the node then runs once for
// `count` sends with that key) and, in a failure, "retry" (false: the node
// fails for good, whatever attempts are left); and its waits may hold
// signal conditions. The basic one ignores the members and refuses the
// conditions.
enum class EnvelopeDialect { kBasic, kExtended };

// Decodes a C callback's envelope text for `node` into an outcome; every
// decoding failure is a NodeFailed with the protocol's message.
NodeOutcome decode_callback_envelope(std::string_view text, const std::string& node,
                                     EnvelopeDialect dialect = EnvelopeDialect::kBasic);

}  // namespace flowloom

#endif  // FLOWLOOM_LIB_C_CALLBACK_ENVELOPE_H_
