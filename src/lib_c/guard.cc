#include "lib_c/guard.h"

#include <cstdio>
#include <cstdlib>

namespace flowloom::detail {

void abort_on_internal_failure(const char* what) noexcept {
  // One formatted call: stderr is unbuffered, so the line is written at once
  // and needs no allocation of ours (the failure may be memory exhaustion).
  std::fprintf(stderr, "flowloom_tarn_core: internal failure: %s\n", what);
  std::abort();
}

}  // namespace flowloom::detail
