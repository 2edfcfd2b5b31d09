#include "engine/graph/run_loop.h"

#include <asio/steady_timer.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <unordered_map>
#include <variant>

#include "engine/base/forced_unwind.h"
#include "engine/base/internal_failure.h"
#include "engine/base/spin_wait.h"
#include "engine/graph/node_job.h"
#include "engine/graph/reducers.h"
#include "engine/graph/scheduler_events.h"
#include "engine/runtime/async_queue.h"
#include "engine/runtime/diagnostics.h"
#include "engine/runtime/node_pool.h"
#include "engine/runtime/run_loop_pool.h"
#include "engine/store/durable_run.h"
#include "engine/store/stored_wait.h"
#include "engine/waits/notifier.h"
#include "engine/waits/wait_evaluation.h"

namespace flowloom {
namespace {

// A store's channels inside one of its transactions, remembering whether
// one of their calls failed (a failure of the store, not of a wait).
class ChannelCalls final : public StoredChannels {
 public:
  explicit ChannelCalls(StoredChannels& channels) : channels_(channels) {}
  Result<std::optional<uint64_t>> count(std::string_view channel) override {
    Result<std::optional<uint64_t>> counted = channels_.count(channel);
    failed_ = failed_ || !counted;
    return counted;
  }
  Result<std::vector<Value>> take(std::string_view channel, uint64_t n) override {
    Result<std::vector<Value>> taken = channels_.take(channel, n);
    failed_ = failed_ || !taken;
    return taken;
  }
  bool failed() const { return failed_; }

 private:
  StoredChannels& channels_;
  bool failed_ = false;
};


// Reports a suspended node's wait outcome to its run.
struct WaitReport {
  std::shared_ptr<EventQueue> events;
  std::string node;
  Json arg;
  uint64_t wait_id;

  void operator()(Result<WaitEvent> outcome) {
    if (outcome) {
      events->push(WaitResumed{std::move(node), std::move(arg), std::move(outcome).value(), wait_id});
    } else {
      events->push(WaitFailed{std::move(outcome).error()});
    }
  }
};

Json resume_argument(Json arg, Json event) {
  Json resume = Json::object();
  resume["__fl_resume_arg__"] = std::move(arg);
  resume["__fl_resume_event__"] = std::move(event);
  return resume;
}

// {"field": "<text>" or null for a removal, ...}
Json update_value(const PreparedUpdate& update) {
  Json value = Json::object();
  for (const auto& [field, text] : update) value[field] = text ? Json(text->text()) : Json();
  return value;
}

// The scheduling data of one run. Touched only by the run's coroutine, one
// event at a time, so nothing here needs a lock.
//
// A node becomes a job when the lock gate admits it; a job is handed to the
// node pool at once, or, while the run's concurrency cap is reached, once
// the jobs queued before it have been handed out. Every job handed out is
// one step against the step limit. in_flight_ counts the jobs admitted and
// not yet finished, pending_waits_ the suspended nodes, pending_retries_ the
// failed nodes waiting for their retry; the run has nothing left to do when
// all three are 0.
//
// A durable run (in_.durable) keeps every job in its store under an id of
// its own, and gathers what the events it handles change into one step
// (step_): merged fields, jobs gone, jobs added or changed. One step is
// committed at a time, and the events handled meanwhile gather into the
// next, so steps commit in the order of their events. Jobs are handed out
// at once, while their parent's step commits: a job's own outcome can only
// be committed after that step, so a crash before it undoes both, and the
// job runs again on resume (callbacks run at least once). Its suspended nodes
// wait in the store: their waits end in a transaction of the store that
// takes their values and makes them pending again, tried whenever the store
// may have changed.
class RunLoop {
 public:
  explicit RunLoop(RunInputs inputs, GraphState state)
      : in_(std::move(inputs)), state_(std::move(state)), locks_(in_.lock_table), durable_(in_.durable.get()) {
    if (!in_.gate) in_.gate = std::make_shared<RunGate>();
  }

