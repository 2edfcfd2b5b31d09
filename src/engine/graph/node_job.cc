#include "engine/graph/node_job.h"

#include <cxxabi.h>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "engine/base/forced_unwind.h"
#include "engine/base/internal_failure.h"
#include "engine/base/mutex.h"
#include "engine/graph/node_context.h"
#include "engine/runtime/node_pool.h"

namespace flowloom {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kNodeOutcomeLost[] = "a node's outcome could not be posted to its run: ";

// Posts the node's one NodeFinished; dropped once the run has ended. A
// failure to post (memory exhausted) ends the process: the run would wait
// for the node forever.
FLOWLOOM_LETS_FORCED_UNWIND_PASS void post(EventQueue& events, NodeFinished finished) {
  try {
    events.push(std::move(finished));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    fatal_internal_failure(kNodeOutcomeLost, e.what());
  } catch (...) {
    fatal_internal_failure(kNodeOutcomeLost, "unknown exception");
  }
}

// The outcome of an exception out of the executor; a failure that cannot
// even be described (memory exhausted again) ends the process, since the
// run could not hear of its node otherwise.
FLOWLOOM_LETS_FORCED_UNWIND_PASS NodeOutcome failure_of(const std::string& node, const std::exception_ptr& failure) {
  try {
    return NodeFailed{"internal failure executing node `" + node + "`: " + describe_exception(failure)};
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must keep unwinding
  } catch (...) {
    fatal_internal_failure("a node's failure could not be described to its run");
  }
}

// A completed node's update, prepared for merging on the thread that has
// the outcome (a node thread, or the host's), not on the run loop.
PreparedUpdate prepared_update_of(NodeOutcome& outcome) {
  if (auto* completed = std::get_if<NodeCompleted>(&outcome)) {
    return prepare_update(std::move(completed->update), completed->nulls);
  }
  return {};
}

// The completion of a deferred node. It posts the node's NodeFinished once
// it has both halves: the host's outcome (complete()) and the job's
// argument and snapshot (job_returned(), once execute() has returned).
// Thread safety: any thread; mu_ guards the halves. Lock order: mu_ is
// never held while the gate's lock is taken or an event is posted.
class DeferredNode final : public NodeCompletion {
 public:
  DeferredNode(const NodeJob& job, std::optional<Clock::time_point> started_at)
      : events_(job.events),
        gate_(job.gate),
        run_events_(job.run_events),
        name_(job.node),
        sequence_(job.sequence),
        job_(job.job),
        attempt_(job.attempt),
        execution_(job.execution),
        started_at_(started_at) {}

  Delivery complete(NodeOutcome outcome) override LOCKS_EXCLUDED(mu_) {
    PreparedUpdate update;
    try {
      update = prepared_update_of(outcome);
    } catch (...) {
      outcome = failure_of(name_, std::current_exception());
    }
    const double seconds = started_at_ ? std::chrono::duration<double>(Clock::now() - *started_at_).count() : 0;
    std::optional<NodeFinished> ready;
    uint64_t end_hook = 0;
    {
      MutexLock lock(&mu_);
      if (outcome_) return Delivery::kRefused;
      outcome_.emplace(std::move(outcome));
      update_ = std::move(update);
      seconds_ = seconds;
      end_hook = std::exchange(end_hook_, 0);
      if (returned_) ready = finished_locked();
    }
    if (end_hook != 0) gate_->forget(end_hook);
    if (gate_->ended()) return Delivery::kDropped;
    if (ready) post(*events_, std::move(*ready));
    return Delivery::kUsed;
  }

  bool run_ended() const override { return gate_->ended(); }
  const void* run_identity() const override { return gate_.get(); }

  void emit(Json data) override {
    if (run_events_) run_events_->add_custom(name_, {}, data);
  }

  void on_run_end(std::function<void()> cancel) override LOCKS_EXCLUDED(mu_) {
    {
      MutexLock lock(&mu_);
      if (outcome_ || end_hook_ != 0) return;
    }
    // Called on the thread that ends the run (a run-loop thread, where
    // nothing may block): the host's function goes to a node thread.
    const uint64_t hook = gate_->call_at_end(
        [cancel = std::move(cancel)]() mutable {
          std::vector<std::function<void()>> calls;
          calls.push_back(std::move(cancel));
          call_on_node_thread(std::move(calls));
        },
        sequence_);
    {
      MutexLock lock(&mu_);
      if (!outcome_) {
        end_hook_ = hook;
        return;
      }
    }
    gate_->forget(hook);  // completed meanwhile: nothing to cancel
  }

