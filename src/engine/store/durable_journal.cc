#include "engine/store/durable_journal.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/base/internal_failure.h"
#include "engine/runtime/pool_job.h"
#include "engine/runtime/run_loop_pool.h"
#include "engine/store/stored_wait.h"
#include "engine/waits/notifier.h"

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

StoredJob stored_job(uint64_t id, const std::string& node, const Json& arg, uint64_t attempt) {
  StoredJob job;
  job.id = id;
  job.node = node;
  job.arg = to_json_text(arg);
  job.attempt = attempt;
  return job;
}

Error damaged_argument(const std::string& run, const std::string& what) {
  return Error{"run `" + run + "`: a stored argument is damaged: " + what, ErrorCode::kStoreFailed};
}

// The join of a stored send waiting at one ({"join": key, "count": n}).
std::optional<SendJoin> join_of(const std::string& text) {
  Result<Json> value = parse_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto key = value->find("join");
  auto count = value->find("count");
  if (key == value->end() || !key->is_string() || count == value->end() || !count->is_number_unsigned() ||
      count->get<uint64_t>() == 0) {
    return std::nullopt;
  }
  return SendJoin{key->get<std::string>(), count->get<uint64_t>()};
}

// A suspended job whose suspension is committed.
struct Waiting {
  uint64_t job;
  std::string node;
  int64_t due_ms;                     // when its timer is due (0: none)
  std::vector<std::string> channels;  // those whose values may end it
  // Of its last check in the store: the stamp of its channels, and when.
  std::optional<uint64_t> stamp;
  int64_t checked_ms = 0;
};

// One wait a check asks the store about, and what the store answered.
struct WaitCheckItem {
  uint64_t job = 0;
  uint64_t stamp = 0;    // of its channels, taken before the store was asked
  bool resumed = false;  // its wait ended: the job is pending again
  Json arg;              // resumed: its new argument
  Json event;            // resumed: what ended its wait
  bool carries_values = false;
};

// A check of waits, done on a store thread.
struct WaitsChecked {
  ChannelNotifier::Ticket ticket;
  int64_t now_ms;
  std::vector<WaitCheckItem> items;  // those asked, up to a failure
  std::optional<Error> failure;
  bool store_failed = false;  // the failure is the store's, not a wait's
};

// Asks the store to end each wait of `checked.items`, in a transaction of
// its own each.
void check_waits_in_store(RunStore& store, const std::string& id, const std::string& owner, WaitsChecked& checked) {
  std::size_t asked = 0;
  for (; asked < checked.items.size(); ++asked) {
    WaitCheckItem& item = checked.items[asked];
    std::optional<Error> wait_failed;
    // May run more than once: the store tries a transaction again after a
    // conflict or a lost connection.
    auto decide = [&](const StoredJob& job, StoredChannels& store_channels) -> Result<WaitCheck> {
      wait_failed.reset();
      item.carries_values = false;
      ChannelCalls channels(store_channels);
      Result<StoredWaitCheck> check = check_stored_wait(job, checked.now_ms, channels);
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
      item.carries_values = !took.empty() || !job.took.empty();
      Result<Json> arg = parse_json(job.arg);
      if (!arg) return damaged_argument(id, arg.error());
      item.event = *check->ended;
      item.arg = resume_argument(std::move(*arg), std::move(*check->ended));
      return WaitCheck{to_json_text(item.arg), std::nullopt, std::move(took)};
    };
    Result<std::optional<std::string>> resumed = store.resume_job(id, owner, item.job, decide);
    if (wait_failed || !resumed) {
      checked.store_failed = !wait_failed;
      checked.failure = wait_failed ? std::move(*wait_failed) : std::move(resumed).take_error();
      break;
    }
    item.resumed = resumed->has_value();
  }
  checked.items.resize(asked);
}

class DurableJournal final : public RunJournal {
 public:
  explicit DurableJournal(std::shared_ptr<DurableRun> run) : run_(std::move(run)), store_(*run_->store) {}

