// Test helper: checks that a pool of `threads` workers runs that many jobs at
// once on distinctly named threads, and starts queued jobs in submission
// order as its threads free up. Shared by the node pool tests.
#ifndef FLOWLOOM_ENGINE_TESTING_POOL_ORDER_CHECK_H_
#define FLOWLOOM_ENGINE_TESTING_POOL_ORDER_CHECK_H_

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/runtime/diagnostics.h"
#include "engine/runtime/node_pool.h"
#include "engine/testing/pool_test_support.h"

namespace flowloom::testing {

// What the jobs of one check record. Thread safety: mu guards every field.
struct JobLog {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<int> started;         // job indices in start order
  std::vector<std::string> names;   // thread name per start
  std::vector<bool> released;       // per job index
  int finished = 0;

  // Waits (bounded) until `done()` holds; false on time-out.
  template <class Pred>
  bool wait(std::unique_lock<std::mutex>& lock, Pred done) {
    return changed.wait_for(lock, hang_bound(), done);
  }
};

// A job that records its start, then blocks until released (or the hang bound).
// Shares `log_ptr`, so a job outliving a failed check touches no freed memory.
inline std::unique_ptr<PoolJob> recording_job(std::shared_ptr<JobLog> log_ptr, int index) {
  return make_pool_job([log_ptr = std::move(log_ptr), index] {
    JobLog& log = *log_ptr;
    std::unique_lock<std::mutex> lock(log.mu);
    log.started.push_back(index);
    log.names.emplace_back(current_thread_name());
    log.changed.notify_all();
    log.wait(lock, [&] { return log.released[index]; });
    ++log.finished;
    log.changed.notify_all();
  });
}

using ExecuteFn = std::function<Status(std::unique_ptr<PoolJob>)>;

// `name_prefix` + i for i in [0, threads) must be exactly the names of the
// threads running the first `threads` jobs.
inline void expect_fifo_on_named_threads(const ExecuteFn& execute, int threads,
                                         const std::string& name_prefix, int followers) {
  auto log_ptr = std::make_shared<JobLog>();
  JobLog& log = *log_ptr;
  const int total = threads + followers;
  log.released.assign(total, false);
  for (int i = 0; i < total; ++i) ASSERT_TRUE(execute(recording_job(log_ptr, i)).ok());

  std::unique_lock<std::mutex> lock(log.mu);
  bool in_time = log.wait(lock, [&] { return log.started.size() >= std::size_t(threads); });
  EXPECT_TRUE(in_time) << "only " << log.started.size() << " of " << threads << " jobs started";
  std::set<int> first(log.started.begin(), log.started.end());
  std::set<std::string> names(log.names.begin(), log.names.end());
  std::set<int> expected_first;
  std::set<std::string> expected_names;
  for (int i = 0; i < threads; ++i) {
    expected_first.insert(i);
    expected_names.insert(name_prefix + std::to_string(i));
  }
  EXPECT_EQ(first, expected_first);
  EXPECT_EQ(names, expected_names);

  for (int next = threads; in_time && next < total; ++next) {
    log.released[log.started[next - threads]] = true;  // frees exactly one thread
    log.changed.notify_all();
    in_time = log.wait(lock, [&] { return log.started.size() > std::size_t(next); });
    EXPECT_TRUE(in_time) << "job " << next << " never started";
    if (in_time) {
      EXPECT_EQ(log.started[next], next);
    }
  }
  log.released.assign(total, true);
  log.changed.notify_all();
  EXPECT_TRUE(log.wait(lock, [&] { return log.finished == total; }));
}

}  // namespace flowloom::testing

#endif  // FLOWLOOM_ENGINE_TESTING_POOL_ORDER_CHECK_H_