  asio::awaitable<Result<Json>> run() {
    if (in_.stop) {
      in_.stop->attach([events = events_](std::string reason) { events->push(RunStopped{std::move(reason)}); });
    }
    // Whichever way the loop ends, even by an exception (memory exhausted),
    // the run ends below before its outcome leaves.
    std::optional<Result<Json>> result;
    std::exception_ptr failure;
    try {
      if (in_.controls.deadline_seconds) start_deadline(*in_.controls.deadline_seconds);
      result.emplace(co_await main_loop());
      if (durable_) result.emplace(co_await end_in_store(std::move(*result)));
    } catch (...) {
      failure = std::current_exception();
    }
    if (in_.stop) in_.stop->attach(nullptr);
    for (auto& [key, timer] : timers_) timer->cancel();
    if (wake_armed_) {
      durable_->store->notifier->unregister_sleeper(wake_.get());
      wake_->wake();
    }
    // No node job starts any more; later events are dropped, and the values
    // of resumes that never reached a node go back to their channels; waits
    // still in progress stop taking values.
    in_.gate->end();
    events_->close();
    while (events_->try_pop()) {
    }
    abandon_->abandon();
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
  }

 private:
  // A job admitted by the lock gate, holding its fields.
  struct Job {
    uint64_t sequence;
    uint64_t attempt;
    std::string node;
    Json arg;
    uint64_t held;  // the gate's key for the values the node carries (0: none)
    uint64_t id;    // its id in the store (0: the run is not durable)
  };

  asio::awaitable<Result<Json>> main_loop() {
    Status started = contained([this] {
      if (!durable_) return dispatch(in_.entry_point, in_.initial_input);
      if (Status s = start_from_store(); !s) return s;
      return commit_gathered();
    });
    if (!started) co_return Error{std::move(started).error()};
    for (;;) {
      if (in_flight_ == 0 && pending_waits_ == 0 && pending_retries_ == 0) co_return state_.to_result();
      std::optional<SchedulerEvent> event = next_event_without_suspending();
      // The queue is closed only after this loop, and a run is stopped by an
      // event, never by cancelling this pop, so an event always comes: the
      // error "scheduler event channel closed" cannot happen.
      if (!event) event = co_await events_->pop();
      if (!event) fatal_internal_failure("run event queue ended while the run went on");
      bool finished = false;
      Status handled = contained([&] {
        Status s = handle(std::move(*event), finished);
        if (!s || finished) return s;
        if (s = retry_deferred(); !s) return s;
        if (s = hand_out_queued(); !s) return s;
        return durable_ ? commit_gathered() : Status::success();
      });
      if (!handled) co_return Error{std::move(handled).error()};
      if (finished) co_return state_.to_result();
    }
  }

  // Runs one step of the loop outside the coroutine's frame: an exception
  // (memory exhausted) fails the run with its description here instead of
  // unwinding through the coroutine.
  template <class Step>
  [[gnu::noinline]] FLOWLOOM_LETS_FORCED_UNWIND_PASS static Status contained(Step&& step) {
    try {
      return step();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      return Error{"run failed: " + describe_exception(std::current_exception())};
    }
  }

  // The next event if one is queued, or arrives while this thread spins
  // briefly for it. Spins only while node jobs are in flight: their events
  // usually follow within microseconds, and taking one here saves the
  // suspension and the wake-up of a run-loop thread.
  std::optional<SchedulerEvent> next_event_without_suspending() {
    if (running_ > 0) spin_until([this] { return events_->has_values(); });
    return events_->try_pop();
  }

  Status handle(SchedulerEvent event, bool& finished) {
    if (auto* done = std::get_if<NodeFinished>(&event)) return on_node_finished(*done, finished);
    if (auto* resumed = std::get_if<WaitResumed>(&event)) {
      if (pending_waits_ > 0) --pending_waits_;
      Json wait_event = wait_event_value(resumed->event);
      if (watching(EventKinds::kNodes)) {
        add_event("node_resumed", resumed->node, Json{{"wait_id", resumed->wait_id}, {"event", wait_event}});
      }
      Json arg = resume_argument(std::move(resumed->arg), std::move(wait_event));
      uint64_t held = 0;
      if (auto* channel_event = std::get_if<ChannelEvent>(&resumed->event)) {
        held = in_.gate->hold(std::move(channel_event->taken));
      }
      return dispatch(std::move(resumed->node), std::move(arg), held);
    }
    if (auto* due = std::get_if<RetryDue>(&event)) {
      timers_.erase(due->timer);
      if (pending_retries_ > 0) --pending_retries_;
      if (durable_) step_.jobs.push_back(stored_job(due->job, due->node, due->arg, due->attempt));
      return dispatch(std::move(due->node), std::move(due->arg), 0, due->attempt, due->job);
    }
    if (auto* committed = std::get_if<StepCommitted>(&event)) return on_step_committed(std::move(committed->status));
    if (std::holds_alternative<StoreChanged>(event)) {
      wake_armed_ = false;
      durable_->store->notifier->unregister_sleeper(wake_.get());
      return check_waits();
    }
    if (auto* stopped = std::get_if<RunStopped>(&event)) return Error{std::move(stopped->reason)};
    return Error{std::move(std::get<WaitFailed>(event).message)};
  }

