// rc_run: the heap record behind the C interface's opaque run handle.
//
// Ownership: made by rc_run_start_json, destroyed by rc_run_free; it holds
// one reference to the run's handle (the run holds its own references to
// everything it uses). Thread safety: the record is never modified after
// creation; the handle is safe on any thread. The host must not free it
// while another call that was given it is still executing.
#ifndef FLOWLOOM_LIB_C_RUN_HANDLE_RECORD_H_
#define FLOWLOOM_LIB_C_RUN_HANDLE_RECORD_H_

#include <memory>

#include "engine/host/run_handle.h"
#include "flowloom_tarn_core.h"

struct rc_run {
  std::shared_ptr<flowloom::RunHandle> handle;  // never null
};

#endif  // FLOWLOOM_LIB_C_RUN_HANDLE_RECORD_H_