  ~DurableJournal() override {
    if (wake_armed_) {
      store_.notifier->unregister_sleeper(wake_.get());
      wake_->wake();
    }
  }

  Result<JournalStart> begin(std::shared_ptr<EventQueue> events, std::shared_ptr<RunGate> gate) override {
    events_ = std::move(events);
    gate_ = std::move(gate);
    StoredRun& stored = run_->stored;
    JournalStart start;
    start.from_entry = false;
    start.fields = std::move(stored.fields);
    start.steps = stored.steps;
    start.replayed = run_->resumed;
    history_seq_ = stored.history_seq;
    const int64_t now = wall_clock_ms();
    if (run_->deadline_at_ms != 0) {
      start.deadline_left_seconds = std::max<double>(0, static_cast<double>(run_->deadline_at_ms - now) / 1000);
    }
    for (StoredJob& job : stored.jobs) {
      start.next_job_id = std::max(start.next_job_id, job.id + 1);
      JournaledJob taken;
      taken.id = job.id;
      taken.node = job.node;
      taken.attempt = job.attempt;
      if (job.state == StoredJob::State::kSuspended) {
        taken.state = JournaledJob::State::kWaiting;
        waiting_.push_back(Waiting{job.id, std::move(job.node), job.due_ms, std::move(job.waiting_on), {}, 0});
        start.jobs.push_back(std::move(taken));
        continue;
      }
      Result<Json> arg = parse_json(job.arg);
      if (!arg) return damaged_argument(run_->id, arg.error());
      taken.arg = std::move(*arg);
      if (job.state == StoredJob::State::kJoining) {
        std::optional<SendJoin> join = join_of(job.wait);
        if (!join) return damaged_argument(run_->id, "a send waiting at a join names no join");
        taken.state = JournaledJob::State::kJoining;
        taken.join = std::move(*join);
      } else if (job.state == StoredJob::State::kRetry) {
        taken.state = JournaledJob::State::kRetry;
        taken.retry_delay = static_cast<double>(std::max<int64_t>(job.due_ms - now, 0)) / 1000;
      } else if (!job.took.empty()) {
        taken.held = track_delivery(job.id);
      }
      start.jobs.push_back(std::move(taken));
    }
    stored.jobs.clear();
    check_wanted_ = !waiting_.empty();
    return start;
  }

  void job_added(uint64_t id, const std::string& node, const Json& arg, uint64_t attempt) override {
    step_.jobs.push_back(stored_job(id, node, arg, attempt));
  }

  void job_completed(uint64_t id, const PreparedUpdate& update) override {
    step_.done.push_back(id);
    for (const auto& [field, text] : update) {
      step_.fields.emplace_back(field, text ? std::optional<std::string>(text->text()) : std::nullopt);
    }
  }

  void job_joining(uint64_t id, const std::string& node, const Json& arg, const SendJoin& join) override {
    StoredJob joining = stored_job(id, node, arg, 1);
    joining.state = StoredJob::State::kJoining;
    joining.wait = to_json_text(Json{{"join", join.key}, {"count", join.count}});
    step_.jobs.push_back(std::move(joining));
  }

  void job_retrying(uint64_t id, const std::string& node, const Json& arg, uint64_t attempt,
                    double delay_seconds) override {
    StoredJob retry = stored_job(id, node, arg, attempt);
    retry.state = StoredJob::State::kRetry;
    retry.due_ms = wall_clock_ms() + static_cast<int64_t>(std::ceil(delay_seconds * 1000));
    step_.jobs.push_back(std::move(retry));
  }

  bool keeps_waits() const override { return true; }
  bool keeps_history() const override { return store_.keeps_history; }

