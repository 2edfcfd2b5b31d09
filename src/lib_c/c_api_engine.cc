// Engine lifetime and the response release function of the C interface.
#include <cstdint>

#include "flowloom_tarn_core.h"
#include "engine_handle.h"
#include "guard.h"
#include "response.h"

using flowloom::detail::guarded_call;

extern "C" {

rc_engine* rc_engine_new(void) {
  // Memory exhaustion (std::bad_alloc) aborts in the guard: never null.
  return guarded_call([] { return new rc_engine{flowloom::Engine::create()}; });
}

void rc_engine_free(rc_engine* engine) {
  guarded_call([engine] {
    // In a child of fork(), an engine of the parent is left alone: its parts
    // may hold locks of threads that do not exist here.
    if (engine != nullptr && !engine->engine.made_in_this_process()) return;
    delete engine;
  });
}

uint64_t rc_get_updated_state_field_count(const rc_engine* engine) {
  return guarded_call([engine]() -> uint64_t {
    return engine == nullptr ? 0 : engine->engine.updated_field_count();
  });
}

void rc_string_free(char* response) {
  guarded_call([response] { flowloom::detail::free_response_text(response); });
}

}  // extern "C"
