// Test support: a local io_context run by threads of its own, results of
// tasks spawned on it, and the one hang bound every wait in a test uses.
//
// Used by tests only; nothing here is part of the engine library.
#ifndef FLOWLOOM_ENGINE_TESTING_TEST_LOOP_H_
#define FLOWLOOM_ENGINE_TESTING_TEST_LOOP_H_

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/testing/hang_bound.h"

namespace flowloom::testing {

// Polls `condition` every millisecond until it holds or the hang bound
// passes. Returns the last result.
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + hang_bound();
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The outcome of a spawned task. Thread safety: any thread; mu_ guards all.
template <class T>
class TaskResult {
 public:
  // Waits up to the hang bound; true once the task has finished.
  bool wait() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, hang_bound(), [this] { return done_; });
  }

  bool done() const {
    std::lock_guard<std::mutex> lock(mu_);
    return done_;
  }

  // The task's value; rethrows its exception. Assumes done().
  T value() const {
    std::lock_guard<std::mutex> lock(mu_);
    if (error_) std::rethrow_exception(error_);
    return *value_;
  }

  void finish(std::exception_ptr error, T value) {
    std::lock_guard<std::mutex> lock(mu_);
    error_ = error;
    value_.emplace(std::move(value));
    done_ = true;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::exception_ptr error_;
  std::optional<T> value_;
};

// An io_context run by `threads` threads until destruction. Declare it before
// the queues and registries its tasks use, so that it is destroyed last.
class LocalLoop {
 public:
  explicit LocalLoop(int threads) : guard_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~LocalLoop() {
    guard_.reset();
    io_.stop();
    for (std::thread& t : threads_) t.join();
  }
  LocalLoop(const LocalLoop&) = delete;
  LocalLoop& operator=(const LocalLoop&) = delete;

  asio::io_context& io() { return io_; }

  template <class T>
  std::shared_ptr<TaskResult<T>> spawn(asio::awaitable<T> task) {
    auto result = std::make_shared<TaskResult<T>>();
    asio::co_spawn(io_, std::move(task),
                   [result](std::exception_ptr e, T v) { result->finish(e, std::move(v)); });
    return result;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace flowloom::testing

#endif  // FLOWLOOM_ENGINE_TESTING_TEST_LOOP_H_