  Status on_node_finished(NodeFinished& done, bool& finished) {
    done.snapshot = {};  // before any merge, see NodeFinished
    if (in_flight_ > 0) --in_flight_;
    if (running_ > 0) --running_;
    locks_.release(done.sequence);
    if (auto* failed = std::get_if<NodeFailed>(&done.outcome)) return retry_or_fail(done, failed->message);
    if (auto* suspended = std::get_if<NodeSuspended>(&done.outcome)) {
      ++pending_waits_;
      const uint64_t wait_id = next_wait_id_++;
      if (watching(EventKinds::kNodes)) {
        add_event("node_suspended", done.node,
                  Json{{"attempt", done.attempt}, {"duration", done.seconds}, {"wait_id", wait_id},
                       {"request", wait_request_value(suspended->request)}});
      }
      if (durable_) return suspend_in_store(done, suspended->request);
      start_wait(wait_steps_for(in_.parts.waits, std::move(suspended->request), abandon_),
                 WaitReport{events_, std::move(done.node), std::move(done.arg), wait_id});
      return Status::success();
    }
    auto& completed = std::get<NodeCompleted>(done.outcome);
    if (!in_.controls.reducers.empty()) {
      if (Status s = apply_reducers(in_.controls.reducers, state_.fields(), done.node, done.update); !s) return s;
    }
    if (durable_) {
      step_.done.push_back(done.job);
      for (const auto& [field, text] : done.update) {
        step_.fields.emplace_back(field, text ? std::optional<std::string>(text->text()) : std::nullopt);
      }
    }
    Json update = watching(EventKinds::kUpdates) ? update_value(done.update) : Json();
    const uint64_t version = state_.version();
    if (uint64_t changed = state_.apply_updates(std::move(done.update)); changed != 0) {
      in_.parts.updated_fields->fetch_add(changed, std::memory_order_relaxed);
    }
    if (in_.events) report_merge(done, completed.sends.size(), version, std::move(update));
    if (done.node == in_.finish_point) {
      finished = true;
      return Status::success();
    }
    for (NodeSend& send : completed.sends) {
      if (Status s = dispatch(std::move(send.node), std::move(send.arg)); !s) return s;
    }
    return Status::success();
  }

  // A failed node runs again after its policy's delay, on a timer that holds
  // no thread, while it has attempts left; otherwise the run fails with its
  // message.
  Status retry_or_fail(NodeFinished& done, std::string& message) {
    const RetryPolicy* policy = retry_policy(done.node);
    const bool retries = policy != nullptr && done.attempt < policy->attempts;
    if (watching(EventKinds::kNodes)) {
      add_event("node_failed", done.node,
                Json{{"attempt", done.attempt}, {"duration", done.seconds}, {"error", message}, {"retries", retries}});
    }
    if (!retries) return Error{std::move(message)};
    const double delay = retry_delay_seconds(*policy, done.attempt);
    if (watching(EventKinds::kNodes)) {
      add_event("node_retried", done.node, Json{{"attempt", done.attempt + 1}, {"delay", delay}});
    }
    if (durable_) {
      StoredJob retry = stored_job(done.job, done.node, done.arg, done.attempt + 1);
      retry.state = StoredJob::State::kRetry;
      retry.due_ms = wall_clock_ms() + static_cast<int64_t>(std::ceil(std::min(delay, kLongestSeconds) * 1000));
      step_.jobs.push_back(std::move(retry));
    }
    start_retry_timer(delay, done.job, std::move(done.node), std::move(done.arg), done.attempt + 1);
    return Status::success();
  }

