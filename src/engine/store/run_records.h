// What a store keeps of a durable run: plain values, the same for every
// store. Texts are JSON texts, kept as they are; times are milliseconds
// since the Unix epoch, so that they keep their meaning across processes
// and machines.
#ifndef FLOWLOOM_ENGINE_STORE_RUN_RECORDS_H_
#define FLOWLOOM_ENGINE_STORE_RUN_RECORDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace flowloom {

// One node a run still has to run, or one that waits.
struct StoredJob {
  enum class State { kPending, kSuspended, kRetry };
  uint64_t id = 0;  // unique within its run
  std::string node;
  std::string arg;  // JSON text
  uint64_t attempt = 1;
  // kPending: runs again when the run is driven (whether it was queued,
  // deferred or running at the last commit). kSuspended: waits for `wait`.
  // kRetry: runs again at `due_ms`.
  State state = State::kPending;
  std::string wait;                     // kSuspended: the wait request (JSON text)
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
  std::string id;
  std::string request;  // the run's request (JSON text): entry, finish, options
  std::string owner;    // the engine that drives it ("": none yet)
  int64_t lease_ms = 0;  // how long its lease holds from now (with an owner)
  std::vector<StoredFieldUpdate> fields;  // the initial state
  StoredJob entry;
};

// How a run ended: its final state (JSON text), or its error (JSON string);
// and its jobs whose callbacks never had the values their waits took, which
// go back to their channels.
struct RunEnd {
  bool ok = false;
  std::string outcome;
  std::vector<uint64_t> undelivered;
};

// One committed step of a run: everything a node's outcome changed, and the
// run's end when the step ends it (its jobs then all go).
struct RunStep {
  std::string id;
  std::string owner;               // whose lease must hold when it commits
  std::vector<uint64_t> done;     // jobs that are gone
  std::vector<StoredJob> jobs;    // jobs added or replaced (by id)
  std::vector<StoredFieldUpdate> fields;
  uint64_t steps = 0;             // callback calls so far
  std::optional<RunEnd> end;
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
  std::string status;  // "running", "waiting", "finished" or "failed"
  uint64_t steps = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // by name
  std::vector<StoredJob> jobs;                              // by id
  std::string outcome;  // an ended run's final state or error (JSON text)
  // The engine that drives it ("pid <pid> on <host>", or its owner name
  // when it never registered; "" for none), and how long its lease holds
  // from now (meaningful with one).
  std::string holder;
  int64_t lease_left_ms = 0;
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_STORE_RUN_RECORDS_H_