  void node_ended(const NodeEnding& ending) override {
    if (ending.outcome == NodeEnding::kFailed) {
      failed_node_ = ending.node;
      failed_traceback_ = ending.traceback;
    }
    if (!store_.keeps_history) return;
    static constexpr const char* kOutcomes[] = {"completed", "suspended", "retried", "failed"};
    HistoryEntry& entry = add_history(ending.node, ending.job, ending.attempt, kOutcomes[ending.outcome]);
    entry.started_ms = entry.ended_ms - static_cast<int64_t>(std::llround(ending.seconds * 1000));
    entry.fields = ending.fields;
    if (ending.outcome == NodeEnding::kRetried || ending.outcome == NodeEnding::kFailed) {
      entry.error_code = error_code_name(ErrorCode::kNodeFailed);
      entry.error = ending.error;
    }
  }

  Status job_suspended(uint64_t id, const std::string& node, const Json& arg, uint64_t attempt,
                       const WaitRequest& request) override {
    Result<StoredWaitPlan> plan = plan_stored_wait(request, wall_clock_ms());
    if (!plan) return std::move(plan).take_error();
    StoredJob job = stored_job(id, node, arg, attempt);
    job.state = StoredJob::State::kSuspended;
    job.wait = std::move(plan->wait);
    job.waiting_on = std::move(plan->waiting_on);
    job.due_ms = plan->due_ms;
    waiting_new_.push_back(Waiting{id, node, job.due_ms, job.waiting_on, {}, 0});
    step_.jobs.push_back(std::move(job));
    return Status::success();
  }

  void flush(uint64_t steps) override {
    steps_ = steps;
    if (!commit_in_flight_ && !step_is_empty()) submit_step();
    if (check_wanted_ && !check_in_flight_) check_waits();
  }

  // Writes the run's end into its store: a final state with the last
  // merges, or the error. Not for a run left to the store (detached), one
  // whose lease passed, nor one whose store failed: that one stays as last
  // committed, to be resumed, and is given up so that another engine may
  // take it at once. A
  // failure to write the end is the run's outcome.
  asio::awaitable<Result<Json>> end(Result<Json> outcome, uint64_t steps) override {
    steps_ = steps;
    ending_ = true;
    if (std::optional<Error> failed = co_await settle(); failed && outcome) outcome = std::move(*failed);
    const bool detached = !outcome && outcome.code() == ErrorCode::kDetached &&
                          run_->detached.load(std::memory_order_acquire);
    // A drive stopped because its lease passed writes no end: the run is
    // another drive's (or, reclaimed by this engine meanwhile, given back).
    const bool lease_passed = !outcome && outcome.code() == ErrorCode::kRunHeld;
    if (store_failed_ || detached || lease_passed) {
      Status released = co_await release();
      if (!released && detached) co_return std::move(released).take_error();
      co_return outcome;
    }
    step_.end = run_end(outcome);
    submit_step();
    if (std::optional<Error> failed = co_await settle()) co_return std::move(*failed);
    co_return outcome;
  }

 private:
  // A new history entry of this step, ended now.
  HistoryEntry& add_history(const std::string& node, uint64_t job, uint64_t attempt, const char* outcome) {
    HistoryEntry& entry = step_.history.emplace_back();
    entry.seq = ++history_seq_;
    entry.node = node;
    entry.job = job;
    entry.attempt = attempt;
    entry.ended_ms = wall_clock_ms();
    entry.started_ms = entry.ended_ms;
    entry.outcome = outcome;
    entry.engine = store_.engine_name;
    return entry;
  }

