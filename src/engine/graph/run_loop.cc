#include "engine/graph/run_loop.h"

#include <atomic>
#include <exception>
#include <unordered_map>
#include <variant>

#include "engine/base/forced_unwind.h"
#include "engine/base/internal_failure.h"
#include "engine/base/spin_wait.h"
#include "engine/runtime/async_queue.h"
#include "engine/runtime/diagnostics.h"
#include "engine/runtime/node_pool.h"
#include "engine/runtime/run_loop_pool.h"
#include "engine/waits/notifier.h"
#include "engine/waits/wait_evaluation.h"

namespace flowloom {
namespace {

struct NodeFinished {
  uint64_t sequence;
  std::string node;
  Json arg;
  NodeOutcome outcome;
  PreparedUpdate update;  // a completed outcome's update, moved out of it
  // The job's state snapshot, handed back so that the run loop drops it: the
  // state's copy-on-write then sees every reader's reference go away on its
  // own thread, after the event queue ordered the reads before it.
  StateSnapshot snapshot;
};
struct WaitResumed {
  std::string node;
  Json arg;
  WaitEvent event;
};
struct WaitFailed {
  std::string message;
};
struct RunStopped {};
using SchedulerEvent = std::variant<NodeFinished, WaitResumed, WaitFailed, RunStopped>;
using EventQueue = AsyncQueue<SchedulerEvent>;

// What a run shares with its node jobs: whether it has ended, and the
// channel values its resumed nodes carry until their jobs start.
// Thread safety: any thread; mu_ guards the held values and every write of
// ended_. A job starts (start() returns true) only before end(); after end()
// no job of the run starts, and the values held for jobs that never started
// go back to their channels.
class RunGate {
 public:
  // Holds `taken` for the job that will carry the returned key; 0 when there
  // is nothing to hold.
  uint64_t hold(TakenValues taken) {
    if (taken.empty()) return 0;
    MutexLock lock(&mu_);
    const uint64_t key = next_key_++;
    held_.emplace(key, std::move(taken));
    return key;
  }

  // True once the run has ended (a hint, read without mu_: end() may follow
  // at once, and only start() decides).
  bool ended() const { return ended_.load(std::memory_order_relaxed); }

  // Whether the job may start; if so, the values held under `key` (if any)
  // are delivered to it.
  bool start(uint64_t key) {
    MutexLock lock(&mu_);
    if (ended_.load(std::memory_order_relaxed)) return false;
    if (key == 0) return true;
    auto it = held_.find(key);
    if (it != held_.end()) {
      it->second.delivered();
      held_.erase(it);
    }
    return true;
  }

  // No job starts after this. Gives the values still held back.
  void end() {
    std::unordered_map<uint64_t, TakenValues> held;
    {
      MutexLock lock(&mu_);
      ended_.store(true, std::memory_order_relaxed);
      held.swap(held_);
    }
    // `held` goes out of scope here, without mu_, and gives the values back;
    // each channel puts them in publication order, whatever order they come.
  }

 private:
  Mutex mu_;
  std::atomic<bool> ended_{false};  // written under mu_
  uint64_t next_key_ GUARDED_BY(mu_) = 1;
  std::unordered_map<uint64_t, TakenValues> held_ GUARDED_BY(mu_);
};

constexpr char kNodeOutcomeLost[] = "a node's outcome could not be posted to its run: ";

// Runs the node and prepares a completed node's update for merging (here,
// off the run loop). Any exception becomes the node's failure; a failure
// that cannot even be described (memory exhausted again) ends the process,
// since the run could not hear of its node otherwise.
FLOWLOOM_LETS_FORCED_UNWIND_PASS NodeOutcome execute_node(NodeExecutor& executor, const std::string& node,
                                                          const Json& arg, const StateSnapshot& snapshot,
                                                          NodeStartGate& start, PreparedUpdate& update) {
  try {
    NodeOutcome outcome = executor.execute(node, arg, snapshot, start);
    if (auto* completed = std::get_if<NodeCompleted>(&outcome)) update = prepare_update(std::move(completed->update));
    return outcome;
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must keep unwinding
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    try {
      return NodeFailed{"internal failure executing node `" + node + "`: " + describe_exception(failure)};
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      fatal_internal_failure("a node's failure could not be described to its run");
    }
  }
}

// Body of a node job on a node pool thread: unless its run has ended,
// execute, then post exactly one NodeFinished with the snapshot (dropped
// silently once the run has ended). The executor asks the gate right before
// it calls the host, so no callback starts once the run has ended. The run
// counts on that event: when it cannot be posted, the process ends.
FLOWLOOM_LETS_FORCED_UNWIND_PASS void run_node_job(NodeExecutor& executor, EventQueue& events, RunGate& gate,
                                                   uint64_t held, uint64_t sequence, std::string node, Json arg,
                                                   StateSnapshot snapshot) {
  if (gate.ended()) return;
  struct JobStart final : NodeStartGate {
    JobStart(RunGate& g, uint64_t h) : gate(g), held(h) {}
    bool open() override { return gate.start(held); }
    RunGate& gate;
    uint64_t held;
  } start(gate, held);
  PreparedUpdate update;
  NodeOutcome outcome = execute_node(executor, node, arg, snapshot, start, update);
  try {
    events.push(NodeFinished{sequence, std::move(node), std::move(arg), std::move(outcome), std::move(update),
                             std::move(snapshot)});
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    fatal_internal_failure(kNodeOutcomeLost, e.what());
  } catch (...) {
    fatal_internal_failure(kNodeOutcomeLost, "unknown exception");
  }
}

// Reports a suspended node's wait outcome to its run.
struct WaitReport {
  std::shared_ptr<EventQueue> events;
  std::string node;
  Json arg;

