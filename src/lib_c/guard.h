// guarded_call: the one wrapper around every rc_ function body.
//
// Contract failures never travel as exceptions: they are Result/Status values
// that the body turns into error envelopes. Any exception that still reaches
// the guard is an internal failure (memory exhaustion, a broken invariant):
// it is reported on standard error as
//   flowloom_tarn_core: internal failure: <what>
// and the process aborts on the caller's thread, so no exception ever unwinds
// into the host's frames. The one exception let through is the forced unwind
// of thread cancellation (pthread_cancel, pthread_exit): it must keep
// unwinding to end the thread, which is why guarded_call is not noexcept.
// Thread safety: any thread; the guard keeps no state.
#ifndef FLOWLOOM_LIB_C_GUARD_H_
#define FLOWLOOM_LIB_C_GUARD_H_

#include <cxxabi.h>

#include "engine/base/forced_unwind.h"
#include "engine/base/internal_failure.h"

#include <exception>
#include <utility>

namespace flowloom::detail {

// The forced unwind is not a C++ exception object: its catch clause binds a
// reference to no object, which the undefined-behaviour sanitizer's null
// check would report although the runtime supports exactly this use.
template <class Fn>
FLOWLOOM_LETS_FORCED_UNWIND_PASS decltype(auto) guarded_call(Fn&& fn) {
  LibraryWork work;
  try {
    return std::forward<Fn>(fn)();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& failure) {
    fatal_internal_failure(failure.what());
  } catch (...) {
    fatal_internal_failure("unknown exception");
  }
}

}  // namespace flowloom::detail

#endif  // FLOWLOOM_LIB_C_GUARD_H_