  // The run's end in the store: a finished run's final state, or a failed
  // or cancelled one's error and what is known of it; its last committed
  // state and this step's stay, to be retried. A failure that no node's
  // ending told of (a deadline, a cancel, a step limit) is the history's
  // last entry.
  RunEnd run_end(const Result<Json>& outcome) {
    RunEnd end;
    end.undelivered = undelivered_jobs();
    if (outcome) {
      end.status = "finished";
      end.outcome = to_json_text(*outcome);
      return end;
    }
    const bool cancelled = outcome.code() == ErrorCode::kCancelled;
    end.status = cancelled ? "cancelled" : "failed";
    end.outcome = to_json_text(Json(outcome.error()));
    const std::string code(error_code_name(outcome.code()));
    if (store_.keeps_history && (failed_node_.empty() || outcome.code() != ErrorCode::kNodeFailed)) {
      HistoryEntry& entry = add_history("", 0, 0, cancelled ? "cancelled" : "failed");
      entry.error_code = code;
      entry.error = outcome.error();
    }
    Json failure{{"code", code}, {"message", outcome.error()}};
    if (outcome.code() == ErrorCode::kNodeFailed) {
      failure["node"] = failed_node_;
      if (!failed_traceback_.empty()) failure["traceback"] = failed_traceback_;
    }
    end.failure = to_json_text(failure);
    return end;
  }

  bool step_is_empty() const {
    return step_.done.empty() && step_.jobs.empty() && step_.fields.empty() && !step_.end;
  }

  // Hands the gathered step to the store's committer; its outcome comes
  // back as news.
  void submit_step() {
    auto step = std::make_shared<RunStep>(std::move(step_));
    step_ = RunStep{};
    step->id = run_->id;
    step->owner = store_.owner;
    step->steps = steps_;
    const RunStep* committed = step.get();
    committing_waiting_ = std::move(waiting_new_);
    waiting_new_.clear();
    // Either throws (memory exhausted) with nothing submitted, or the
    // step's outcome comes as news.
    store_.committer.submit(committed, [this, events = events_, step = std::move(step)](Status status) {
      events->push(
          JournalNews{[this, status = std::move(status)]() mutable { return on_committed(std::move(status)); }});
    });
    commit_in_flight_ = true;
  }

  // The step is in the store: its suspended jobs wait there. A step that
  // could not be committed fails the run as the store left it.
  Result<std::vector<JournaledJob>> on_committed(Status status) {
    commit_in_flight_ = false;
    if (!status) {
      store_failed_ = true;
      return std::move(status).take_error();
    }
    if (!committing_waiting_.empty()) {
      for (Waiting& waiting : committing_waiting_) waiting_.push_back(std::move(waiting));
      committing_waiting_.clear();
      check_wanted_ = true;
    }
    return std::vector<JournaledJob>();
  }

  // Asks the store, on its threads, to end the committed waits that may
  // end: those one of whose channels may have changed since their last
  // check, or whose timer came due since. The notifier's ticket is taken
  // before, so a publish landing meanwhile still wakes the rest.
  void check_waits() {
    check_wanted_ = false;
    if (waiting_.empty() || ending_) return;
    WaitsChecked checked;
    checked.ticket = store_.notifier->take_ticket();
    checked.now_ms = wall_clock_ms();
    for (const Waiting& waiting : waiting_) {
      const uint64_t stamp = store_.changes->stamp(waiting.channels);
      const bool timer_due =
          waiting.due_ms != 0 && checked.now_ms >= waiting.due_ms && waiting.checked_ms < waiting.due_ms;
      if (timer_due || (!waiting.channels.empty() && waiting.stamp != stamp)) {
        WaitCheckItem item;
        item.job = waiting.job;
        item.stamp = stamp;
        checked.items.push_back(std::move(item));
      }
    }
    if (checked.items.empty()) {
      arm_wake(checked.ticket, checked.now_ms);
      return;
    }
    on_store_threads(
        [store = store_.store, id = run_->id, owner = store_.owner, checked = std::move(checked)]() mutable {
          check_waits_in_store(*store, id, owner, checked);
          return Result<WaitsChecked>(std::move(checked));
        },
        [this](Result<WaitsChecked> checked) {
          check_in_flight_ = false;
          if (!checked) {
            store_failed_ = true;
            return Result<std::vector<JournaledJob>>(std::move(checked).take_error());
          }
          return on_waits_checked(std::move(*checked));
        });
    check_in_flight_ = true;
  }