  // Dispatches the node again, with `attempt`, once `delay` seconds have
  // passed.
  void start_retry_timer(double delay, uint64_t job, std::string node, Json arg, uint64_t attempt) {
    const uint64_t key = next_timer_++;
    auto timer = std::make_shared<Timer>(run_loop_context(), to_duration(delay));
    timer->async_wait([events = events_, due = RetryDue{key, job, std::move(node), std::move(arg),
                                                        attempt}](std::error_code error) mutable {
      if (!error) events->push(std::move(due));
    });
    timers_.emplace(key, std::move(timer));
    ++pending_retries_;
  }

  const RetryPolicy* retry_policy(const std::string& node) const {
    const auto& retry = in_.controls.retry;
    if (retry.empty()) return nullptr;
    if (auto it = retry.find(node); it != retry.end()) return &it->second;
    if (auto it = retry.find("*"); it != retry.end()) return &it->second;
    return nullptr;
  }

  // A durable run's deadline counts from its first start, across resumes.
  void start_deadline(double seconds) {
    double after = seconds;
    if (durable_ && durable_->deadline_at_ms != 0) {
      after = std::max<double>(0, static_cast<double>(durable_->deadline_at_ms - wall_clock_ms()) / 1000);
    }
    auto timer = std::make_shared<Timer>(run_loop_context(), to_duration(after));
    timer->async_wait([events = events_, seconds](std::error_code error) {
      if (!error) events->push(RunStopped{deadline_passed_message(seconds)});
    });
    timers_.emplace(next_timer_++, std::move(timer));
  }

  // Bounded so that conversions cannot overflow: a century is forever.
  static constexpr double kLongestSeconds = 100.0 * 365 * 24 * 3600;
  static std::chrono::steady_clock::duration to_duration(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::min(seconds, kLongestSeconds)));
  }

  // Passes the node through the lock gate; an admitted node becomes a job.
  // `held` is the gate's key for the values the node carries (0: none). In
  // a durable run, `job` is the node's id in the store; 0 makes it a new
  // job of the step. A durable run's deferred nodes carry their id through
  // the gate, since they carry no values.
  Status dispatch(std::string node, Json arg, uint64_t held = 0, uint64_t attempt = 1, uint64_t job = 0) {
    if (watching(EventKinds::kNodes)) {
      Json members{{"arg", arg}, {"attempt", attempt}};
      if (replaying_) members["replayed"] = true;
      add_event("node_scheduled", node, std::move(members));
    }
    if (durable_ && job == 0) {
      job = next_job_id_++;
      step_.jobs.push_back(stored_job(job, node, arg, attempt));
    }
    std::optional<std::vector<std::string>> fields = locks_.gate(node, arg, durable_ ? job : held);
    if (!fields) {
      if (watching(EventKinds::kNodes)) {
        add_event("node_deferred", node, Json{{"blocked_by", locks_.blocking_fields(node)}});
      }
      return Status::success();
    }
    return start_job(std::move(node), std::move(arg), std::move(*fields), held, attempt, job);
  }

  // Records an admitted node, holding `fields`, as a job, and hands it to
  // the node pool unless the concurrency cap makes it queue.
  Status start_job(std::string node, Json arg, std::vector<std::string> fields, uint64_t held, uint64_t attempt,
                   uint64_t id) {
    const uint64_t sequence = next_sequence_;
    if (next_sequence_ != UINT64_MAX) ++next_sequence_;
    locks_.record(sequence, std::move(fields));
    ++in_flight_;
    if (durable_) held = delivery_key(id);
    Job job{sequence, attempt, std::move(node), std::move(arg), held, id};
    if (!queued_.empty() || at_concurrency_cap()) {
      queued_.push_back(std::move(job));
      return Status::success();
    }
    return hand_out(std::move(job));
  }

  bool at_concurrency_cap() const {
    return in_.controls.max_concurrency && running_ >= *in_.controls.max_concurrency;
  }

  // Hands queued jobs out, in order, while the cap allows.
  Status hand_out_queued() {
    while (!queued_.empty() && !at_concurrency_cap()) {
      Job job = std::move(queued_.front());
      queued_.pop_front();
      if (Status s = hand_out(std::move(job)); !s) return s;
    }
    return Status::success();
  }

  // One step: the job goes to the node pool with a snapshot of the state as
  // it is now. Fails instead once the step limit is reached.
  Status hand_out(Job job) {
    if (in_.controls.max_steps && steps_ >= *in_.controls.max_steps) {
      return Error{step_limit_message(*in_.controls.max_steps)};
    }
    ++steps_;
    ++running_;
    return execute(std::move(job));
  }

