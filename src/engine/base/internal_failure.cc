#include "engine/base/internal_failure.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <cxxabi.h>

#include "engine/base/forced_unwind.h"

namespace flowloom {

void report_internal_failure(std::string_view message, std::string_view detail) noexcept {
  char newline = '\n';
  iovec parts[] = {{const_cast<char*>(message.data()), message.size()},
                   {const_cast<char*>(detail.data()), detail.size()},
                   {&newline, 1}};
  // A failed or short write is left alone: there is nowhere left to report it.
  (void)::writev(STDERR_FILENO, parts, 3);
}

void fatal_internal_failure(std::string_view message, std::string_view detail) noexcept {
  report_internal_failure(message, detail);
  std::abort();
}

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
