// What an engine on a store hears of changes other engines made, kept so
// that its runs and workers look at the store only when it may have
// something new for them.
//
// ChannelChanges: which channels may have gained values. A waiting run
// takes a stamp of its channels before it asks the store, and asks again
// only once the stamp differs (or its timer is due).
// ClaimSignal: that a run may have become free to claim (enqueued, given
// up, or its owner's lease run out); a worker sleeps on it.
//
// Thread safety: any thread; each class's mutex guards its counts only and
// is taken last (no other lock is taken under it).
#ifndef FLOWLOOM_ENGINE_STORE_STORE_SIGNALS_H_
#define FLOWLOOM_ENGINE_STORE_STORE_SIGNALS_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/base/mutex.h"

namespace flowloom {

class ChannelChanges {
 public:
  // Differs from an earlier stamp of the same channels once one of them,
  // or every channel, changed since.
  uint64_t stamp(const std::vector<std::string>& channels) LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    uint64_t sum = all_;
    for (const std::string& channel : channels) {
      if (auto found = counts_.find(channel); found != counts_.end()) sum += found->second;
    }
    return sum;
  }
  void changed(std::string_view channel) LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    ++counts_[std::string(channel)];
  }
  // What changed is not known: every channel may have.
  void changed_all() LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    ++all_;
  }

 private:
  Mutex mu_;
  uint64_t all_ GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, uint64_t> counts_ GUARDED_BY(mu_);
};

class ClaimSignal {
 public:
  uint64_t count() LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    return count_;
  }
  void signal() LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    ++count_;
    moved_.notify_all();
  }
  // Sleeps until the count differs from `seen` or `deadline` passes.
  void wait_past(uint64_t seen, std::chrono::steady_clock::time_point deadline) LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    while (count_ == seen) {
      if (!moved_.wait_until(&mu_, deadline)) return;
    }
  }

 private:
  Mutex mu_;
  CondVar moved_;
  uint64_t count_ GUARDED_BY(mu_) = 0;
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_STORE_STORE_SIGNALS_H_
