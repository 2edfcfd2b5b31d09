#include "engine/host/worker.h"

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <utility>

#include "engine/host/run_handle.h"
#include "engine/host/run_request.h"
#include "engine/runtime/diagnostics.h"
#include "engine/runtime/run_loop_pool.h"
#include "engine/store/durable_run.h"

namespace flowloom {
namespace {

constexpr char kThreadName[] = "flowloom-worker";

}  // namespace

Result<std::unique_ptr<Worker>> Worker::start(const Engine& engine, std::shared_ptr<NodeExecutor> executor,
                                              Options options) {
  std::shared_ptr<DurableStore> store = engine.store();
  if (!store) return Error{kNoStoreMessage, ErrorCode::kInvalidRequest};
  // A renewal of a lease this engine cannot hold (no run has an empty id)
  // changes nothing, yet needs what every claim needs: the store's write
  // lock, or the right to update its runs.
  Result<std::vector<std::string>> probe = store->store->renew_leases(store->owner, {std::string()}, store->lease_ms);
  if (!probe) return Error{"cannot claim runs: " + probe.error(), probe.code()};
  options.max_runs = std::max<std::size_t>(options.max_runs, 1);
  options.claim_batch = std::max<std::size_t>(options.claim_batch, 1);
  std::unique_ptr<Worker> worker(new Worker(engine, std::move(executor), options));
  try {
    MutexLock lock(&worker->join_mu_);
    worker->thread_ = std::thread([raw = worker.get()] { raw->serve(); });
  } catch (const std::system_error& e) {
    return Error{std::string("cannot start a worker: ") + e.what()};
  }
  return worker;
}

Worker::Worker(Engine engine, std::shared_ptr<NodeExecutor> executor, Options options)
    : engine_(std::move(engine)), executor_(std::move(executor)), options_(options) {}

Worker::~Worker() {
  std::optional<bool> asked;
  {
    MutexLock lock(&mu_);
    asked = first_stop_hands_back_;
  }
  (void)stop(asked.value_or(true));
}

void Worker::stop_claiming() {
  {
    MutexLock lock(&mu_);
    stopping_ = true;
  }
  pause_end_->signal(/*stop=*/true);
  engine_.store()->claimable->signal();
  // The serving thread never waits for a callback, so a callback may wait
  // for it here.
  MutexLock lock(&join_mu_);
  if (thread_.joinable()) thread_.join();
}

bool Worker::stop(bool hand_back, bool without_waiting) {
  stop_claiming();
  std::vector<std::shared_ptr<RunHandle>> runs;
  {
    MutexLock lock(&mu_);
    if (!first_stop_hands_back_) first_stop_hands_back_ = hand_back;
    runs = runs_;  // complete: nothing is claimed any more
  }
  // A scheduler thread (a completion-style callback) must not wait either.
  const bool in_callback = without_waiting || on_run_loop_thread() ||
                           std::any_of(runs.begin(), runs.end(), [](const std::shared_ptr<RunHandle>& run) {
                             return run->in_own_callback();
                           });
  if (in_callback) {
    // Waiting here would wait for the calling callback: each run is asked
    // to go back to the store, and ends (its callbacks finish) on its own.
    if (hand_back) {
      for (const std::shared_ptr<RunHandle>& run : runs) (void)run->request_detach();
    }
    return std::all_of(runs.begin(), runs.end(), [](const std::shared_ptr<RunHandle>& run) { return run->settled(); });
  }
  for (const std::shared_ptr<RunHandle>& run : runs) {
    if (hand_back) {
      (void)run->detach();  // fails only for a run that ended first
    } else {
      (void)run->wait(-1);
    }
    run->release();  // and none of its callbacks runs any more
  }
  MutexLock lock(&mu_);
  runs_.clear();
  return true;
}

std::string Worker::last_error() const {
  MutexLock lock(&mu_);
  return last_error_;
}

void Worker::claim_failed(const std::string& message) {
  {
    MutexLock lock(&mu_);
    last_error_ = message;
  }
  // Logged (to the host's log sink, and with DEBUG on) whether DEBUG is on
  // or not: a worker that cannot claim does nothing else to show it.
  if (std::optional<uint64_t> held_back = claim_failures_.admit()) {
    log_line("Worker: cannot claim a run: " + message + ReportThrottle::repeats_suffix(*held_back));
  }
}

Worker::Claimed Worker::claim_runs() {
  DurableStore& store = *engine_.store();
  std::vector<std::string> skip;
  std::size_t room = 0;
  {
    MutexLock lock(&mu_);
    if (stopping_) return Claimed::kAllThereWere;
    std::erase_if(runs_, [](const std::shared_ptr<RunHandle>& run) { return run->done(); });
    if (runs_.size() >= options_.max_runs) return Claimed::kAllThereWere;
    room = std::min(options_.max_runs - runs_.size(), options_.claim_batch);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(resting_, [now](const auto& rest) { return rest.second <= now; });
    for (const auto& rest : resting_) skip.push_back(rest.first);
  }
  Result<std::vector<std::string>> claimed = store.store->claim_next_runs(store.owner, store.lease_ms, skip, room,
                                                                                 options_.versions);
  if (!claimed) {
    claim_failed(claimed.error());
    return Claimed::kFailed;
  }
  {
    MutexLock lock(&mu_);
    last_error_.clear();
  }
  for (const std::string& id : *claimed) {
    if (store.drives(id)) continue;  // driven here already (its lease had run out): the claim renewed it
    RunRequest request;
    request.id = id;
    request.executor = executor_;
    request.nodes = options_.nodes;
    std::shared_ptr<RunHandle> run = RunHandle::resume_claimed(engine_, std::move(request));
    claimed_.fetch_add(1, std::memory_order_relaxed);
    run->on_end([pause_end = pause_end_, claimable = store.claimable] {
      pause_end->signal(/*stop=*/false);
      claimable->signal();
    });
    if (run->done()) {
      // Refused at once (its stored request is damaged, the store failed,
      // or another drive of this engine took it meanwhile): given back
      // unless that drive holds it, and left to others for a while.
      if (std::optional<Result<Json>> outcome = run->wait(0);
          outcome && !*outcome && (debug_enabled() || outcome->code() == ErrorCode::kInvalidRequest)) {
        log_line("Worker: run `" + id + "` did not resume: " + outcome->error());
      }
      if (!store.drives(id)) (void)store.store->release_run(id, store.owner);
      MutexLock lock(&mu_);
      resting_[id] = std::chrono::steady_clock::now() + std::chrono::milliseconds(store.lease_ms);
      continue;
    }
    MutexLock lock(&mu_);
    runs_.push_back(std::move(run));
  }
  return claimed->size() == room ? Claimed::kFullBatch : Claimed::kAllThereWere;
}

void Worker::pause_claiming(std::chrono::steady_clock::time_point until) {
  PauseEnd& end = *pause_end_;
  for (;;) {
    uint64_t ended = 0;
    {
      MutexLock lock(&end.mu);
      if (end.stopping) return;
      ended = end.runs_ended;
    }
    {
      MutexLock lock(&mu_);
      if (std::all_of(runs_.begin(), runs_.end(), [](const std::shared_ptr<RunHandle>& run) { return run->done(); })) {
        return;  // idle: room for a whole batch again
      }
    }
    MutexLock lock(&end.mu);
    while (!end.stopping && end.runs_ended == ended) {
      if (!end.changed.wait_until(&end.mu, until)) return;
    }
  }
}

void Worker::serve() {
  set_current_thread_name(kThreadName);
  DurableStore& store = *engine_.store();
  for (;;) {
    const uint64_t seen = store.claimable->count();
    Claimed claimed = Claimed::kFailed;
    try {
      claimed = claim_runs();
    } catch (...) {
      // Memory exhausted: try again at the next signal.
    }
    {
      MutexLock lock(&mu_);
      if (stopping_) return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (claimed == Claimed::kFullBatch) {
      pause_claiming(now + kClaimPause);
      continue;
    }
    // The store's tick signals often (and so looks again for runs whose
    // owners died or whose leases ran out); a store that could not be asked
    // is asked again sooner.
    const auto patience = std::chrono::milliseconds(claimed == Claimed::kFailed ? 200 : store.lease_ms / 3);
    store.claimable->wait_past(seen, now + patience);
  }
}

}  // namespace flowloom
