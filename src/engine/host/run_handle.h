// RunHandle: a run the host started and holds. It runs on the run-loop pool
// while the host goes on; the host can wait for its outcome with a timeout,
// cancel it, and release it.
//
// Cancel: no callback of the run starts afterwards; callbacks already
// running finish and their results are dropped; waits of the run end and
// take nothing, and values already taken go back to the front of their
// channels. The run ends with run_cancelled() unless it had ended
// before. release() cancels and returns only once the run has ended and no
// callback of it runs (but the caller's own, when a callback releases its
// own run): from then on no callback of the run is ever called again, and
// the run's unread events are gone.
//
// Events: the run makes the kinds its request asks for (run_events.h), and
// always the final event, which carries the outcome.
//
// Ownership: shared by the host and the run's completion; the run itself
// holds references of its own to everything it uses.
// Thread safety: any thread. mu_ guards the outcome.
#ifndef FLOWLOOM_ENGINE_HOST_RUN_HANDLE_H_
#define FLOWLOOM_ENGINE_HOST_RUN_HANDLE_H_

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/base/mutex.h"
#include "engine/base/result.h"
#include "engine/graph/run_events.h"
#include "engine/host/engine.h"
#include "engine/host/host_calls.h"
#include "engine/host/run_request.h"
#include "engine/json/json.h"

namespace flowloom {

class BlockedNodeThread;
struct DurableRun;
class RunGate;
class RunStop;

// The message of a wait for a run's end made by one of the run's own
// callbacks, which would wait for itself.
inline constexpr char kWaitInOwnCallbackMessage[] =
    "a run's callback cannot wait for the end of its own run";
// The message of a detach asked for by one of the run's own callbacks: the
// run stays attached.
inline constexpr char kDetachInOwnCallbackMessage[] =
    "a run's callback cannot detach its own run (the callback's own step would be lost): detach it from outside "
    "its callbacks";
inline constexpr char kNotDurableMessage[] = "this run is not durable: only runs of an engine on a store detach";
// A durable run may move to another process; output streams live in one.
inline constexpr char kDurableStreamsMessage[] =
    "invalid run request: `stream_mode` is for runs in memory (a durable run may go on in another process)";

class RunHandle : public std::enable_shared_from_this<RunHandle> {
 public:
  // Starts the request's run. A request that failed to decode, or whose
  // stream mode cannot start, makes a handle whose run has already ended
  // with that error. A run that started its stream mode closes the
  // engine's output streams once it has ended.
  //
  // On an engine on a store, the run is durable: it is recorded in the
  // store under its id before it starts ("a run with id `<id>` exists
  // already" when the id is taken), and every step it takes is committed
  // there in one transaction. The callbacks a step sends work to start
  // while it commits, so callbacks run at least once: one that started
  // before its parent's step was committed, or that was running when its
  // process died, runs again when the run is resumed.
  static std::shared_ptr<RunHandle> start(const Engine& engine, Result<RunRequest> request);

  // Records the request's run in the engine's store without driving it:
  // a worker (worker.h) of any engine on the store claims it. Returns its
  // id (the request's, or one made for it).
  static Result<std::string> enqueue(const Engine& engine, Result<RunRequest> request);

  // Resumes the store's durable run named by the request's id from its last
  // commit, with the request's executor and events: fails unless the
  // engine is on a store and the run has not ended, and while another
  // engine's lease on it holds.
  static std::shared_ptr<RunHandle> resume(const Engine& engine, Result<RunRequest> request);
  // resume() of a run the engine claimed from the store just now (a
  // worker's claim_next_run): its lease is not claimed again.
  static std::shared_ptr<RunHandle> resume_claimed(const Engine& engine, Result<RunRequest> request);

  // The request's id, or one made for the run (32 hexadecimal digits).
  const std::string& id() const { return events_->run_id(); }

