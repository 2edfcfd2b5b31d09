// What a durable run needs of its engine's store, and where it stands.
#ifndef FLOWLOOM_ENGINE_STORE_DURABLE_RUN_H_
#define FLOWLOOM_ENGINE_STORE_DURABLE_RUN_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/mutex.h"
#include "engine/graph/run_stop.h"
#include "engine/runtime/node_thread_pool.h"
#include "engine/store/pg_listen.h"
#include "engine/store/run_records.h"
#include "engine/store/run_store.h"
#include "engine/store/step_committer.h"
#include "engine/store/store_errors.h"
#include "engine/store/store_signals.h"
#include "engine/store/store_watch.h"
#include "engine/waits/notifier.h"

namespace flowloom {

// An engine's store and what its durable runs share: every Engine value of
// the engine and every durable run holds it, so that its leases are renewed
// and its waits woken for as long as one of them lives. Immutable once
// made; its parts are thread-safe.
//
// Its runs' store work (commits, wait checks, releases) runs on `threads`,
// never on a run-loop thread: a slow or stopped database delays only the
// runs of this store. Work posted there holds no reference to the
// DurableStore itself, so that it is never destroyed on one of its threads.
struct DurableStore {
  DurableStore(std::shared_ptr<RunStore> s, std::string o)
      : store(std::move(s)), committer(store, *threads), owner(std::move(o)) {}
  // The watch and the listener use the other parts from their threads:
  // they stop before any part goes; then the store threads finish what
  // was posted to them.
  // No run is driven any more (each holds the store): the owner is let
  // go, and its lock dropped with the store.
  ~DurableStore() {
    listen.reset();
    watch.reset();
    threads.reset();
    if (holds_owner) (void)store->release_owner(owner);
  }
  DurableStore(const DurableStore&) = delete;
  DurableStore& operator=(const DurableStore&) = delete;

  static constexpr std::size_t kStoreThreads = 2;
  std::unique_ptr<NodeThreadPool> threads = std::make_unique<NodeThreadPool>(kStoreThreads, "fl-store", false);
  std::shared_ptr<RunStore> store;
  StepCommitter committer;
  // Signalled whenever a channel of the store may have gained values: a
  // publish of this engine, or a commit another process made.
  std::shared_ptr<ChannelNotifier> notifier = std::make_shared<ChannelNotifier>();
  // Which channels the signals were about.
  std::shared_ptr<ChannelChanges> changes = std::make_shared<ChannelChanges>();
  // Signalled whenever a run may have become free to claim.
  std::shared_ptr<ClaimSignal> claimable = std::make_shared<ClaimSignal>();
  std::string owner;  // this engine's name in its runs' leases
  std::string engine_name;  // "pid <pid> on <host>": who ran a step, in its history
  bool keeps_history = true;  // steps record what they did (off: ?history=off)
  bool holds_owner = false;  // registered in the store as a live owner
  // How long a lease holds without renewal; the engine renews its leases
  // three times as often.
  int64_t lease_ms = 15'000;
  // Hear other processes' commits and renew the leases (one of them, by the
  // store's kind); stopped first.
  std::unique_ptr<StoreWatch> watch;
  std::unique_ptr<PgListen> listen;

  // The runs this engine drives now, each with what stops its drive once
  // the run is this engine's in the store (`stop`, or set_stop() after a
  // claim): a run has one drive at a time, also within its owner. False
  // when `id` is driven here already.
  bool start_driving(const std::string& id, std::weak_ptr<RunStop> stop) LOCKS_EXCLUDED(driving_mu) {
    MutexLock lock(&driving_mu);
    return driving.emplace(id, std::move(stop)).second;
  }
  void set_stop(const std::string& id, std::weak_ptr<RunStop> stop) LOCKS_EXCLUDED(driving_mu) {
    MutexLock lock(&driving_mu);
    if (auto found = driving.find(id); found != driving.end()) found->second = std::move(stop);
  }
  // Stops the drives of `runs` that this engine drives, for the reason
  // `reason(id)` gives: they passed to other owners (lease_passed), or
  // were cancelled. Answers whether one of them was driven here.
  bool stop(const std::vector<std::string>& runs, Error (*reason)(std::string_view id)) LOCKS_EXCLUDED(driving_mu) {
    std::vector<std::pair<std::string, std::shared_ptr<RunStop>>> stops;
    {
      MutexLock lock(&driving_mu);
      for (const std::string& id : runs) {
        auto found = driving.find(id);
        if (found == driving.end()) continue;
        if (std::shared_ptr<RunStop> stop = found->second.lock()) stops.emplace_back(id, std::move(stop));
      }
    }
    for (auto& [id, stop] : stops) stop->request(reason(id));
    return !stops.empty();
  }
  void stop_driving(const std::string& id) LOCKS_EXCLUDED(driving_mu) {
    MutexLock lock(&driving_mu);
    driving.erase(id);
  }
  std::vector<std::string> driven() LOCKS_EXCLUDED(driving_mu) {
    MutexLock lock(&driving_mu);
    std::vector<std::string> ids;
    for (const auto& run : driving) ids.push_back(run.first);
    return ids;
  }
  bool drives(const std::string& id) LOCKS_EXCLUDED(driving_mu) {
    MutexLock lock(&driving_mu);
    return driving.contains(id);
  }
  Mutex driving_mu;
  std::map<std::string, std::weak_ptr<RunStop>> driving GUARDED_BY(driving_mu);
};

// A durable run as one drive of it (a start or a resume) sees it.
// Ownership: shared by the host's handle and the run loop.
struct DurableRun {
  std::shared_ptr<DurableStore> store;
  std::string id;
  StoredRun stored;          // as the store held it when this drive began
  bool resumed = false;      // a resume: pending jobs may have run before
  int64_t deadline_at_ms = 0;  // when the run's deadline passes (0: none)
  // Set by the host before it stops the run to leave it in the store.
  std::atomic<bool> detached{false};
};


}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_STORE_DURABLE_RUN_H_
