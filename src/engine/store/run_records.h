// What a store keeps of a durable run: plain values, the same for every
// store. Texts are JSON texts, kept as they are; times are milliseconds
// since the Unix epoch, so that they keep their meaning across processes
// and machines.
#ifndef FLOWLOOM_ENGINE_STORE_RUN_RECORDS_H_
#define FLOWLOOM_ENGINE_STORE_RUN_RECORDS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace flowloom {

// Milliseconds since the Unix epoch: the store's times.
inline int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One node a run still has to run, or one that waits.
struct StoredJob {
  enum class State { kPending, kSuspended, kRetry, kJoining };
  uint64_t id = 0;  // unique within its run
  std::string node;
  std::string arg;  // JSON text
  uint64_t attempt = 1;
  // kPending: runs again when the run is driven (whether it was queued,
  // deferred or running at the last commit). kSuspended: waits for `wait`.
  // kRetry: runs again at `due_ms`. kJoining: a send that arrived at a
  // join, gone when the join fires.
  State state = State::kPending;
  // kSuspended: the wait request (JSON text); kJoining: the join,
  // {"join": key, "count": n}.
  std::string wait;
  std::vector<std::string> waiting_on;  // kSuspended: the channels of its wait
  int64_t due_ms = 0;                   // kSuspended with a timer, kRetry: when
  // kSuspended: what its all-of wait has taken, held until its timer is due
  // (the event's JSON text), or empty.
  std::string taken;
  // The channel values its wait took, until its callback has them:
  // [[channel, seq, value text], ...] (JSON text), or empty. A run that ends
  // before then gives them back to their channels.
  std::string took;
  bool operator==(const StoredJob&) const = default;
};

// A field's new text, or nullopt when the field is removed.
using StoredFieldUpdate = std::pair<std::string, std::optional<std::string>>;

struct RunStart {
  std::string id = {};
  std::string request = {};  // the run's request (JSON text): entry, finish, options
  std::string owner = {};    // the engine that drives it ("": none yet)
  int64_t lease_ms = 0;  // how long its lease holds from now (with an owner)
  std::vector<StoredFieldUpdate> fields = {};  // the initial state
  StoredJob entry = {};
  std::string version = {};  // of the graph that drives it ("": none given)
};

// How a run ended: "finished" with its final state (JSON text), or
// "failed" or "cancelled" with its error (JSON string) and what is known
// of the failure (JSON object: node, code, message, traceback); and its
// jobs whose callbacks never had the values their waits took, which go
// back to their channels. A finished run keeps only its final state; a
// failed or cancelled one keeps its last committed state and its jobs, to
// be retried.
struct RunEnd {
  std::string status = "failed";
  std::string outcome = {};
  std::string failure = {};
  std::vector<uint64_t> undelivered = {};
};

// What one node execution did, or what was done to its run, as its history
// keeps it. Times are the engine's wall clock.
struct HistoryEntry {
  uint64_t seq = 0;  // increases within its run, from 1
  std::string node = {};
  uint64_t job = 0;  // the execution: a job's id within its run (0: the run itself)
  uint64_t attempt = 1;
  int64_t started_ms = 0;
  int64_t ended_ms = 0;
  // "completed", "suspended", "resumed", "failed", "retried" or "cancelled".
  std::string outcome = {};
  std::vector<std::string> fields = {};  // the fields it changed
  std::string error_code = {};
  std::string error = {};
  std::string engine = {};  // the engine that ran it ("pid <pid> on <host>")
  bool operator==(const HistoryEntry&) const = default;
};

// One committed step of a run: everything a node's outcome changed, and the
// run's end when the step ends it (its jobs then all go).
struct RunStep {
  std::string id = {};
  std::string owner = {};               // whose lease must hold when it commits
  std::vector<uint64_t> done = {};     // jobs that are gone
  std::vector<StoredJob> jobs = {};    // jobs added or replaced (by id)
  std::vector<StoredFieldUpdate> fields = {};
  uint64_t steps = 0;             // callback calls so far
  std::optional<RunEnd> end = {};
  std::vector<HistoryEntry> history = {};
};

struct UnfinishedRun {
  std::string id;
  std::string status;  // "running", or "waiting" when every job waits
  std::vector<std::string> waiting_on;  // channels its waiting jobs wait on, sorted, distinct
  bool operator==(const UnfinishedRun&) const = default;
};

struct StoredRun {
  std::string id;
  std::string request;
  std::string version;
  // "running", "waiting", "finished", "failed" or "cancelled"
  std::string status;
  uint64_t steps = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // by name
  std::vector<StoredJob> jobs;                              // by id
  std::string outcome;  // an ended run's final state or error (JSON text)
  // The engine that drives it ("pid <pid> on <host>", or its owner name
  // when it never registered; "" for none), and how long its lease holds
  // from now (meaningful with one).
  std::string holder;
  int64_t lease_left_ms = 0;
  int64_t lease_until_ms = 0;
  int64_t created_ms = 0;
  int64_t updated_ms = 0;  // of its last history entry (created without one)
  int64_t ended_ms = 0;    // 0 while it goes on
  std::string failure;     // a failed or cancelled run's (RunEnd::failure), or ""
  bool cancel_asked = false;  // cancel_run() asked its owner to stop it
  uint64_t history_seq = 0;   // the seq of its last history entry
};

// A channel of a store, as operators see it.
struct ChannelSummary {
  std::string name;
  uint64_t queued = 0;        // values it holds
  uint64_t waiting_runs = 0;  // runs going on with a node waiting on it
  bool operator==(const ChannelSummary&) const = default;
};

// What a cancel by id did: the run was cancelled in the store at once (no
// engine drove it), or the engine that drives it was asked to stop it.
enum class CancelOutcome { kCancelledNow, kOwnerAsked };

// Which runs list_runs() pages through: newest first by creation (then by
// id), from the run after `after` on when given.
struct RunQuery {
  std::vector<std::string> statuses = {};  // any of these (none: all)
  std::optional<int64_t> since_ms = {};    // created at or after
  std::optional<int64_t> until_ms = {};    // created before
  std::optional<std::string> version = {};
  std::size_t limit = 100;
  std::optional<std::string> after = {};  // an id the previous page ended with
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_STORE_RUN_RECORDS_H_