  // The job goes to the node pool, or to the executor's own thread for a
  // node that runs there.
  Status execute(Job job) {
    const bool elsewhere = in_.executor->runs_elsewhere(job.node);
    NodeJob node_job{in_.executor, events_,        in_.gate,           in_.events,         job.held,
                     job.sequence, job.id,         job.attempt,        std::move(job.node), std::move(job.arg),
                     state_.snapshot()};
    std::unique_ptr<PoolJob> pool_job =
        make_pool_job([node_job = std::move(node_job)]() mutable { run_node_job(std::move(node_job)); });
    if (elsewhere && in_.executor->post(pool_job)) return Status::success();
    return node_pool_execute(std::move(pool_job));
  }

  bool watching(EventKinds::Kind kind) const { return in_.events && in_.events->wants(kind); }
  void add_event(std::string_view kind, std::string_view node, Json members) {
    in_.events->add(kind, node, std::move(members));
  }

  // The events of a completed node's merge: node_finished, update, values.
  // `version` is the state's before the merge.
  void report_merge(const NodeFinished& done, std::size_t sends, uint64_t version, Json update) {
    if (watching(EventKinds::kNodes)) {
      Json changed = state_.version() != version ? Json(state_.last_change()->fields) : Json::array();
      add_event("node_finished", done.node,
                Json{{"attempt", done.attempt}, {"duration", done.seconds}, {"changed", std::move(changed)},
                     {"sends", sends}});
    }
    if (watching(EventKinds::kUpdates)) add_event("update", done.node, Json{{"update", std::move(update)}});
    if (watching(EventKinds::kValues)) add_event("values", done.node, Json{{"state", state_.to_result()}});
  }

  // Admits the deferred nodes whose fields are free now, in queue order.
  // With the log on, writes the conflict line of each node still blocked
  // once per pass that retrying the queue in whole passes would make: one,
  // and a second when the first admitted a node.
  Status retry_deferred() {
    std::vector<FieldLocks::Admitted> admitted = locks_.admit_after_release();
    if (debug_enabled() && locks_.has_deferred()) {
      locks_.log_deferred();
      if (!admitted.empty()) locks_.log_deferred();
    }
    for (FieldLocks::Admitted& node : admitted) {
      const uint64_t held = durable_ ? 0 : node.tag;
      const uint64_t job = durable_ ? node.tag : 0;
      if (Status s = start_job(std::move(node.node), std::move(node.arg), std::move(node.fields), held, 1, job); !s) {
        return s;
      }
    }
    return Status::success();
  }

  // Durable runs.

  // A suspended node of a durable run whose suspension is committed.
  struct Waiting {
    uint64_t job;
    std::string node;
    int64_t due_ms;    // when its timer is due (0: none)
    std::vector<std::string> channels;  // those whose values may end it
    // Of its last check in the store: the stamp of its channels, and when.
    std::optional<uint64_t> stamp;
    int64_t checked_ms = 0;
  };

  static StoredJob stored_job(uint64_t id, const std::string& node, const Json& arg, uint64_t attempt) {
    StoredJob job;
    job.id = id;
    job.node = node;
    job.arg = to_json_text(arg);
    job.attempt = attempt;
    return job;
  }

  // Takes up the run where its store left it: pending jobs are dispatched
  // again (their callbacks may have run before a crash), retries wait for
  // what is left of their delay, suspended nodes for their waits.
  Status start_from_store() {
    const StoredRun& stored = durable_->stored;
    steps_ = stored.steps;
    for (const StoredJob& job : stored.jobs) next_job_id_ = std::max(next_job_id_, job.id + 1);
    const int64_t now = wall_clock_ms();
    replaying_ = durable_->resumed;
    for (const StoredJob& job : stored.jobs) {
      if (job.state == StoredJob::State::kSuspended) {
        ++pending_waits_;
        waiting_.push_back(Waiting{job.id, job.node, job.due_ms, job.waiting_on, std::nullopt, 0});
        continue;
      }
      Result<Json> arg = parse_json(job.arg);
      if (!arg) return Error{"run `" + durable_->id + "`: a stored argument is damaged: " + arg.error()};
      if (job.state == StoredJob::State::kRetry) {
        const double delay = static_cast<double>(std::max<int64_t>(job.due_ms - now, 0)) / 1000;
        start_retry_timer(delay, job.id, job.node, std::move(*arg), job.attempt);
        continue;
      }
      if (!job.took.empty()) track_delivery(job.id);
      if (Status s = dispatch(job.node, std::move(*arg), 0, job.attempt, job.id); !s) return s;
    }
    replaying_ = false;
    return check_waits();
  }