  // The job's half, once execute() has returned.
  void job_returned(Json arg, StateSnapshot snapshot) LOCKS_EXCLUDED(mu_) {
    std::optional<NodeFinished> ready;
    {
      MutexLock lock(&mu_);
      arg_ = std::move(arg);
      snapshot_ = std::move(snapshot);
      returned_ = true;
      if (outcome_) ready = finished_locked();
    }
    if (ready) post(*events_, std::move(*ready));
  }

 private:
  NodeFinished finished_locked() EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return NodeFinished{sequence_,          job_,     attempt_,  name_, std::move(arg_), std::move(*outcome_),
                        std::move(update_), seconds_, std::move(snapshot_), execution_};
  }

  // Constant after construction.
  const std::shared_ptr<EventQueue> events_;
  const std::shared_ptr<RunGate> gate_;
  const std::shared_ptr<RunEvents> run_events_;  // null: the run makes no events
  const std::string name_;
  const uint64_t sequence_;
  const uint64_t job_;
  const uint64_t attempt_;
  const uint64_t execution_;
  const std::optional<Clock::time_point> started_at_;  // set when node events are on

  // State below is protected by mu_.
  Mutex mu_;
  bool returned_ GUARDED_BY(mu_) = false;
  Json arg_ GUARDED_BY(mu_);
  StateSnapshot snapshot_ GUARDED_BY(mu_);
  std::optional<NodeOutcome> outcome_ GUARDED_BY(mu_);  // set by the first complete()
  PreparedUpdate update_ GUARDED_BY(mu_);
  double seconds_ GUARDED_BY(mu_) = 0;
  uint64_t end_hook_ GUARDED_BY(mu_) = 0;  // the gate's key of the host's cancel function (0: none)
};

// Tells the gate once the callback it let in has returned, whichever way
// execute() ends; while it runs, the thread is in the node's callback.
class JobStart final : public NodeStartGate {
 public:
  JobStart(const NodeJob& job) : job_(job) {}
  ~JobStart() {
    if (!opened_) return;
    scope_.reset();
    job_.gate->finished(outer_);
  }

  bool open() override {
    outer_ = RunGate::current_on_this_thread();
    opened_ = job_.gate->start(job_.held, job_.sequence);
    if (!opened_) return false;
    scope_.emplace(job_.run_events.get(), &job_.node);
    if (job_.run_events && job_.run_events->wants(EventKinds::kNodes)) {
      job_.run_events->add("node_started", job_.node,
                           Json{{"attempt", job_.attempt}, {"execution", execution_id(job_.execution)}});
      started_at_ = Clock::now();
    }
    if (job_.timed && !started_at_) started_at_ = Clock::now();
    return true;
  }

  std::shared_ptr<NodeCompletion> defer() override {
    if (!opened_ || deferred_) return nullptr;
    try {
      deferred_ = std::make_shared<DeferredNode>(job_, started_at_);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    return deferred_;
  }

  bool opened() const { return opened_; }
  // Seconds since the callback started (0 unless node events are on).
  double seconds() const {
    return started_at_ ? std::chrono::duration<double>(Clock::now() - *started_at_).count() : 0;
  }
  const std::shared_ptr<DeferredNode>& deferred() const { return deferred_; }

 private:
  const NodeJob& job_;
  const RunGate* outer_ = nullptr;  // the callback this thread was in before (null: none)
  bool opened_ = false;
  std::optional<RunEvents::CallbackScope> scope_;
  std::optional<Clock::time_point> started_at_;
  std::shared_ptr<DeferredNode> deferred_;
};

}  // namespace

FLOWLOOM_LETS_FORCED_UNWIND_PASS void run_node_job(NodeJob job) {
  if (job.gate->ended()) return;
  NodeOutcome outcome;
  PreparedUpdate update;
  double seconds = 0;
  std::shared_ptr<DeferredNode> deferred;
  {
    NodeContext context{job.run_id, job.node, job.job, job.attempt, job.execution, job.rerun};
    NodeContextScope in_context(&context);
    JobStart start(job);
    try {
      outcome = job.executor->execute(job.node, job.arg, job.snapshot, start);
      if (!start.deferred()) update = prepared_update_of(outcome);
    } catch (abi::__forced_unwind&) {
      throw;  // thread cancellation must keep unwinding
    } catch (...) {
      // A deferred node whose executor failed after deferring completes
      // with the failure, unless the host completed it first.
      outcome = failure_of(job.node, std::current_exception());
      if (start.deferred()) (void)start.deferred()->complete(std::move(outcome));
    }
    seconds = start.seconds();
    deferred = start.deferred();
  }
  if (deferred) {
    deferred->job_returned(std::move(job.arg), std::move(job.snapshot));
    return;
  }
  post(*job.events, NodeFinished{job.sequence, job.job, job.attempt, std::move(job.node), std::move(job.arg),
                                 std::move(outcome), std::move(update), seconds, std::move(job.snapshot),
                                 job.execution});
}

}  // namespace flowloom
