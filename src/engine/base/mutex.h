// Mutex and MutexLock: std::mutex with thread-safety annotations, so that a
// clang build checks which lock guards which field.
//
// Mutex is not recursive. MutexLock holds its Mutex for exactly its own
// scope; it cannot be released early or moved. Unlike some runtimes, a
// Mutex is never poisoned: an exception thrown while it is held unlocks it
// through MutexLock's destructor, so every critical section must leave the
// guarded data consistent at every point where it may throw.
#ifndef FLOWLOOM_ENGINE_BASE_MUTEX_H_
#define FLOWLOOM_ENGINE_BASE_MUTEX_H_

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

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_BASE_MUTEX_H_