  // A resumed job carries channel values its wait took (kept in the store):
  // the gate tells, at the run's end, whether its callback ever started.
  void track_delivery(uint64_t job) {
    const uint64_t key = in_.gate->hold_elsewhere();
    delivery_keys_[job] = key;
    delivering_jobs_[key] = job;
  }
  // The gate's key for the job's values (0: none), handed to its job.
  uint64_t delivery_key(uint64_t job) {
    auto it = delivery_keys_.find(job);
    if (it == delivery_keys_.end()) return 0;
    const uint64_t key = it->second;
    delivery_keys_.erase(it);
    return key;
  }
  // The jobs whose waits took values that no callback had: those resumed
  // whose callbacks never started (the gate ends here: none starts now), and
  // those still waiting (an all-of wait's values held for its timer).
  std::vector<uint64_t> undelivered_jobs() {
    std::vector<uint64_t> jobs;
    for (uint64_t key : in_.gate->end()) jobs.push_back(delivering_jobs_.at(key));
    for (const Waiting& waiting : waiting_) jobs.push_back(waiting.job);
    for (const Waiting& waiting : committing_waiting_) jobs.push_back(waiting.job);
    return jobs;
  }

  bool step_is_empty() const {
    return step_.done.empty() && step_.jobs.empty() && step_.fields.empty() && !step_.end;
  }

  // Submits the gathered step unless one is being committed.
  Status commit_gathered() {
    if (!commit_in_flight_ && !step_is_empty()) submit_step();
    return Status::success();
  }

  void submit_step() {
    auto step = std::make_shared<RunStep>(std::move(step_));
    step_ = RunStep{};
    step->id = durable_->id;
    step->owner = durable_->store->owner;
    step->steps = steps_;
    RunStep* committed = step.get();
    StepCommitter::Committed report = [events = events_, step = std::move(step)](Status status) {
      events->push(StepCommitted{std::move(status)});
    };
    committing_waiting_ = std::move(waiting_new_);
    waiting_new_.clear();
    // Reported through the event queue, never before this handler returns;
    // a submit that fails (memory exhausted) leaves no commit in flight.
    durable_->store->committer.submit(committed, std::move(report));
    commit_in_flight_ = true;
  }

  // The step is in the store: its suspended nodes wait. A step that could
  // not be committed fails the run as the store left it.
  Status on_step_committed(Status status) {
    commit_in_flight_ = false;
    if (!status) {
      store_failed_ = true;
      return status;
    }
    if (committing_waiting_.empty()) return Status::success();
    for (Waiting& waiting : committing_waiting_) waiting_.push_back(std::move(waiting));
    committing_waiting_.clear();
    return check_waits();
  }

  Status suspend_in_store(NodeFinished& done, const WaitRequest& request) {
    Result<StoredWaitPlan> plan = plan_stored_wait(request, wall_clock_ms());
    if (!plan) return Error{std::move(plan).error()};
    StoredJob job = stored_job(done.job, done.node, done.arg, done.attempt);
    job.state = StoredJob::State::kSuspended;
    job.wait = std::move(plan->wait);
    job.waiting_on = std::move(plan->waiting_on);
    job.due_ms = plan->due_ms;
    waiting_new_.push_back(Waiting{done.job, std::move(done.node), job.due_ms, job.waiting_on, std::nullopt, 0});
    step_.jobs.push_back(std::move(job));
    return Status::success();
  }

