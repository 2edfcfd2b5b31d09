// What the library does when it finds itself broken: a failure that is no
// part of any caller's contract (a thread that cannot be started, an
// exception escaping a job or a handler, a blocking call made where it
// would wait for itself, memory exhausted where no caller can be told).
//
// - Where the work can go on without the failed part, the failure is
//   reported on standard error and the work goes on: report_internal_failure.
// - Where nothing can go on, the process ends: fatal_internal_failure. Its
//   line is the last the library writes: later reports and fatal failures
//   of other threads wait for the end.
//
// Both write one line, `message` followed by `detail`, to standard error in
// a single write, outside the diagnostic log (which may be switched off);
// the line of a fatal failure starts with kInternalFailurePrefix unless
// `message` already names the library. Neither allocates, so both work when
// memory is exhausted. Any thread.
#ifndef FLOWLOOM_ENGINE_BASE_INTERNAL_FAILURE_H_
#define FLOWLOOM_ENGINE_BASE_INTERNAL_FAILURE_H_

#include <exception>
#include <string>
#include <string_view>

namespace flowloom {

// What every message of an internal failure that ends the process starts with.
inline constexpr char kInternalFailurePrefix[] = "flowloom_tarn_core: internal failure: ";

void report_internal_failure(std::string_view message, std::string_view detail = {}) noexcept;

[[noreturn]] void fatal_internal_failure(std::string_view message, std::string_view detail = {}) noexcept;

// The message of an exception that escaped: its what(), or "unknown
// exception" for one that is not a std::exception. A forced unwind is
// rethrown untouched.
std::string describe_exception(std::exception_ptr error);

// The library's own work on the calling thread, for the scope of this object
// (a pool thread's life, a call from a host). When the C++ runtime ends the
// process on such a thread (std::terminate: an exception that could not
// unwind, as a failed allocation inside a third-party destructor makes it),
// the last line on standard error is the library's message, naming the
// exception. Elsewhere, the terminate handler that was installed before the
// library's (the runtime's own, by default) runs as before. Scopes nest.
// The first one installs the handler, once per process. Each also has the
// C++ runtime set up the thread's exception state: where the runtime was
// loaded with dlopen (under the Python module) that state is allocated when
// the thread first throws, and with memory exhausted the C library would end
// the process there with its own message.
class LibraryWork {
 public:
  LibraryWork() noexcept;
  ~LibraryWork();
  LibraryWork(const LibraryWork&) = delete;
  LibraryWork& operator=(const LibraryWork&) = delete;
};

// The host's code running inside library work (a node callback), for the
// scope of this object: a terminate there is the host's own.
class HostCode {
 public:
  HostCode() noexcept;
  ~HostCode();
  HostCode(const HostCode&) = delete;
  HostCode& operator=(const HostCode&) = delete;

 private:
  const int saved_depth_;
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_BASE_INTERNAL_FAILURE_H_
