#include "engine/host/run_handle.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

#include "engine/base/internal_failure.h"
#include "engine/base/random_id.h"
#include "engine/graph/run_controls.h"
#include "engine/graph/run_gate.h"
#include "engine/graph/run_loop.h"
#include "engine/graph/run_stop.h"
#include "engine/host/run_inputs_for.h"
#include "engine/host/run_signals.h"
#include "engine/store/durable_journal.h"
#include "engine/store/durable_run.h"
#include "engine/runtime/block_on.h"
#include "engine/runtime/node_pool.h"
#include "engine/runtime/node_thread_pool.h"
#include "engine/runtime/run_loop_pool.h"

namespace flowloom {
namespace {

using Clock = std::chrono::steady_clock;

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

// Bounded so that the sum cannot overflow: a century is forever.
int64_t ms_after(int64_t now_ms, double seconds) {
  constexpr double kLongestMs = 100.0 * 365 * 24 * 3600 * 1000;
  return now_ms + std::max<int64_t>(static_cast<int64_t>(std::ceil(std::min(seconds * 1000, kLongestMs))), 1);
}

// Records the request's run in the store, owned by this engine (or by none,
// for any engine to claim, when `drive` is false), and describes it as its
// first drive sees it. The store keeps the request
// without its state, input and id (they are in the run's record), with
// the time its deadline passes.
Result<std::shared_ptr<DurableRun>> create_durable_run(std::shared_ptr<DurableStore> store, const std::string& id,
                                                       const RunRequest& request, std::weak_ptr<RunStop> stop,
                                                       bool drive = true) {
  if (!request.state.is_object()) return Error{"initial_state must be a JSON object", ErrorCode::kInvalidRequest};
  const int64_t now = wall_clock_ms();
  auto run = std::make_shared<DurableRun>();
  run->store = std::move(store);
  run->id = id;
  if (request.controls.deadline_seconds) run->deadline_at_ms = ms_after(now, *request.controls.deadline_seconds);
  Json kept = request.source.is_object() ? request.source : Json::object();
  for (const char* member : {"id", "state", "input"}) kept.erase(member);
  RunStart start;
  start.id = id;
  start.request = to_json_text(Json{{"request", std::move(kept)}, {"deadline_at_ms", run->deadline_at_ms}});
  if (drive) {
    start.owner = run->store->owner;
    start.lease_ms = run->store->lease_ms;
  }
  for (const auto& [name, value] : request.state.items()) {
    std::string text = to_json_text(value);
    run->stored.fields.emplace_back(name, text);
    start.fields.emplace_back(name, std::move(text));
  }
  start.entry.id = 1;
  start.entry.node = request.entry;
  start.entry.arg = to_json_text(request.input);
  start.version = request.version;
  if (Status s = run->store->store->create_run(start); !s) return std::move(s).take_error();
  if (!drive) {
    run->store->claimable->signal();
    return run;
  }
  run->store->start_driving(id, std::move(stop));  // a new id: nobody drives it
  run->stored.id = id;
  run->stored.request = std::move(start.request);
  run->stored.jobs.push_back(std::move(start.entry));
  return run;
}

// Reads the store's run `id` into `run`, and returns its request.
Result<RunRequest> read_stored_run(RunStore& store, const std::string& id, DurableRun& run) {
  Result<StoredRun> stored = store.load_run(id);
  if (!stored) return std::move(stored).take_error();
  const auto damaged = [&id](const std::string& what) {
    return Error{"run `" + id + "`: its stored request is damaged: " + what, ErrorCode::kStoreFailed};
  };
  Result<Json> kept = parse_json(stored->request);
  if (!kept) return damaged(kept.error());
  if (!kept->is_object() || !kept->contains("request") || !(*kept)["deadline_at_ms"].is_number_integer()) {
    return damaged("members are missing");
  }
  Result<RunRequest> request = parse_run_request(to_json_text((*kept)["request"]));
  if (!request) return damaged(request.error());
  request->stream_mode.reset();  // a resumed run starts no streams
  run.deadline_at_ms = (*kept)["deadline_at_ms"].get<int64_t>();
  run.stored = std::move(*stored);
  return request;
}

// Makes this engine the owner of the store's run `id` (unless it claimed
// it just now) and reads it back: its request, and the run as its next
// drive sees it.
// Whether the graph that resumes with `request` may take up the stored
// `run`: of its version (unless any will do), and with every node the run
// has left to run or waiting.
Status lets_resume(const RunRequest& request, const StoredRun& run) {
  const auto version_of = [](const std::string& version) {
    return version.empty() ? std::string("no version") : "version `" + version + "`";
  };
  if (!request.version.empty() && !request.any_version && run.version != request.version) {
    return Error{"run `" + run.id + "` was started with " + version_of(run.version) + ", not " +
                     version_of(request.version) + ": resume it with any_version to take it up",
                 ErrorCode::kInvalidRequest};
  }
  if (request.nodes.empty()) return Status::success();
  std::vector<std::string> missing;
  for (const StoredJob& job : run.jobs) {
    const bool known = std::find(request.nodes.begin(), request.nodes.end(), job.node) != request.nodes.end();
    if (!known && std::find(missing.begin(), missing.end(), job.node) == missing.end()) missing.push_back(job.node);
  }
  if (missing.empty()) return Status::success();
  std::string names;
  for (const std::string& node : missing) names += (names.empty() ? "`" : ", `") + node + "`";
  return Error{"run `" + run.id + "` has nodes this graph lacks: " + names + " (it was started with " +
                   version_of(run.version) + "); it is left as it was",
               ErrorCode::kInvalidRequest};
}

Result<std::pair<RunRequest, std::shared_ptr<DurableRun>>> claim_durable_run(std::shared_ptr<DurableStore> store,
                                                                            const RunRequest& resume, bool claimed,
                                                                            std::weak_ptr<RunStop> stop) {
  const std::string& id = resume.id;
  // Until the claim holds, the run is another engine's: its loss must not
  // stop this drive.
  if (!store->start_driving(id, {})) {
    return Error{"run `" + id + "` is driven by this engine already", ErrorCode::kRunHeld};
  }
  if (Status s = claimed ? Status::success() : store->store->claim_run(id, store->owner, store->lease_ms); !s) {
    store->stop_driving(id);
    return std::move(s).take_error();
  }
  store->set_stop(id, std::move(stop));
  auto run = std::make_shared<DurableRun>();
  run->store = store;
  run->id = id;
  run->resumed = true;
  Result<RunRequest> request = read_stored_run(*store->store, id, *run);
  if (Status s = request ? lets_resume(resume, run->stored) : Status::success(); !s) request = std::move(s).take_error();
  if (!request) {
    (void)store->store->release_run(id, store->owner);
    store->stop_driving(id);
    return std::move(request).take_error();
  }
  request->id = id;
  // A cancel asked of an owner that died before it stopped the run.
  if (run->stored.cancel_asked) {
    if (std::shared_ptr<RunStop> stopping = stop.lock()) stopping->request(run_cancelled());
  }
  return std::pair{std::move(*request), std::move(run)};
}

}  // namespace

RunHandle::RunHandle(Key, std::string id, EventKinds kinds)
    : stop_(std::make_shared<RunStop>()),
      gate_(std::make_shared<RunGate>()),
      events_(std::make_shared<RunEvents>(id.empty() ? random_id() : std::move(id), kinds)) {}

RunHandle::~RunHandle() = default;

std::shared_ptr<RunHandle> RunHandle::start(const Engine& engine, Result<RunRequest> request) {
  auto handle = request ? std::make_shared<RunHandle>(Key{}, request->id, request->events)
                        : std::make_shared<RunHandle>(Key{}, std::string(), EventKinds());
  if (!request) return handle->refuse(std::move(request).take_error());
  std::shared_ptr<DurableRun> durable;
  if (std::shared_ptr<DurableStore> store = engine.store()) {
    if (request->stream_mode) return handle->refuse(Error{kDurableStreamsMessage, ErrorCode::kInvalidRequest});
    Result<std::shared_ptr<DurableRun>> created = create_durable_run(std::move(store), handle->id(), *request, handle->stop_);
    if (!created) return handle->refuse(std::move(created).take_error());
    durable = std::move(*created);
  }
  handle->launch(engine, std::move(*request), std::move(durable));
  return handle;
}

Result<std::string> RunHandle::enqueue(const Engine& engine, Result<RunRequest> request) {
  if (!request) return std::move(request).take_error();
  std::shared_ptr<DurableStore> store = engine.store();
  if (!store) return Error{kNoStoreMessage, ErrorCode::kInvalidRequest};
  if (request->stream_mode) return Error{kDurableStreamsMessage, ErrorCode::kInvalidRequest};
  const std::string id = request->id.empty() ? random_id() : request->id;
  Result<std::shared_ptr<DurableRun>> created = create_durable_run(std::move(store), id, *request, {}, /*drive=*/false);
  if (!created) return std::move(created).take_error();
  return id;
}

std::shared_ptr<RunHandle> RunHandle::resume(const Engine& engine, Result<RunRequest> request) {
  return resume(engine, std::move(request), /*claimed=*/false);
}

std::shared_ptr<RunHandle> RunHandle::resume_claimed(const Engine& engine, Result<RunRequest> request) {
  return resume(engine, std::move(request), /*claimed=*/true);
}

std::shared_ptr<RunHandle> RunHandle::resume(const Engine& engine, Result<RunRequest> request, bool claimed) {
  auto handle = request ? std::make_shared<RunHandle>(Key{}, request->id, request->events)
                        : std::make_shared<RunHandle>(Key{}, std::string(), EventKinds());
  if (!request) return handle->refuse(std::move(request).take_error());
  std::shared_ptr<DurableStore> store = engine.store();
  if (!store) return handle->refuse(Error{kNoStoreMessage, ErrorCode::kInvalidRequest});
  Result<std::pair<RunRequest, std::shared_ptr<DurableRun>>> taken =
      claim_durable_run(std::move(store), *request, claimed, handle->stop_);
  if (!taken) return handle->refuse(std::move(taken).take_error());
  RunRequest& stored = taken->first;
  stored.executor = std::move(request->executor);
  stored.events = request->events;
  stored.max_buffered_events = request->max_buffered_events;
  handle->launch(engine, std::move(stored), std::move(taken->second));
  return handle;
}

std::shared_ptr<RunHandle> RunHandle::refuse(Error error) {
  gate_->end();
  finish(std::move(error));
  return shared_from_this();
}

void RunHandle::launch(const Engine& engine, RunRequest request, std::shared_ptr<DurableRun> durable) {
  std::optional<Engine> streaming;  // the engine whose streams the run closes at its end
  if (request.stream_mode) {  // never for a durable run: refused or reset before
    if (Status started = engine.start_stream(*request.stream_mode); !started) {
      refuse(std::move(started).take_error());
      return;
    }
    streaming = engine;
  }
  durable_ = durable;
  events_->limit(request.max_buffered_events,
                 [stop = stop_](std::string message) { stop->request(Error{std::move(message)}); });
  const bool events = !request.events.empty();
  RunInputs inputs = run_inputs_for(engine, std::move(request), stop_, gate_);
  inputs.id = id();  // the request's, or the one made for it
  if (events) inputs.events = events_;
  if (durable) inputs.journal = durable_journal(std::move(durable));
  // A run in memory takes signals while it goes on; its store keeps a
  // durable run's.
  std::optional<Engine> signalled;
  if (!durable_) {
    engine.run_signals()->opened(id());
    signalled = engine;
  }
  try {
    auto ended = [handle = shared_from_this(), streaming, signalled](std::optional<Result<Json>> result,
                                                                     std::exception_ptr failure) {
      // A run that failed before its loop began, or whose loop failed
      // itself (memory exhausted), has not closed its gate yet.
      handle->gate_->end();
      if (signalled) signalled->run_signals()->closed(handle->id(), *signalled->wait_parts().channels);
      if (streaming) streaming->close_all_streams();
      if (handle->durable_) handle->durable_->store->stop_driving(handle->durable_->id);
      if (result) return handle->finish(std::move(*result));
      handle->finish(Error{"run failed: " + describe_exception(failure)});
    };
    spawn_on_run_loop(run_graph(std::move(inputs)), std::move(ended));
  } catch (...) {
    if (streaming) streaming->close_all_streams();
    if (durable_) durable_->store->stop_driving(durable_->id);
    throw;
  }
}

Status RunHandle::request_detach() {
  if (!durable_) return Error{kNotDurableMessage, ErrorCode::kInvalidRequest};
  durable_->detached.store(true, std::memory_order_release);
  stop_->request(run_detached());
  return Status::success();
}

bool RunHandle::in_own_callback() const { return gate_->in_callback_on_this_thread(); }

Status RunHandle::detach() {
  if (!durable_) return Error{kNotDurableMessage, ErrorCode::kInvalidRequest};
  if (in_own_callback()) return Error{kDetachInOwnCallbackMessage, ErrorCode::kInvalidRequest};
  if (on_run_loop_thread()) return Error{kSchedulerThreadMessage, ErrorCode::kInvalidRequest};
  (void)request_detach();
  std::optional<Result<Json>> outcome = wait(-1);
  if (!outcome) return Error{"run `" + id() + "` is being detached: it has not ended yet"};
  if (*outcome) return Error{"run `" + id() + "` was not detached: it had finished", ErrorCode::kRunEnded};
  if (outcome->code() != ErrorCode::kDetached) {
    return Error{"run `" + id() + "` was not detached: it had ended with: " + outcome->error(), ErrorCode::kRunEnded};
  }
  return Status::success();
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
  if (timeout_seconds != 0 && on_run_loop_thread()) return Error{kSchedulerThreadMessage, ErrorCode::kInvalidRequest};
  if (timeout_seconds >= 0) return Status::success();
  if (gate_->in_callback_on_this_thread()) return Error{kWaitInOwnCallbackMessage, ErrorCode::kInvalidRequest};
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
  if (Status s = may_block(timeout_seconds, blocked); !s) return Result<Json>(std::move(s).take_error());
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
  if (Status s = may_block(timeout_seconds, blocked); !s) return std::move(s).take_error();
  return wait_in_steps(timeout_seconds, interrupted, [this](Clock::time_point until) { return events_->next(until); });
}

void RunHandle::cancel() { stop_->request(run_cancelled()); }

void RunHandle::release() {
  cancel();
  if (on_run_loop_thread()) {
    // A completion-style callback, which must not wait (its own run may be
    // on this thread): no callback starts from now on, and callbacks
    // already running on node threads finish on their own.
    gate_->refuse_starts();
    events_->discard();
    return;
  }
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
