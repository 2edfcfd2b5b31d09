// Mutex, MutexLock and CondVar: std::mutex and std::condition_variable with
// thread-safety annotations, so that a clang build checks which lock guards
// which field.
//
// Mutex is not recursive. MutexLock holds its Mutex for exactly its own
// scope; it cannot be released early or moved. Unlike some runtimes, a
// Mutex is never poisoned: an exception thrown while it is held unlocks it
// through MutexLock's destructor, so every critical section must leave the
// guarded data consistent at every point where it may throw.
#ifndef FLOWLOOM_ENGINE_BASE_MUTEX_H_
#define FLOWLOOM_ENGINE_BASE_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "engine/base/thread_annotations.h"

namespace flowloom {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis that the caller holds this mutex; checks nothing.
  void assert_held() const ASSERT_EXCLUSIVE_LOCK() {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->lock(); }
  ~MutexLock() RELEASE() { mu_->unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;  // borrowed; outlives this lock
};

// A condition variable for Mutex. Every wait is entered and left with the
// mutex held (which the analysis checks) and may wake spuriously, so callers
// wait in a loop over their condition, written in the caller's own body
// where the analysis sees the lock held.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait(Mutex* mu) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();  // still held, by the caller
  }
  // False once `deadline` has passed.
  bool wait_until(Mutex* mu, std::chrono::steady_clock::time_point deadline) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_BASE_MUTEX_H_