  // Tries to end each committed wait in the store; the resumed nodes are
  // dispatched. The rest sleep until a channel may have changed or the
  // earliest of their timers is due. The notifier's ticket is taken before
  // the store is asked, so a publish landing meanwhile still wakes them.
  Status check_waits() {
    if (waiting_.empty()) return Status::success();
    DurableStore& store = *durable_->store;
    const ChannelNotifier::Ticket ticket = store.notifier->take_ticket();
    const int64_t now = wall_clock_ms();
    int64_t next_due = INT64_MAX;
    for (std::size_t i = 0; i < waiting_.size();) {
      Waiting& waiting = waiting_[i];
      // Asked again only once one of its channels may have changed, or its
      // timer came due since.
      const uint64_t stamp = store.changes->stamp(waiting.channels);
      const bool timer_due = waiting.due_ms != 0 && now >= waiting.due_ms && waiting.checked_ms < waiting.due_ms;
      if (!timer_due && (waiting.channels.empty() || waiting.stamp == stamp)) {
        if (waiting.due_ms > now) next_due = std::min(next_due, waiting.due_ms);
        ++i;
        continue;
      }
      std::optional<Error> wait_failed;
      Json event;
      Json resumed_arg;
      bool carries_values = false;
      // May run more than once: the store tries a transaction again after
      // a conflict or a lost connection.
      auto decide = [&](const StoredJob& job, StoredChannels& store_channels) -> Result<WaitCheck> {
        wait_failed.reset();
        ChannelCalls channels(store_channels);
        Result<StoredWaitCheck> check = check_stored_wait(job, now, channels);
        if (!check) {
          // The wait's own failure (an unknown channel, a damaged value)
          // fails the run; what it took so far goes back with the rollback.
          // The store's failure is the store's.
          if (!channels.failed()) wait_failed = Error{check.error()};
          return std::move(check).take_error();
        }
        std::string took = check->took.empty() ? std::string() : to_json_text(check->took);
        if (check->taken) return WaitCheck{std::nullopt, to_json_text(*check->taken), std::move(took)};
        if (!check->ended) return WaitCheck{};
        carries_values = !took.empty() || !job.took.empty();
        Result<Json> arg = parse_json(job.arg);
        if (!arg) return Error{"run `" + durable_->id + "`: a stored argument is damaged: " + arg.error()};
        event = *check->ended;
        resumed_arg = resume_argument(std::move(*arg), std::move(*check->ended));
        return WaitCheck{to_json_text(resumed_arg), std::nullopt, std::move(took)};
      };
      Result<std::optional<std::string>> resumed =
          store.store->resume_job(durable_->id, store.owner, waiting.job, decide);
      if (wait_failed) return std::move(*wait_failed);
      if (!resumed) {
        store_failed_ = true;
        return std::move(resumed).take_error();
      }
      if (!*resumed) {
        // A timer already due ends nothing more (an all-of wait's timer
        // waits for its channels now): only a channel may end the wait.
        waiting.stamp = stamp;
        waiting.checked_ms = now;
        if (waiting.due_ms > now) next_due = std::min(next_due, waiting.due_ms);
        ++i;
        continue;
      }
      Waiting ended = std::move(waiting);
      waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
      if (pending_waits_ > 0) --pending_waits_;
      if (watching(EventKinds::kNodes)) add_event("node_resumed", ended.node, Json{{"event", std::move(event)}});
      if (carries_values) track_delivery(ended.job);
      if (Status s = dispatch(std::move(ended.node), std::move(resumed_arg), 0, 1, ended.job); !s) return s;
    }
    if (!waiting_.empty()) arm_wake(ticket, next_due);
    return Status::success();
  }

  // Sleeps (holding no thread) until the ticket's signal or `due_ms`, then
  // posts StoreChanged; a sleep already armed for a later time is cut short.
  void arm_wake(ChannelNotifier::Ticket ticket, int64_t due_ms) {
    if (wake_armed_) {
      if (due_ms < wake_due_ms_) wake_->wake();
      return;
    }
    if (!wake_) wake_ = std::make_shared<Sleeper>(run_loop_context());
    wake_armed_ = true;
    wake_due_ms_ = due_ms;
    wake_->rearm();
    durable_->store->notifier->register_sleeper(ticket, wake_.get());
    auto until = std::chrono::steady_clock::time_point::max();
    if (due_ms != INT64_MAX) {
      const int64_t left_ms = std::max<int64_t>(due_ms - wall_clock_ms(), 0);
      until = std::chrono::steady_clock::now() + std::chrono::milliseconds(left_ms);
    }
    wake_->sleep_until(until, [events = events_, wake = wake_](std::error_code) { events->push(StoreChanged{}); });
  }