  void operator()(Result<WaitEvent> outcome) {
    if (outcome) {
      events->push(WaitResumed{std::move(node), std::move(arg), std::move(outcome).value()});
    } else {
      events->push(WaitFailed{std::move(outcome).error()});
    }
  }
};

Json resume_argument(Json arg, const WaitEvent& event) {
  Json resume = Json::object();
  resume["__fl_resume_arg__"] = std::move(arg);
  resume["__fl_resume_event__"] = wait_event_value(event);
  return resume;
}

// The scheduling data of one run. Touched only by the run's coroutine, one
// event at a time, so nothing here needs a lock.
class RunLoop {
 public:
  explicit RunLoop(RunInputs inputs, GraphState state)
      : in_(std::move(inputs)), state_(std::move(state)), locks_(in_.lock_table) {}

  asio::awaitable<Result<Json>> run() {
    if (in_.stop) in_.stop->attach([events = events_] { events->push(RunStopped{}); });
    Result<Json> result = co_await main_loop();
    if (in_.stop) in_.stop->attach(nullptr);
    // No node job starts any more; later events are dropped, and the values
    // of resumes that never reached a node go back to their channels; waits
    // still in progress stop taking values.
    gate_->end();
    events_->close();
    while (events_->try_pop()) {
    }
    abandon_->abandon();
    co_return result;
  }

 private:
  asio::awaitable<Result<Json>> main_loop() {
    if (Status s = dispatch(in_.entry_point, in_.initial_input); !s) co_return Error{std::move(s).error()};
    for (;;) {
      if (in_flight_ == 0 && pending_waits_ == 0) co_return state_.to_result();
      std::optional<SchedulerEvent> event = next_event_without_suspending();
      // The queue is closed only after this loop, and a run is stopped by an
      // event, never by cancelling this pop, so an event always comes: the
      // error "scheduler event channel closed" cannot happen.
      if (!event) event = co_await events_->pop();
      if (!event) fatal_internal_failure("run event queue ended while the run went on");
      bool finished = false;
      Status handled = handle(std::move(*event), finished);
      if (!handled) co_return Error{std::move(handled).error()};
      if (finished) co_return state_.to_result();
      if (Status s = retry_deferred(); !s) co_return Error{std::move(s).error()};
    }
  }

  // The next event if one is queued, or arrives while this thread spins
  // briefly for it. Spins only while node jobs are in flight: their events
  // usually follow within microseconds, and taking one here saves the
  // suspension and the wake-up of a run-loop thread.
  std::optional<SchedulerEvent> next_event_without_suspending() {
    if (in_flight_ > 0) spin_until([this] { return events_->has_values(); });
    return events_->try_pop();
  }

  Status handle(SchedulerEvent event, bool& finished) {
    if (auto* done = std::get_if<NodeFinished>(&event)) return on_node_finished(*done, finished);
    if (auto* resumed = std::get_if<WaitResumed>(&event)) {
      if (pending_waits_ > 0) --pending_waits_;
      Json arg = resume_argument(std::move(resumed->arg), resumed->event);
      uint64_t held = 0;
      if (auto* channel_event = std::get_if<ChannelEvent>(&resumed->event)) {
        held = gate_->hold(std::move(channel_event->taken));
      }
      return dispatch(std::move(resumed->node), std::move(arg), held);
    }
    if (std::holds_alternative<RunStopped>(event)) return Error{"run interrupted"};
    return Error{std::move(std::get<WaitFailed>(event).message)};
  }

