// rc_engine: the heap record behind the C interface's opaque engine handle.
//
// Ownership: made by rc_engine_new, destroyed by rc_engine_free; it holds one
// Engine value, that is one reference to each of the engine's five shared
// parts. Every call copies the Engine on entry and uses only its copy, as
// runs and tasks do, so a handle freed by another thread (or by a callback)
// while a call blocks never cuts that call short: the call ends as it would
// have, and the parts go with the last holder. Thread safety: the record is
// never modified after creation, so any number of calls may use it at once;
// the host must not free it while a call is still entering (before it could
// copy the engine), nor use it afterwards.
#ifndef FLOWLOOM_LIB_C_ENGINE_HANDLE_H_
#define FLOWLOOM_LIB_C_ENGINE_HANDLE_H_

#include <optional>

#include "engine/host/engine.h"
#include "flowloom_tarn_core.h"
#include "guard.h"
#include "response.h"

struct rc_engine {
  flowloom::Engine engine;
};

namespace flowloom::detail {

// The call's own copy of the engine of a handle, or nullopt when the handle
// is null or its engine was made before this process was forked from its
// parent.
inline std::optional<Engine> usable_engine(const rc_engine* handle) {
  if (handle == nullptr || !handle->engine.made_in_this_process()) return std::nullopt;
  return handle->engine;
}

// The one frame of every rc_ function that is given an engine: the guard,
// then the handle check (whose failure is the answer), then
// `body(engine, args...)` on the call's own copy of the engine, whose
// response is handed to the host.
template <class... Params, class... Args>
char* engine_call(rc_engine* handle, ResponseText (*body)(const Engine&, Params...), Args... args) {
  return guarded_call([&]() -> char* {
    const std::optional<Engine> engine = usable_engine(handle);
    if (!engine) return unusable_engine_response(handle).release();
    return body(*engine, args...).release();
  });
}

}  // namespace flowloom::detail

#endif  // FLOWLOOM_LIB_C_ENGINE_HANDLE_H_
