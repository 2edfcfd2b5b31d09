// Run-loop pool: the process-wide Asio executor that runs graph runs, waits,
// stream receives and their timers as C++20 coroutines.
//
// Built on first use with FLOWLOOM_RUN_POOL_SIZE threads, every one named
// "flowloom-runloop"; never torn down; a child made by fork() builds its own
// on first use. Thread safety: all functions may be
// called from any thread. block_on.h blocks a host thread on a task.
#ifndef FLOWLOOM_ENGINE_RUNTIME_RUN_LOOP_POOL_H_
#define FLOWLOOM_ENGINE_RUNTIME_RUN_LOOP_POOL_H_

#include <asio/io_context.hpp>
#include <cstddef>

namespace flowloom {

// The pool's context (builds the pool first if needed).
asio::io_context& run_loop_context();

// Number of pool threads (builds the pool).
std::size_t run_loop_pool_size();

// True on a run-loop pool thread.
bool on_run_loop_thread();

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_RUNTIME_RUN_LOOP_POOL_H_