  // The jobs whose waits ended go back to the run, or, once it ends, are
  // among those whose values go back; the rest sleep until a channel may
  // have changed or the earliest of their timers is due.
  Result<std::vector<JournaledJob>> on_waits_checked(WaitsChecked checked) {
    std::vector<JournaledJob> resumed;
    for (WaitCheckItem& item : checked.items) {
      auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.job == item.job; });
      if (it == waiting_.end()) continue;
      if (!item.resumed) {
        // A timer already due ends nothing more (an all-of wait's timer
        // waits for its channels now): only a channel may end the wait.
        it->stamp = item.stamp;
        it->checked_ms = checked.now_ms;
        continue;
      }
      if (store_.keeps_history) add_history(it->node, item.job, 0, "resumed");
      JournaledJob job;
      job.id = item.job;
      job.node = std::move(it->node);
      job.arg = std::move(item.arg);
      job.wait_event = std::move(item.event);
      if (item.carries_values) job.held = track_delivery(item.job);
      waiting_.erase(it);
      resumed.push_back(std::move(job));
    }
    if (checked.failure || ending_) {
      // Their callbacks never start: the run ends.
      for (const JournaledJob& job : resumed) given_back_.push_back(job.id);
      resumed.clear();
    }
    if (checked.failure) {
      store_failed_ = checked.store_failed;
      return std::move(*checked.failure);
    }
    if (!waiting_.empty() && !ending_) arm_wake(checked.ticket, checked.now_ms);
    return resumed;
  }

  // Sleeps (holding no thread) until the ticket's signal or the earliest
  // timer due after `now_ms`, then wants the waits checked; a sleep
  // already armed for a later time is cut short.
  void arm_wake(ChannelNotifier::Ticket ticket, int64_t now_ms) {
    int64_t due_ms = INT64_MAX;
    for (const Waiting& waiting : waiting_) {
      if (waiting.due_ms > now_ms) due_ms = std::min(due_ms, waiting.due_ms);
    }
    if (wake_armed_) {
      if (due_ms < wake_due_ms_) wake_->wake();
      return;
    }
    if (!wake_) wake_ = std::make_shared<Sleeper>(run_loop_context());
    wake_armed_ = true;
    wake_due_ms_ = due_ms;
    wake_->rearm();
    store_.notifier->register_sleeper(ticket, wake_.get());
    auto until = std::chrono::steady_clock::time_point::max();
    if (due_ms != INT64_MAX) {
      const int64_t left_ms = std::max<int64_t>(due_ms - wall_clock_ms(), 0);
      until = std::chrono::steady_clock::now() + std::chrono::milliseconds(left_ms);
    }
    wake_->sleep_until(until, [this, events = events_, wake = wake_](std::error_code) {
      events->push(JournalNews{[this] {
        wake_armed_ = false;
        store_.notifier->unregister_sleeper(wake_.get());
        check_wanted_ = true;
        return Result<std::vector<JournaledJob>>(std::vector<JournaledJob>());
      }});
    });
  }

  // Gives the run up in the store, on its threads.
  asio::awaitable<Status> release() {
    on_store_threads(
        [store = store_.store, id = run_->id, owner = store_.owner]() -> Result<bool> {
          if (Status s = store->release_run(id, owner); !s) return std::move(s).take_error();
          return true;
        },
        [this](Result<bool> released) {
          release_in_flight_ = false;
          if (!released) released_ = std::move(released).take_error();
          return Result<std::vector<JournaledJob>>(std::vector<JournaledJob>());
        });
    release_in_flight_ = true;
    (void)co_await settle();
    co_return std::move(released_);
  }

  // Runs `work` (returning a Result) on the store's threads, and then
  // `apply` with its result on the run's coroutine, as news. Memory
  // exhausted in `work` is its failure; news that cannot be posted ends the
  // process (the run would wait for it forever).
  template <class Work, class Apply>
  void on_store_threads(Work work, Apply apply) {
    using Outcome = decltype(work());
    auto report = [events = events_, apply = std::move(apply)](Outcome outcome) mutable {
      events->push(JournalNews{
          [apply = std::move(apply), outcome = std::move(outcome)]() mutable { return apply(std::move(outcome)); }});
    };
    auto job = make_pool_job([work = std::move(work), report]() mutable {
      try {
        std::optional<Outcome> outcome;
        try {
          outcome.emplace(work());
        } catch (...) {
        }
        if (!outcome) outcome.emplace(Error{"store work failed: out of memory", ErrorCode::kStoreFailed});
        report(std::move(*outcome));
      } catch (...) {
        fatal_internal_failure("store work could not be reported to its run");
      }
    });
    if (Status posted = store_.threads->execute(std::move(job)); !posted) {
      report(Error{"store work failed: " + posted.error(), ErrorCode::kStoreFailed});
    }
  }

  // Applies the news of the store work in flight until none is, dropping
  // the run's other events (it is ending); returns the first failure.
  asio::awaitable<std::optional<Error>> settle() {
    std::optional<Error> failed;
    while (commit_in_flight_ || check_in_flight_ || release_in_flight_) {
      std::optional<SchedulerEvent> event = co_await events_->pop();
      if (!event) break;
      auto* news = std::get_if<JournalNews>(&*event);
      if (news == nullptr) continue;
      Result<std::vector<JournaledJob>> applied = news->apply();
      if (!applied && !failed) failed = std::move(applied).take_error();
    }
    co_return failed;
  }

  // A resumed job carries channel values its wait took (kept in the store):
  // the gate tells, at the run's end, whether its callback ever started.
  uint64_t track_delivery(uint64_t job) {
    const uint64_t key = gate_->hold_elsewhere();
    delivering_jobs_[key] = job;
    return key;
  }

  // The jobs whose waits took values that no callback had: those resumed
  // whose callbacks never started (the gate ends here: none starts now),
  // and those still waiting (an all-of wait's values held for its timer).
  std::vector<uint64_t> undelivered_jobs() {
    std::vector<uint64_t> jobs = std::move(given_back_);
    for (uint64_t key : gate_->end()) jobs.push_back(delivering_jobs_.at(key));
    for (const Waiting& waiting : waiting_) jobs.push_back(waiting.job);
    for (const Waiting& waiting : committing_waiting_) jobs.push_back(waiting.job);
    return jobs;
  }

  const std::shared_ptr<DurableRun> run_;
  DurableStore& store_;  // held by run_
  std::shared_ptr<EventQueue> events_;
  std::shared_ptr<RunGate> gate_;
  uint64_t steps_ = 0;
  uint64_t history_seq_ = 0;          // of the run's last history entry
  std::string failed_node_;           // the node whose failure ends the run
  std::string failed_traceback_;
  RunStep step_;                      // gathered since the step being committed
  std::vector<Waiting> waiting_new_;  // suspended by step_'s events
  bool commit_in_flight_ = false;
  std::vector<Waiting> committing_waiting_;  // suspended by the step being committed
  std::vector<Waiting> waiting_;             // suspended, committed
  bool check_wanted_ = false;  // checked at the next flush
  bool check_in_flight_ = false;
  bool release_in_flight_ = false;
  Status released_;
  bool store_failed_ = false;  // nothing more is written
  bool ending_ = false;
  // Jobs resumed in the store whose callbacks never start, and the jobs of
  // the gate's keys for values kept in the store.
  std::vector<uint64_t> given_back_;
  std::unordered_map<uint64_t, uint64_t> delivering_jobs_;
  std::shared_ptr<Sleeper> wake_;
  bool wake_armed_ = false;
  int64_t wake_due_ms_ = 0;
};

}  // namespace

std::unique_ptr<RunJournal> durable_journal(std::shared_ptr<DurableRun> run) {
  return std::make_unique<DurableJournal>(std::move(run));
}

}  // namespace flowloom
