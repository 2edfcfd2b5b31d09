// Decoding of the envelope a C node callback returns.
#ifndef FLOWLOOM_LIB_C_CALLBACK_ENVELOPE_H_
#define FLOWLOOM_LIB_C_CALLBACK_ENVELOPE_H_

#include <string>
#include <string_view>

#include "engine/graph/node_executor.h"

namespace flowloom {

// Decodes a C callback's envelope text for `node` into an outcome; every
// decoding failure is a NodeFailed with the protocol's message.
NodeOutcome decode_callback_envelope(std::string_view text, const std::string& node);

}  // namespace flowloom

#endif  // FLOWLOOM_LIB_C_CALLBACK_ENVELOPE_H_