  Status on_node_finished(NodeFinished& done, bool& finished) {
    done.snapshot = {};  // before any merge, see NodeFinished
    if (in_flight_ > 0) --in_flight_;
    if (auto* failed = std::get_if<NodeFailed>(&done.outcome)) return Error{std::move(failed->message)};
    locks_.release(done.sequence);
    if (auto* suspended = std::get_if<NodeSuspended>(&done.outcome)) {
      ++pending_waits_;
      start_wait(wait_steps_for(in_.engine.wait_parts(), std::move(suspended->request), abandon_),
                 WaitReport{events_, std::move(done.node), std::move(done.arg)});
      return Status::success();
    }
    auto& completed = std::get<NodeCompleted>(done.outcome);
    if (uint64_t changed = state_.apply_updates(std::move(done.update)); changed != 0) {
      in_.engine.add_updated_fields(changed);
    }
    if (done.node == in_.finish_point) {
      finished = true;
      return Status::success();
    }
    for (NodeSend& send : completed.sends) {
      if (Status s = dispatch(std::move(send.node), std::move(send.arg)); !s) return s;
    }
    return Status::success();
  }

  // Passes the node through the lock gate; an admitted node becomes a job.
  // `held` is the gate's key for the values the node carries (0: none).
  Status dispatch(std::string node, Json arg, uint64_t held = 0) {
    std::optional<std::vector<std::string>> fields = locks_.gate(node, arg, held);
    if (!fields) return Status::success();  // deferred
    return start_job(std::move(node), std::move(arg), std::move(*fields), held);
  }

  // Hands an admitted node, holding `fields`, to the node pool.
  Status start_job(std::string node, Json arg, std::vector<std::string> fields, uint64_t held) {
    const uint64_t sequence = next_sequence_;
    if (next_sequence_ != UINT64_MAX) ++next_sequence_;
    locks_.record(sequence, std::move(fields));
    ++in_flight_;
    return node_pool_execute(make_pool_job(
        [executor = in_.executor, events = events_, gate = gate_, held, sequence, node = std::move(node),
         arg = std::move(arg), snapshot = state_.snapshot()]() mutable {
          run_node_job(*executor, *events, *gate, held, sequence, std::move(node), std::move(arg),
                       std::move(snapshot));
        }));
  }

  // Admits the deferred nodes whose fields are free now, in queue order.
  // With the log on, every deferred node is passed through the gate again,
  // in passes while passes make progress, so that each one still blocked
  // writes its conflict line; both ways admit the same nodes in the same
  // order.
  Status retry_deferred() {
    if (!debug_enabled()) {
      for (FieldLocks::Admitted& admitted : locks_.admit_after_release()) {
        if (Status s = start_job(std::move(admitted.node), std::move(admitted.arg), std::move(admitted.fields),
                                 admitted.tag);
            !s) {
          return s;
        }
      }
      return Status::success();
    }
    std::size_t n = locks_.deferred_size();
    while (n > 0) {
      bool progress = false;
      for (std::size_t i = 0; i < n; ++i) {
        if (!locks_.has_deferred()) continue;
        FieldLocks::Deferred item = locks_.pop_deferred();
        const uint64_t before = in_flight_;
        if (Status s = dispatch(std::move(item.node), std::move(item.arg), item.tag); !s) return s;
        if (in_flight_ > before) progress = true;
      }
      if (!progress || !locks_.has_deferred()) break;
      n = locks_.deferred_size();
    }
    return Status::success();
  }

  RunInputs in_;
  GraphState state_;
  FieldLocks locks_;
  std::shared_ptr<EventQueue> events_ = std::make_shared<EventQueue>();
  std::shared_ptr<WaitAbandon> abandon_ = std::make_shared<WaitAbandon>();
  std::shared_ptr<RunGate> gate_ = std::make_shared<RunGate>();
  uint64_t in_flight_ = 0;
  uint64_t pending_waits_ = 0;
  uint64_t next_sequence_ = 1;
};

}  // namespace

void RunStop::request() {
  std::function<void()> wake;
  {
    MutexLock lock(&mu_);
    if (requested_) return;
    requested_ = true;
    wake = std::move(wake_);
  }
  if (wake) wake();
}

void RunStop::attach(std::function<void()> wake) {
  {
    MutexLock lock(&mu_);
    if (!requested_) {
      wake_ = std::move(wake);
      return;
    }
  }
  if (wake) wake();
}

asio::awaitable<Result<Json>> run_graph(RunInputs inputs) {
  inputs.engine.reset_updated_field_count();
  auto state = GraphState::encode_initial(inputs.initial_state);
  if (!state) co_return std::move(state).take_error();
  if (!inputs.lock_table) inputs.lock_table = std::make_shared<const NodeLockTable>();
  RunLoop loop(std::move(inputs), std::move(state).value());
  co_return co_await loop.run();
}

}  // namespace flowloom
