/*
 * Maps each ErrorCode to the lowercase name that hosts see beside an error message. These names
 * are part of the interface, so renaming one breaks callers.
 */
#include "engine/base/result.h"

namespace flowloom {

std::string_view error_code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::kFailed: return "failed";
    case ErrorCode::kInvalidRequest: return "invalid_request";
    case ErrorCode::kCancelled: return "cancelled";
    case ErrorCode::kDeadline: return "deadline";
    case ErrorCode::kStepLimit: return "step_limit";
    case ErrorCode::kNodeFailed: return "node_failed";
    case ErrorCode::kRunHeld: return "run_held";
    case ErrorCode::kRunEnded: return "run_ended";
    case ErrorCode::kNotFound: return "not_found";
    case ErrorCode::kStoreFailed: return "store_failed";
    case ErrorCode::kDetached: return "detached";
    case ErrorCode::kJoinIncomplete: return "join_incomplete";
  }
  // Reached only for a value outside the enumerators, such as a cast integer. It reports the
  // generic kind rather than an empty name.
  return "failed";
}

}  // namespace flowloom
