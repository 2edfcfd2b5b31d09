#include "engine/base/internal_failure.h"

#include <sched.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <cxxabi.h>

#include "engine/base/forced_unwind.h"
#include "engine/base/per_process.h"

namespace flowloom {

namespace {

constexpr std::string_view kLibraryName = "flowloom_tarn_core: ";

// Writes prefix, message and detail as one line in a single write, without
// allocating. A failed or short write is left alone: there is nowhere left
// to report it.
void write_line(std::string_view prefix, std::string_view message, std::string_view detail) noexcept {
  char newline = '\n';
  iovec parts[] = {{const_cast<char*>(prefix.data()), prefix.size()},
                   {const_cast<char*>(message.data()), message.size()},
                   {const_cast<char*>(detail.data()), detail.size()},
                   {&newline, 1}};
  (void)::writev(STDERR_FILENO, parts, 4);
}

// Held while a line is written; the first fatal failure takes it and never
// lets go, so that its line is the last one the library writes.
std::atomic_flag writing = ATOMIC_FLAG_INIT;

void lock_writing() noexcept {
  while (writing.test_and_set(std::memory_order_acquire)) sched_yield();
}

// A child of fork() has none of the threads that may have held it.
void release_writing_in_child() { writing.clear(std::memory_order_relaxed); }
const bool writing_released_in_children = (on_fork_child(release_writing_in_child), true);

}  // namespace

void report_internal_failure(std::string_view message, std::string_view detail) noexcept {
  lock_writing();
  write_line({}, message, detail);
  writing.clear(std::memory_order_release);
}

void fatal_internal_failure(std::string_view message, std::string_view detail) noexcept {
  // A second fatal failure, or a report, waits here for the abort.
  lock_writing();
  write_line(message.substr(0, kLibraryName.size()) == kLibraryName ? std::string_view() : kInternalFailurePrefix,
             message, detail);
  std::abort();
}

namespace {

// Library work scopes open on this thread. A plain int: a thread_local with a
// destructor would allocate when first used, which is the kind of failure
// this is about.
thread_local int library_work_depth = 0;

std::terminate_handler previous_terminate_handler = nullptr;

[[noreturn]] void on_terminate() {
  if (library_work_depth > 0) {
    constexpr std::string_view kTerminated = "the C++ runtime had to end the process: ";
    if (std::exception_ptr active = std::current_exception()) {
      try {
        std::rethrow_exception(active);
      } catch (const std::exception& e) {
        fatal_internal_failure(kTerminated, e.what());
      } catch (...) {
        fatal_internal_failure(kTerminated, "unknown exception");
      }
    }
    fatal_internal_failure(kTerminated, "no exception was active");
  }
  if (previous_terminate_handler != nullptr) previous_terminate_handler();
  std::abort();
}

void install_terminate_handler() {
  static const bool installed = (previous_terminate_handler = std::set_terminate(on_terminate), true);
  (void)installed;
}

// Sets up the calling thread's exception state now (see LibraryWork).
void prepare_thread_for_exceptions() noexcept {
  // Declared pure: an unused result would let the compiler drop the call.
  volatile int uncaught = std::uncaught_exceptions();
  (void)uncaught;
}

}  // namespace

LibraryWork::LibraryWork() noexcept {
  prepare_thread_for_exceptions();
  install_terminate_handler();
  ++library_work_depth;
}

LibraryWork::~LibraryWork() { --library_work_depth; }

HostCode::HostCode() noexcept : saved_depth_(library_work_depth) { library_work_depth = 0; }

HostCode::~HostCode() { library_work_depth = saved_depth_; }

FLOWLOOM_LETS_FORCED_UNWIND_PASS std::string describe_exception(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace flowloom
