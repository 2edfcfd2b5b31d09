#include "engine/graph/run_loop.h"

#include <asio/steady_timer.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "engine/base/forced_unwind.h"
#include "engine/base/internal_failure.h"
#include "engine/base/random_id.h"
#include "engine/base/spin_wait.h"
#include "engine/graph/node_context.h"
#include "engine/graph/node_job.h"
#include "engine/graph/reducers.h"
#include "engine/graph/run_journal.h"
#include "engine/graph/scheduler_events.h"
#include "engine/runtime/async_queue.h"
#include "engine/runtime/diagnostics.h"
#include "engine/runtime/node_pool.h"
#include "engine/runtime/run_loop_pool.h"
#include "engine/waits/notifier.h"
#include "engine/waits/signal_channels.h"
#include "engine/waits/wait_evaluation.h"

namespace flowloom {
namespace {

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
      events->push(WaitFailed{std::move(outcome).take_error()});
    }
  }
};

// Seconds as a message shows them: "10", "0.5".
std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// A resumed node's argument names the signals its wait took, not their
// channels.
void present_resume(Json& arg) {
  if (!arg.is_object()) return;
  if (auto event = arg.find("__fl_resume_event__"); event != arg.end()) *event = present_signals(std::move(*event));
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
// all three are 0. A send to a join waits in joins_ (no job runs for it)
// until the join has all its sends: a run with nothing left to do while a
// join is short fails.
//
// A job whose node has a timeout has a timer while it runs; when it fires
// first, the job fails there and then, and its late outcome is dropped.
//
// Every job has an id of its own in the run, which its journal knows it
// by: the journal hears what each event changed, and hands the run the jobs
// it finds at the start and those whose waits it ended (run_journal.h).
class RunLoop {
 public:
  RunLoop(RunInputs inputs, GraphState state, JournalStart start, std::shared_ptr<EventQueue> events)
      : in_(std::move(inputs)),
        state_(std::move(state)),
        locks_(in_.lock_table),
        events_(std::move(events)),
        journal_(in_.journal ? in_.journal.get() : &memory_only_),
        start_(std::move(start)),
        run_id_(std::make_shared<const std::string>(in_.id.empty() ? random_id() : in_.id)) {}

  asio::awaitable<Result<Json>> run() {
    if (in_.stop) {
      in_.stop->attach([events = events_](Error reason) { events->push(RunStopped{std::move(reason)}); });
    }
    // Whichever way the loop ends, even by an exception (memory exhausted),
    // the run ends below before its outcome leaves.
    std::optional<Result<Json>> result;
    std::exception_ptr failure;
    try {
      if (in_.controls.deadline_seconds) start_deadline(*in_.controls.deadline_seconds);
      result.emplace(co_await main_loop());
      if (in_.journal) result.emplace(co_await in_.journal->end(std::move(*result), steps_));
    } catch (...) {
      failure = std::current_exception();
    }
    if (in_.stop) in_.stop->attach(nullptr);
    for (auto& [key, timer] : timers_) timer->cancel();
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
    uint64_t id;
    bool rerun;     // it may have run before a crash
  };
  // The sends that arrived at one join, in arrival order, and their jobs.
  struct Join {
    std::string node;
    uint64_t count;
    std::vector<Json> args;
    std::vector<uint64_t> jobs;
  };
  // A running job with a timeout: what its failure needs when the timer
  // fires first.
  struct Timed {
    uint64_t timer;
    uint64_t job;
    uint64_t attempt;
    std::string node;
    Json arg;
    uint64_t execution;
    double seconds;
    uint64_t held;  // the gate's key for the values the job carries (0: none)
  };

  asio::awaitable<Result<Json>> main_loop() {
    Status started = contained([this] {
      Status s = begin();
      journal_->flush(steps_);
      return s;
    });
    if (!started) co_return std::move(started).take_error();
    for (;;) {
      if (in_flight_ == 0 && pending_waits_ == 0 && pending_retries_ == 0) co_return outcome_without_work();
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
        journal_->flush(steps_);
        return s;
      });
      if (!handled) co_return std::move(handled).take_error();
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

  // Takes up the jobs the journal holds: pending ones are dispatched (with
  // a resumed run's, their callbacks may have run before), retries wait for
  // what is left of their delay, suspended ones for their waits.
  Status begin() {
    if (start_.from_entry) return dispatch(in_.entry_point, in_.initial_input);
    steps_ = start_.steps;
    next_job_id_ = start_.next_job_id;
    replaying_ = start_.replayed;
    for (JournaledJob& job : start_.jobs) {
      if (job.state == JournaledJob::State::kWaiting) {
        ++pending_waits_;
      } else if (job.state == JournaledJob::State::kJoining) {
        joined(std::move(job.node), std::move(job.arg), job.join, job.id);
      } else if (job.state == JournaledJob::State::kRetry) {
        start_retry_timer(job.retry_delay, job.id, std::move(job.node), std::move(job.arg), job.attempt);
      } else {
        if (replaying_) reruns_.insert(job.id);
        present_resume(job.arg);
        if (Status s = dispatch(std::move(job.node), std::move(job.arg), job.attempt, job.id, job.held); !s) return s;
      }
    }
    replaying_ = false;
    start_.jobs.clear();
    // A join its journal kept full (none is: the send that fills one
    // dispatches its node in the same step) runs its node now.
    for (auto it = joins_.begin(); it != joins_.end();) {
      auto next = std::next(it);
      if (it->second.args.size() >= it->second.count) {
        if (Status s = fire_join(it); !s) return s;
      }
      it = next;
    }
    return Status::success();
  }

  // How a run with nothing left to do ends: with its state, unless a join
  // is short.
  Result<Json> outcome_without_work() {
    if (joins_.empty()) return state_.to_result();
    const auto& [key, join] = *joins_.begin();
    return Error{"join `" + key + "` of `" + join.node + "` got " + std::to_string(join.args.size()) + " of " +
                     std::to_string(join.count),
                 ErrorCode::kJoinIncomplete};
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
      Json wait_event = present_signals(wait_event_value(resumed->event));
      if (watching(EventKinds::kNodes)) {
        add_event("node_resumed", resumed->node, Json{{"wait_id", resumed->wait_id}, {"event", wait_event}});
      }
      Json arg = resume_argument(std::move(resumed->arg), std::move(wait_event));
      uint64_t held = 0;
      if (auto* channel_event = std::get_if<ChannelEvent>(&resumed->event)) {
        held = in_.gate->hold(std::move(channel_event->taken));
      }
      return dispatch(std::move(resumed->node), std::move(arg), 1, 0, held);
    }
    if (auto* due = std::get_if<RetryDue>(&event)) {
      timers_.erase(due->timer);
      if (pending_retries_ > 0) --pending_retries_;
      journal_->job_added(due->job, due->node, due->arg, due->attempt);
      return dispatch(std::move(due->node), std::move(due->arg), due->attempt, due->job);
    }
    if (auto* news = std::get_if<JournalNews>(&event)) return on_journal_news(*news);
    if (auto* timed_out = std::get_if<NodeTimedOut>(&event)) return on_timed_out(timed_out->sequence, finished);
    if (auto* stopped = std::get_if<RunStopped>(&event)) return std::move(stopped->reason);
    return std::move(std::get<WaitFailed>(event).error);
  }

  // The suspended jobs whose waits the journal ended go on.
  Status on_journal_news(JournalNews& news) {
    Result<std::vector<JournaledJob>> resumed = news.apply();
    if (!resumed) return std::move(resumed).take_error();
    for (JournaledJob& job : *resumed) {
      if (pending_waits_ > 0) --pending_waits_;
      present_resume(job.arg);
      if (watching(EventKinds::kNodes)) {
        add_event("node_resumed", job.node, Json{{"event", present_signals(std::move(job.wait_event))}});
      }
      if (Status s = dispatch(std::move(job.node), std::move(job.arg), job.attempt, job.id, job.held); !s) return s;
    }
    return Status::success();
  }

  Status on_node_finished(NodeFinished& done, bool& finished) {
    if (!timed_out_.empty() && timed_out_.erase(done.sequence) > 0) return Status::success();  // failed already
    if (!timed_.empty()) {
      if (auto it = timed_.find(done.sequence); it != timed_.end()) {
        if (auto timer = timers_.find(it->second.timer); timer != timers_.end()) {
          timer->second->cancel();
          timers_.erase(timer);
        }
        timed_.erase(it);
      }
    }
    return finish_job(done, finished);
  }

  // The job `sequence` ran past its timeout (counted from when it was
  // handed out): it fails now (and is retried if its policy allows), its
  // callback is abandoned (cancelled, or never started if it was still
  // queued), and its outcome, when it comes, is dropped.
  Status on_timed_out(uint64_t sequence, bool& finished) {
    auto it = timed_.find(sequence);
    if (it == timed_.end()) return Status::success();  // it finished first
    Timed timed = std::move(it->second);
    timed_.erase(it);
    timers_.erase(timed.timer);
    timed_out_.insert(sequence);
    in_.gate->abandon(sequence, timed.held);
    NodeFinished done{sequence, timed.job, timed.attempt, timed.node, std::move(timed.arg),
                      NodeFailed{"node `" + timed.node + "` timed out after " + seconds_text(timed.seconds) + " s"},
                      {}, timed.seconds, {}, timed.execution};
    return finish_job(done, finished);
  }

  Status finish_job(NodeFinished& done, bool& finished) {
    done.snapshot = {};  // before any merge, see NodeFinished
    if (in_flight_ > 0) --in_flight_;
    if (running_ > 0) --running_;
    locks_.release(done.sequence);
    if (auto* failed = std::get_if<NodeFailed>(&done.outcome)) return retry_or_fail(done, *failed);
    if (auto* suspended = std::get_if<NodeSuspended>(&done.outcome)) {
      bind_signals(suspended->request, *run_id_);
      ++pending_waits_;
      const uint64_t wait_id = next_wait_id_++;
      if (watching(EventKinds::kNodes)) {
        add_event("node_suspended", done.node,
                  Json{{"attempt", done.attempt}, {"duration", done.seconds}, {"execution", execution_id(done.execution)},
                       {"wait_id", wait_id}, {"request", present_signals(wait_request_value(suspended->request))}});
      }
      if (journal_->keeps_waits()) {
        journal_->node_ended(NodeEnding{done.job, done.node, done.attempt, done.seconds, NodeEnding::kSuspended});
        return journal_->job_suspended(done.job, done.node, done.arg, done.attempt, suspended->request);
      }
      start_wait(wait_steps_for(in_.parts.waits, std::move(suspended->request), abandon_),
                 WaitReport{events_, std::move(done.node), std::move(done.arg), wait_id});
      return Status::success();
    }
    auto& completed = std::get<NodeCompleted>(done.outcome);
    if (Status joins = check_joins(completed.sends); !joins) {
      NodeFailed failed{std::move(joins).take_error().message};
      failed.retry = false;
      return retry_or_fail(done, failed);
    }
    if (!in_.controls.reducers.empty()) {
      if (Status s = apply_reducers(in_.controls.reducers, state_.fields(), done.node, done.update); !s) return s;
    }
    if (journal_->keeps_history()) {
      NodeEnding ending{done.job, done.node, done.attempt, done.seconds, NodeEnding::kCompleted};
      for (const auto& field : done.update) ending.fields.push_back(field.first);
      journal_->node_ended(ending);
    }
    journal_->job_completed(done.job, done.update);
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
      Status s = send.join ? arrive(std::move(send)) : dispatch(std::move(send.node), std::move(send.arg));
      if (!s) return s;
    }
    return Status::success();
  }

  // Sends to one join name the same node and count, as the sends that
  // arrived before did.
  Status check_joins(const std::vector<NodeSend>& sends) const {
    std::map<std::string_view, const NodeSend*> first;
    for (const NodeSend& send : sends) {
      if (!send.join) continue;
      const std::string& key = send.join->key;
      const std::string* node = nullptr;
      uint64_t count = 0;
      if (auto it = joins_.find(key); it != joins_.end()) {
        node = &it->second.node;
        count = it->second.count;
      } else if (auto seen = first.find(key); seen != first.end()) {
        node = &seen->second->node;
        count = seen->second->join->count;
      } else {
        first.emplace(key, &send);
        continue;
      }
      if (*node != send.node || count != send.join->count) {
        return Error{"join `" + key + "` is of `" + *node + "` with count " + std::to_string(count) +
                     ": a send to it names `" + send.node + "` with count " + std::to_string(send.join->count)};
      }
    }
    return Status::success();
  }

  // A send arrives at its join, as a job of its own that the journal keeps
  // until the join fires; the last one it waits for fires it.
  Status arrive(NodeSend send) {
    const uint64_t job = next_job_id_++;
    journal_->job_joining(job, send.node, send.arg, *send.join);
    auto it = joined(std::move(send.node), std::move(send.arg), *send.join, job);
    if (it->second.args.size() < it->second.count) return Status::success();
    return fire_join(it);
  }

  // Adds a send's argument (kept by the journal as job `job`) to its join.
  std::map<std::string, Join>::iterator joined(std::string node, Json arg, const SendJoin& join, uint64_t job) {
    auto [it, added] = joins_.try_emplace(join.key);
    if (added) {
      it->second.node = std::move(node);
      it->second.count = join.count;
    }
    it->second.args.push_back(std::move(arg));
    it->second.jobs.push_back(job);
    return it;
  }

  // The join's node runs with the list of its sends' arguments; the key is
  // free again.
  Status fire_join(std::map<std::string, Join>::iterator it) {
    Join join = std::move(it->second);
    joins_.erase(it);
    static const PreparedUpdate kNoUpdate;
    for (uint64_t job : join.jobs) journal_->job_completed(job, kNoUpdate);
    Json args = Json::array();
    for (Json& arg : join.args) args.push_back(std::move(arg));
    return dispatch(std::move(join.node), std::move(args));
  }

  // A failed node runs again after its policy's delay, on a timer that holds
  // no thread, while it has attempts left; otherwise the run fails with its
  // message.
  Status retry_or_fail(NodeFinished& done, NodeFailed& failed) {
    std::string& message = failed.message;
    const RetryPolicy* policy = retry_policy(done.node);
    const bool retries = failed.retry && policy != nullptr && done.attempt < policy->attempts;
    NodeEnding ending{done.job, done.node, done.attempt, done.seconds,
                      retries ? NodeEnding::kRetried : NodeEnding::kFailed};
    ending.error = message;
    ending.traceback = std::move(failed.traceback);
    journal_->node_ended(ending);
    if (watching(EventKinds::kNodes)) {
      add_event("node_failed", done.node,
                Json{{"attempt", done.attempt}, {"duration", done.seconds}, {"execution", execution_id(done.execution)},
                     {"error", message}, {"retries", retries}});
    }
    if (!retries) return Error{std::move(message), ErrorCode::kNodeFailed};
    const double delay = retry_delay_seconds(*policy, done.attempt);
    if (watching(EventKinds::kNodes)) {
      add_event("node_retried", done.node, Json{{"attempt", done.attempt + 1}, {"delay", delay}});
    }
    journal_->job_retrying(done.job, done.node, done.arg, done.attempt + 1, std::min(delay, kLongestSeconds));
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

  // The deadline counts from the run's first start, which its journal may
  // know of.
  void start_deadline(double seconds) {
    const double after = start_.deadline_left_seconds.value_or(seconds);
    auto timer = std::make_shared<Timer>(run_loop_context(), to_duration(after));
    timer->async_wait([events = events_, seconds](std::error_code error) {
      if (!error) events->push(RunStopped{deadline_passed(seconds)});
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
  // `job` is its id, 0 for a new job (the journal hears of it); `held` is
  // the gate's key for the values the node carries (0: none), kept until
  // its job starts. Deferred nodes carry their id through the gate.
  Status dispatch(std::string node, Json arg, uint64_t attempt = 1, uint64_t job = 0, uint64_t held = 0) {
    if (watching(EventKinds::kNodes)) {
      Json members{{"arg", arg}, {"attempt", attempt}};
      if (replaying_) members["replayed"] = true;
      add_event("node_scheduled", node, std::move(members));
    }
    if (job == 0) {
      job = next_job_id_++;
      journal_->job_added(job, node, arg, attempt);
    }
    if (held != 0) held_by_job_.emplace(job, held);
    std::optional<std::vector<std::string>> fields = locks_.gate(node, arg, job);
    if (!fields) {
      if (watching(EventKinds::kNodes)) {
        add_event("node_deferred", node, Json{{"blocked_by", locks_.blocking_fields(node)}});
      }
      return Status::success();
    }
    return start_job(std::move(node), std::move(arg), std::move(*fields), attempt, job);
  }

  // Records an admitted node, holding `fields`, as a job, and hands it to
  // the node pool unless the concurrency cap makes it queue.
  Status start_job(std::string node, Json arg, std::vector<std::string> fields, uint64_t attempt, uint64_t id) {
    const uint64_t sequence = next_sequence_;
    if (next_sequence_ != UINT64_MAX) ++next_sequence_;
    locks_.record(sequence, std::move(fields));
    ++in_flight_;
    uint64_t held = 0;
    if (!held_by_job_.empty()) {
      if (auto it = held_by_job_.find(id); it != held_by_job_.end()) {
        held = it->second;
        held_by_job_.erase(it);
      }
    }
    const bool rerun = !reruns_.empty() && reruns_.erase(id) > 0;
    Job job{sequence, attempt, std::move(node), std::move(arg), held, id, rerun};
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
      return step_limit_reached(*in_.controls.max_steps);
    }
    ++steps_;
    ++running_;
    return execute(std::move(job));
  }

  // The job goes to the node pool, or to the executor's own thread for a
  // node that runs there.
  Status execute(Job job) {
    const bool elsewhere = in_.executor->runs_elsewhere(job.node);
    const uint64_t execution = next_execution();
    if (const RetryPolicy* policy = retry_policy(job.node); policy != nullptr && policy->timeout) {
      start_timeout(*policy->timeout, job, execution);
    }
    NodeJob node_job{in_.executor,      events_,  in_.gate,    in_.events,  job.held,
                     job.sequence,      job.id,   job.attempt, std::move(job.node), std::move(job.arg),
                     state_.snapshot(), journal_->keeps_history(), run_id_, execution, job.rerun};
    std::unique_ptr<PoolJob> pool_job =
        make_pool_job([node_job = std::move(node_job)]() mutable { run_node_job(std::move(node_job)); });
    if (elsewhere && in_.executor->post(pool_job)) return Status::success();
    return node_pool_execute(std::move(pool_job));
  }

  // The job fails if it still runs `seconds` from now.
  void start_timeout(double seconds, const Job& job, uint64_t execution) {
    const uint64_t key = next_timer_++;
    auto timer = std::make_shared<Timer>(run_loop_context(), to_duration(seconds));
    timer->async_wait([events = events_, sequence = job.sequence](std::error_code error) {
      if (!error) events->push(NodeTimedOut{sequence});
    });
    timers_.emplace(key, std::move(timer));
    timed_.emplace(job.sequence, Timed{key, job.id, job.attempt, job.node, job.arg, execution, seconds, job.held});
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
                Json{{"attempt", done.attempt}, {"duration", done.seconds}, {"execution", execution_id(done.execution)},
                     {"changed", std::move(changed)}, {"sends", sends}});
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
      if (Status s = start_job(std::move(node.node), std::move(node.arg), std::move(node.fields), 1, node.tag); !s) {
        return s;
      }
    }
    return Status::success();
  }

  using Timer = asio::steady_timer;

  RunInputs in_;
  GraphState state_;
  FieldLocks locks_;
  std::shared_ptr<EventQueue> events_;
  std::shared_ptr<WaitAbandon> abandon_ = std::make_shared<WaitAbandon>();
  std::deque<Job> queued_;  // admitted, waiting for the concurrency cap
  // The deadline's, the pending retries' and the running jobs' timeouts'
  // timers, cancelled when the run ends; a retry's timer leaves when its
  // event is handled, a timeout's when its job finishes or it fires.
  std::unordered_map<uint64_t, std::shared_ptr<Timer>> timers_;
  std::map<std::string, Join> joins_;  // by key: a short join is told by its key
  std::unordered_map<uint64_t, Timed> timed_;      // by sequence
  std::unordered_set<uint64_t> timed_out_;         // sequences whose outcome is dropped when it comes
  std::unordered_set<uint64_t> reruns_;            // jobs found pending by a resumed run, until they start
  uint64_t in_flight_ = 0;
  uint64_t running_ = 0;  // jobs handed to the node pool and not finished
  uint64_t pending_waits_ = 0;
  uint64_t pending_retries_ = 0;
  uint64_t steps_ = 0;
  uint64_t next_sequence_ = 1;
  uint64_t next_timer_ = 1;
  uint64_t next_wait_id_ = 1;

  uint64_t next_job_id_ = 1;
  bool replaying_ = false;  // dispatching the jobs a resumed run found pending
  // The gate's keys for the values of dispatched jobs not started yet.
  std::unordered_map<uint64_t, uint64_t> held_by_job_;
  RunJournal memory_only_;  // the journal of a run its inputs give none
  RunJournal* const journal_;
  JournalStart start_;  // its jobs are taken up by begin()
  const std::shared_ptr<const std::string> run_id_;
};

}  // namespace

asio::awaitable<Result<Json>> run_graph(RunInputs inputs) {
  inputs.parts.updated_fields->store(0, std::memory_order_relaxed);
  if (!inputs.gate) inputs.gate = std::make_shared<RunGate>();
  if (!inputs.lock_table) inputs.lock_table = std::make_shared<const NodeLockTable>();
  auto events = std::make_shared<EventQueue>();
  Result<JournalStart> start =
      inputs.journal ? inputs.journal->begin(events, inputs.gate) : Result<JournalStart>(JournalStart{});
  if (!start) co_return co_await inputs.journal->end(std::move(start).take_error(), 0);
  auto state = start->from_entry ? GraphState::encode_initial(inputs.initial_state)
                                 : Result<GraphState>(GraphState::from_texts(start->fields));
  if (!state) co_return std::move(state).take_error();
  RunLoop loop(std::move(inputs), std::move(state).value(), std::move(start).value(), std::move(events));
  co_return co_await loop.run();
}

}  // namespace flowloom
