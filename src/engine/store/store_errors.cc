#include "engine/store/store_errors.h"

namespace flowloom {

std::string quoted_run(std::string_view id) { return "run `" + std::string(id) + "`"; }

Error no_such_run(std::string_view id) { return Error{"no " + quoted_run(id) + " in the store", ErrorCode::kNotFound}; }

Error run_ended(std::string_view id) { return Error{quoted_run(id) + " has ended", ErrorCode::kRunEnded}; }

Error run_held(std::string_view id) {
  return Error{quoted_run(id) + " is driven by another engine, whose lease has not expired", ErrorCode::kRunHeld};
}

Error lease_passed(std::string_view id) {
  return Error{quoted_run(id) + " is no longer driven by this engine: its lease passed to another",
               ErrorCode::kRunHeld};
}

Error run_exists(std::string_view id) {
  return Error{"a run with id `" + std::string(id) + "` exists already", ErrorCode::kInvalidRequest};
}

Error unknown_channel(std::string_view name) {
  return Error{"Unknown channel `" + std::string(name) + "`", ErrorCode::kNotFound};
}

}  // namespace flowloom