  // The run's final state ({"field": "<text>", ...}) or error; nullopt when
  // it is still going on once `timeout_seconds` have passed (a negative
  // timeout waits for the end). Interrupted: returns nullopt at once and
  // the run goes on. May be called any number of times.
  std::optional<Result<Json>> wait(double timeout_seconds, const InterruptCheck& interrupted = {})
      LOCKS_EXCLUDED(mu_);

  // The run's next unread event, or its end (an empty event) once the
  // final event has been read; nullopt when neither comes within
  // `timeout_seconds` (negative: no limit) or on interruption. A callback
  // of the run cannot wait without a limit: kWaitInOwnCallbackMessage.
  Result<std::optional<RunEvents::Next>> next_event(double timeout_seconds, const InterruptCheck& interrupted = {});

  // Calls `fn` once, on a node thread, as soon as an event is unread or the
  // events have ended.
  void on_event(std::function<void()> fn) { events_->on_ready(std::move(fn)); }

  // True once the run has ended (its outcome is known).
  bool done() LOCKS_EXCLUDED(mu_);

  // True once the run has ended and none of its callbacks runs: none is
  // ever called again, so whatever only they use may go.
  bool settled() LOCKS_EXCLUDED(mu_);

  // Calls `fn` once the run has ended (at once if it has), on a node thread:
  // a thread where host code may run and block. Each function is called
  // exactly once.
  void on_end(std::function<void()> fn) LOCKS_EXCLUDED(mu_);

  void cancel();

  // Stops driving a durable run in this process and leaves it in its store
  // as last committed, for any engine to resume; the run here ends with
  // run_detached(). Blocks until it has ended. Fails, leaving the run
  // as it was, when the run had ended otherwise first, with
  // kNotDurableMessage for a run in memory, and with
  // kDetachInOwnCallbackMessage on a thread in one of the run's callbacks.
  Status detach();

  // What detach() asks of the run, without waiting for its end: for a
  // caller that may be inside the run's callbacks (it must not wait for
  // them). Fails only with kNotDurableMessage.
  Status request_detach();

  // True on a thread that is inside one of this run's callbacks.
  bool in_own_callback() const;
  // The identity its deferred nodes report (NodeCompletion::run_identity).
  const void* identity() const { return gate_.get(); }

  // Cancels the run and blocks until it has ended and no callback of it
  // runs but the caller's own. On a scheduler thread (a completion-style
  // callback, which must not wait) it cancels and returns at once: no
  // callback of the run starts from then on, but callbacks already running
  // on other threads may still finish.
  void release();

  RunHandle(const RunHandle&) = delete;
  RunHandle& operator=(const RunHandle&) = delete;
  ~RunHandle();

 private:
  struct Key {};

 public:
  RunHandle(Key, std::string id, EventKinds kinds);

 private:
  void finish(Result<Json> outcome) LOCKS_EXCLUDED(mu_);
  // Ends the run at once with `message`, before it started.
  std::shared_ptr<RunHandle> refuse(Error error);
  static std::shared_ptr<RunHandle> resume(const Engine& engine, Result<RunRequest> request, bool claimed);
  void launch(const Engine& engine, RunRequest request, std::shared_ptr<DurableRun> durable);
  // Whether a wait without limit is refused here: on a thread in one of the
  // run's callbacks, or when no node thread would be left.
  Status may_block(double timeout_seconds, const BlockedNodeThread& blocked) const;

  std::shared_ptr<RunStop> stop_;
  std::shared_ptr<RunGate> gate_;
  std::shared_ptr<RunEvents> events_;  // never null
  std::shared_ptr<DurableRun> durable_;  // set before the run starts; null for a run in memory
  Mutex mu_;
  CondVar ended_;  // signalled once outcome_ is set
  std::optional<Result<Json>> outcome_ GUARDED_BY(mu_);
  std::vector<std::function<void()>> on_end_ GUARDED_BY(mu_);  // until the outcome is known
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_HOST_RUN_HANDLE_H_
