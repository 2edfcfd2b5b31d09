// RunJournal: what a run keeps of itself beyond its own memory, beside the
// scheduler. The run loop tells its journal what each event changed (jobs
// added, completed, retried, suspended) and takes back the jobs the journal
// hands it: those it finds when the run begins (sends waiting at joins
// among them), and suspended ones whose waits it ended. A run kept in
// memory has a journal that keeps nothing (this base class); a durable
// run's journal lives beside its store.
//
// Thread safety: called by the run loop only, from the run's coroutine, one
// call at a time. A journal that works elsewhere (on a store's threads)
// posts what it learns to the run's event queue as JournalNews, which the
// loop applies on its coroutine (scheduler_events.h).
#ifndef FLOWLOOM_ENGINE_GRAPH_RUN_JOURNAL_H_
#define FLOWLOOM_ENGINE_GRAPH_RUN_JOURNAL_H_

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/result.h"
#include "engine/graph/graph_state.h"
#include "engine/graph/run_gate.h"
#include "engine/graph/scheduler_events.h"
#include "engine/json/json.h"
#include "engine/waits/wait_records.h"

namespace flowloom {

// Where a run begins, as its journal holds it.
struct JournalStart {
  // True for a run that begins at its entry node with its initial state
  // (the rest is then unused).
  bool from_entry = true;
  std::vector<std::pair<std::string, std::string>> fields;  // the state, as texts
  std::vector<JournaledJob> jobs;
  uint64_t steps = 0;  // node executions so far
  uint64_t next_job_id = 1;
  bool replayed = false;  // its pending jobs may have run before
  // What is left of a deadline that counts from an earlier start.
  std::optional<double> deadline_left_seconds;
};

// The argument a resumed node's callback is given: its own, and what ended
// its wait.
inline Json resume_argument(Json arg, Json event) {
  Json resume = Json::object();
  resume["__fl_resume_arg__"] = std::move(arg);
  resume["__fl_resume_event__"] = std::move(event);
  return resume;
}

// How one node execution ended, for a journal that keeps a run's history.
struct NodeEnding {
  enum Outcome { kCompleted, kSuspended, kRetried, kFailed };
  uint64_t job;
  const std::string& node;
  uint64_t attempt;
  double seconds;  // how long its callback ran
  Outcome outcome;
  std::vector<std::string> fields = {};  // kCompleted: the fields it changed
  std::string error = {};                // kRetried, kFailed
  std::string traceback = {};            // kRetried, kFailed: the host's, when told
};

class RunJournal {
 public:
  virtual ~RunJournal() = default;

  // Where the run begins. `events` is the run's queue, open until end()
  // returns; `gate` its gate.
  virtual Result<JournalStart> begin(std::shared_ptr<EventQueue> /*events*/, std::shared_ptr<RunGate> /*gate*/) {
    return JournalStart{};
  }

  // Changes of one handled event; flush() hands them on.
  virtual void job_added(uint64_t /*id*/, const std::string& /*node*/, const Json& /*arg*/, uint64_t /*attempt*/) {}
  virtual void job_completed(uint64_t /*id*/, const PreparedUpdate& /*update*/) {}
  virtual void job_retrying(uint64_t /*id*/, const std::string& /*node*/, const Json& /*arg*/, uint64_t /*attempt*/,
                            double /*delay_seconds*/) {}
  // A send that arrived at a join, kept as job `id` until the join fires;
  // then the job is completed (job_completed with no update) and the
  // joined node is added.
  virtual void job_joining(uint64_t /*id*/, const std::string& /*node*/, const Json& /*arg*/,
                           const SendJoin& /*join*/) {}
  // Whether suspended jobs wait in the journal (job_suspended) rather than
  // in the run's memory.
  virtual bool keeps_waits() const { return false; }
  virtual Status job_suspended(uint64_t /*id*/, const std::string& /*node*/, const Json& /*arg*/,
                               uint64_t /*attempt*/, const WaitRequest& /*request*/) {
    return Status::success();
  }
  // Whether the journal keeps what each node execution did (node_ended),
  // for which the run measures how long each callback runs.
  virtual bool keeps_history() const { return false; }
  virtual void node_ended(const NodeEnding& /*ending*/) {}
  // Called after each handled event, with the run's node executions so far.
  virtual void flush(uint64_t /*steps*/) {}

  // Ends the run in the journal, `outcome` being how it ended, and returns
  // the outcome the run leaves with. Called once no node job starts any
  // more; the run's event queue is still open.
  virtual asio::awaitable<Result<Json>> end(Result<Json> outcome, uint64_t /*steps*/) { co_return outcome; }
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_GRAPH_RUN_JOURNAL_H_