  // Writes the run's end into its store: a final state with the last
  // merges, or the error. Not for a run left to the store (detached), nor
  // one whose store failed: that one stays as last committed, to be
  // resumed. A failure to write the end is the run's outcome.
  asio::awaitable<Result<Json>> end_in_store(Result<Json> outcome) {
    while (commit_in_flight_) {
      std::optional<SchedulerEvent> event = co_await events_->pop();
      if (!event) break;
      if (auto* committed = std::get_if<StepCommitted>(&*event)) {
        commit_in_flight_ = false;
        if (!committed->status) {
          store_failed_ = true;
          if (outcome) outcome = Error{std::move(committed->status).error()};
        }
      }
    }
    if (store_failed_) {
      // Given up, where the store still answers: another engine may take
      // the run up at once, without waiting for this engine's lease.
      (void)durable_->store->store->release_run(durable_->id, durable_->store->owner);
      co_return outcome;
    }
    if (!outcome && outcome.error() == kRunDetachedMessage && durable_->detached.load(std::memory_order_acquire)) {
      Status released = durable_->store->store->release_run(durable_->id, durable_->store->owner);
      if (!released) co_return Error{std::move(released).error()};
      co_return outcome;
    }
    if (!outcome) step_ = RunStep{};
    step_.end = RunEnd{outcome.ok(), outcome ? to_json_text(*outcome) : to_json_text(Json(outcome.error())),
                       undelivered_jobs()};
    submit_step();
    while (commit_in_flight_) {
      std::optional<SchedulerEvent> event = co_await events_->pop();
      if (!event) break;
      if (auto* committed = std::get_if<StepCommitted>(&*event)) {
        commit_in_flight_ = false;
        if (!committed->status) co_return Error{std::move(committed->status).error()};
      }
    }
    co_return outcome;
  }

  using Timer = asio::steady_timer;

  RunInputs in_;
  GraphState state_;
  FieldLocks locks_;
  std::shared_ptr<EventQueue> events_ = std::make_shared<EventQueue>();
  std::shared_ptr<WaitAbandon> abandon_ = std::make_shared<WaitAbandon>();
  std::deque<Job> queued_;  // admitted, waiting for the concurrency cap
  // The deadline's and the pending retries' timers, cancelled when the run
  // ends; a retry's timer leaves when its event is handled.
  std::unordered_map<uint64_t, std::shared_ptr<Timer>> timers_;
  uint64_t in_flight_ = 0;
  uint64_t running_ = 0;  // jobs handed to the node pool and not finished
  uint64_t pending_waits_ = 0;
  uint64_t pending_retries_ = 0;
  uint64_t steps_ = 0;
  uint64_t next_sequence_ = 1;
  uint64_t next_timer_ = 1;
  uint64_t next_wait_id_ = 1;

  // Durable runs only (see the class comment).
  DurableRun* const durable_;  // null for a run in memory; owned by in_
  RunStep step_;               // gathered since the step being committed
  std::vector<Waiting> waiting_new_;  // suspended by step_'s events
  bool commit_in_flight_ = false;
  std::vector<Waiting> committing_waiting_;
  std::vector<Waiting> waiting_;  // suspended, committed
  bool store_failed_ = false;     // a commit failed: nothing more is written
  bool replaying_ = false;        // dispatching the jobs a resume found pending
  uint64_t next_job_id_ = 1;
  // Resumed jobs carrying values, by job id until handed out, and by gate key.
  std::unordered_map<uint64_t, uint64_t> delivery_keys_;
  std::unordered_map<uint64_t, uint64_t> delivering_jobs_;
  std::shared_ptr<Sleeper> wake_;
  bool wake_armed_ = false;
  int64_t wake_due_ms_ = 0;
};

}  // namespace

asio::awaitable<Result<Json>> run_graph(RunInputs inputs) {
  inputs.parts.updated_fields->store(0, std::memory_order_relaxed);
  auto state = inputs.durable ? Result<GraphState>(GraphState::from_texts(inputs.durable->stored.fields))
                              : GraphState::encode_initial(inputs.initial_state);
  if (!state) co_return std::move(state).take_error();
  if (!inputs.lock_table) inputs.lock_table = std::make_shared<const NodeLockTable>();
  RunLoop loop(std::move(inputs), std::move(state).value());
  co_return co_await loop.run();
}

}  // namespace flowloom
