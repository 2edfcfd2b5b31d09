#include "engine/host/run_handle.h"

#include <chrono>
#include <exception>
#include <utility>

#include "engine/base/internal_failure.h"
#include "engine/graph/run_gate.h"
#include "engine/graph/run_loop.h"
#include "engine/graph/run_stop.h"
#include "engine/host/run_inputs_for.h"
#include "engine/runtime/block_on.h"
#include "engine/runtime/node_pool.h"
#include "engine/runtime/node_thread_pool.h"

namespace flowloom {
namespace {

// Runs `fns` on a node thread; on the calling thread when no node thread
// can take them (none could be started).
void call_on_node_thread(std::vector<std::function<void()>> fns) {
  if (fns.empty()) return;
  auto shared = std::make_shared<std::vector<std::function<void()>>>(std::move(fns));
  Status posted = node_pool_execute(make_pool_job([shared] {
    for (auto& fn : *shared) fn();
  }));
  if (!posted) {
    for (auto& fn : *shared) fn();
  }
}

}  // namespace

RunHandle::RunHandle(Key) : stop_(std::make_shared<RunStop>()), gate_(std::make_shared<RunGate>()) {}

RunHandle::~RunHandle() = default;

std::shared_ptr<RunHandle> RunHandle::start(const Engine& engine, Result<RunRequest> request) {
  auto handle = std::make_shared<RunHandle>(Key{});
  auto refuse = [&handle](std::string message) {
    handle->gate_->end();
    handle->finish(Error{std::move(message)});
    return handle;
  };
  if (!request) return refuse(request.error());
  std::optional<Engine> streaming;  // the engine whose streams the run closes at its end
  if (request->stream_mode) {
    if (Status started = engine.start_stream(*request->stream_mode); !started) return refuse(started.error());
    streaming = engine;
  }
  RunInputs inputs = run_inputs_for(engine, std::move(*request), handle->stop_, handle->gate_);
  try {
    spawn_on_run_loop(run_graph(std::move(inputs)),
                      [handle, streaming](std::optional<Result<Json>> result, std::exception_ptr failure) {
                        // A run that failed before its loop began, or whose
                        // loop failed itself (memory exhausted), has not
                        // closed its gate yet.
                        handle->gate_->end();
                        if (streaming) streaming->close_all_streams();
                        if (result) return handle->finish(std::move(*result));
                        handle->finish(Error{"run failed: " + describe_exception(failure)});
                      });
  } catch (...) {
    if (streaming) streaming->close_all_streams();
    throw;
  }
  return handle;
}

void RunHandle::finish(Result<Json> outcome) {
  std::vector<std::function<void()>> on_end;
  {
    MutexLock lock(&mu_);
    if (outcome_) return;  // the first outcome stands
    outcome_.emplace(std::move(outcome));
    on_end.swap(on_end_);
    ended_.notify_all();
  }
  call_on_node_thread(std::move(on_end));
}

bool RunHandle::done() {
  MutexLock lock(&mu_);
  return outcome_.has_value();
}

void RunHandle::on_end(std::function<void()> fn) {
  {
    MutexLock lock(&mu_);
    if (!outcome_) {
      on_end_.push_back(std::move(fn));
      return;
    }
  }
  std::vector<std::function<void()>> now;
  now.push_back(std::move(fn));
  call_on_node_thread(std::move(now));
}

std::optional<Result<Json>> RunHandle::wait(double timeout_seconds, const InterruptCheck& interrupted) {
  using Clock = std::chrono::steady_clock;
  {
    MutexLock lock(&mu_);
    if (outcome_) return *outcome_;
  }
  const bool forever = timeout_seconds < 0;
  if (forever && gate_->in_callback_on_this_thread()) return Result<Json>(Error{kWaitInOwnCallbackMessage});
  // On a node thread, a stand-in runs the pool's other nodes meanwhile. A
  // wait without end needs one; a bounded wait ends anyway.
  BlockedNodeThread blocked;
  if (forever && !blocked.others_can_run()) return Result<Json>(Error{kNoNodeThreadLeftMessage});
  const Clock::time_point deadline =
      forever ? Clock::time_point::max()
              : Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(std::min(timeout_seconds, 1e9)));
  mu_.lock();  // by hand: let go around each poll
  while (!outcome_) {
    Clock::time_point until = deadline;
    if (interrupted) until = std::min(until, Clock::now() + kInterruptPoll);
    if (until == Clock::time_point::max()) {
      ended_.wait(&mu_);
      continue;
    }
    if (ended_.wait_until(&mu_, until) || outcome_) continue;
    if (Clock::now() >= deadline) break;
    if (interrupted) {
      mu_.unlock();
      const bool stop = interrupted();
      mu_.lock();
      if (stop) break;
    }
  }
  std::optional<Result<Json>> outcome = outcome_;
  mu_.unlock();
  return outcome;
}

void RunHandle::cancel() { stop_->request(kRunCancelledMessage); }

void RunHandle::release() {
  cancel();
  BlockedNodeThread blocked;  // best effort: the end needs no node thread
  {
    // The run ends promptly once cancelled: it waits for no callback.
    MutexLock lock(&mu_);
    while (!outcome_) ended_.wait(&mu_);
  }
  gate_->wait_until_idle();
}

}  // namespace flowloom
