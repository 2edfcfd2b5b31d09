// The refusals every store words the same way, made here only: hosts and
// tests match their texts. Each names the run or channel, and adds nothing
// its caller knows already.
#ifndef FLOWLOOM_ENGINE_STORE_STORE_ERRORS_H_
#define FLOWLOOM_ENGINE_STORE_STORE_ERRORS_H_

#include <string>
#include <string_view>

#include "engine/base/result.h"

namespace flowloom {

// "run `<id>`", as every message names a run.
std::string quoted_run(std::string_view id);

Error no_such_run(std::string_view id);     // no run `<id>` in the store
Error run_ended(std::string_view id);       // run `<id>` has ended
Error run_held(std::string_view id);        // ... driven by another engine, whose lease has not expired
Error lease_passed(std::string_view id);    // ... no longer driven by this engine: its lease passed to another
Error run_exists(std::string_view id);      // a run with id `<id>` exists already
Error unknown_channel(std::string_view name);  // Unknown channel `<name>`

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_STORE_STORE_ERRORS_H_
