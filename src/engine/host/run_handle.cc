#include "engine/host/run_handle.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <random>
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

using Clock = std::chrono::steady_clock;

// 32 hexadecimal digits from the system's random source.
std::string make_run_id() {
  std::random_device source;
  std::string id;
  for (int i = 0; i < 4; ++i) {
    char word[9];
    std::snprintf(word, sizeof word, "%08x", static_cast<unsigned>(source()));
    id += word;
  }
  return id;
}

// Calls `step(until)` until it returns a value, `timeout_seconds` have
// passed (negative: no limit) or `interrupted` answers true; `until` is at
// most kInterruptPoll ahead while there is an interruption to poll.
template <class Step>
auto wait_in_steps(double timeout_seconds, const InterruptCheck& interrupted, Step step)
    -> decltype(step(Clock::time_point())) {
  const Clock::time_point deadline =
      timeout_seconds < 0 ? Clock::time_point::max()
                          : Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(std::min(timeout_seconds, 1e9)));
  for (;;) {
    Clock::time_point until = deadline;
    if (interrupted) until = std::min(until, Clock::now() + kInterruptPoll);
    if (auto value = step(until)) return value;
    if (Clock::now() >= deadline) return {};
    if (interrupted && interrupted()) return {};
  }
}

}  // namespace

RunHandle::RunHandle(Key, std::string id, EventKinds kinds)
    : stop_(std::make_shared<RunStop>()),
      gate_(std::make_shared<RunGate>()),
      events_(std::make_shared<RunEvents>(id.empty() ? make_run_id() : std::move(id), kinds)) {}

RunHandle::~RunHandle() = default;

std::shared_ptr<RunHandle> RunHandle::start(const Engine& engine, Result<RunRequest> request) {
  auto handle = request ? std::make_shared<RunHandle>(Key{}, request->id, request->events)
                        : std::make_shared<RunHandle>(Key{}, std::string(), EventKinds());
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
  if (!request->events.empty()) inputs.events = handle->events_;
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
  // The final event comes first: whoever learns of the end finds it there.
  events_->finish(outcome);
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

bool RunHandle::settled() { return done() && gate_->idle(); }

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

Status RunHandle::may_block(double timeout_seconds, const BlockedNodeThread& blocked) const {
  if (timeout_seconds >= 0) return Status::success();
  if (gate_->in_callback_on_this_thread()) return Error{kWaitInOwnCallbackMessage};
  // On a node thread, a stand-in runs the pool's other nodes meanwhile. A
  // wait without end needs one; a bounded wait ends anyway.
  if (!blocked.others_can_run()) return Error{kNoNodeThreadLeftMessage};
  return Status::success();
}

std::optional<Result<Json>> RunHandle::wait(double timeout_seconds, const InterruptCheck& interrupted) {
  {
    MutexLock lock(&mu_);
    if (outcome_) return *outcome_;
  }
  BlockedNodeThread blocked;
  if (Status s = may_block(timeout_seconds, blocked); !s) return Result<Json>(Error{std::move(s).error()});
  return wait_in_steps(timeout_seconds, interrupted, [this](Clock::time_point until) -> std::optional<Result<Json>> {
    MutexLock lock(&mu_);
    while (!outcome_) {
      if (until == Clock::time_point::max()) {
        ended_.wait(&mu_);
      } else if (!ended_.wait_until(&mu_, until)) {
        break;
      }
    }
    return outcome_;
  });
}

Result<std::optional<RunEvents::Next>> RunHandle::next_event(double timeout_seconds,
                                                              const InterruptCheck& interrupted) {
  if (auto ready = events_->next(Clock::time_point::min())) return ready;
  BlockedNodeThread blocked;
  if (Status s = may_block(timeout_seconds, blocked); !s) return Error{std::move(s).error()};
  return wait_in_steps(timeout_seconds, interrupted, [this](Clock::time_point until) { return events_->next(until); });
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
  events_->discard();
}

}  // namespace flowloom
