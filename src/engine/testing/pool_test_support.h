// Helpers shared by the pool and diagnostics tests: one hang bound for every
// wait, a latch-like gate that waits with that bound, and capture of a file
// descriptor (standard output or error) into a temporary file.
#ifndef FLOWLOOM_ENGINE_TESTING_POOL_TEST_SUPPORT_H_
#define FLOWLOOM_ENGINE_TESTING_POOL_TEST_SUPPORT_H_

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <sstream>
#include <vector>

#include "engine/testing/hang_bound.h"

namespace flowloom::testing {

// A counter that threads raise and tests wait on, each wait bounded by
// hang_bound(). Thread safety: any thread; mu_ guards count_.
class Counter {
 public:
  void add(int n = 1) {
    std::lock_guard<std::mutex> lock(mu_);
    count_ += n;
    changed_.notify_all();
  }
  // True when the count reached `target` within the hang bound.
  bool wait_for_at_least(int target) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, hang_bound(), [&] { return count_ >= target; });
  }
  int value() {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int count_ = 0;
};

// Redirects `fd` into a temporary file until text() or destruction restores
// it. Flushes stdio first so earlier output stays out of the capture.
// Ownership: owns the temporary file and the saved descriptor.
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd), file_(std::tmpfile()), saved_(::dup(fd)) {
    std::fflush(nullptr);
    ::dup2(::fileno(file_), fd_);
  }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;
  ~FdCapture() {
    restore();
    std::fclose(file_);
  }

  // What was written so far; the capture stays in place.
  std::string peek() {
    std::fflush(nullptr);
    std::string out;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(::fileno(file_), buffer, sizeof buffer, at);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

  // Restores the descriptor and returns everything captured.
  std::string text() {
    std::string out = peek();
    restore();
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

  int fd_;
  std::FILE* file_;
  int saved_;
};

// Splits captured output into lines (without their line feeds).
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace flowloom::testing

#endif  // FLOWLOOM_ENGINE_TESTING_POOL_TEST_SUPPORT_H_
