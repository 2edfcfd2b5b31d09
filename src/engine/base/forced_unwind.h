// Letting a forced unwind pass through catch-all handlers.
//
// An embedding interpreter (or pthread_exit / thread cancellation) may end a
// pool thread by forced unwinding. Every catch-all on such a path starts with
//   catch (abi::__forced_unwind&) { throw; }
// and no function on the path is noexcept. A forced unwind carries no C++
// exception object, so binding that handler's reference trips the undefined
// behaviour sanitizer's null check under g++; functions holding such a
// handler are marked FLOWLOOM_LETS_FORCED_UNWIND_PASS, which exempts them from
// that check and keeps them out of line (inlined, the exemption is lost).
#ifndef FLOWLOOM_ENGINE_BASE_FORCED_UNWIND_H_
#define FLOWLOOM_ENGINE_BASE_FORCED_UNWIND_H_

#include <cxxabi.h>

#define FLOWLOOM_LETS_FORCED_UNWIND_PASS __attribute__((no_sanitize("null"), noinline))

#endif  // FLOWLOOM_ENGINE_BASE_FORCED_UNWIND_H_
