// RunRequest: everything a host asks of one graph run. Plain values; the
// bindings only convert their arguments into one.
#ifndef FLOWLOOM_ENGINE_HOST_RUN_REQUEST_H_
#define FLOWLOOM_ENGINE_HOST_RUN_REQUEST_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/result.h"
#include "engine/graph/node_lock_table.h"
#include "engine/graph/node_executor.h"
#include "engine/graph/run_controls.h"
#include "engine/graph/run_events.h"
#include "engine/json/json.h"

namespace flowloom {

inline constexpr uint64_t kDefaultMaxBufferedEvents = 1'000'000;

struct RunRequest {
  std::string id;  // the run's id; a run handle makes one when it is empty
  std::string entry;
  std::string finish;
  Json state;          // the initial state; the run fails unless it is an object
  Json input;          // the entry node's argument
  // Started before the run; the engine's output streams are all closed
  // once a run that started them has ended.
  std::optional<std::string> stream_mode;
  NodeLockTable locks;
  RunControls controls;
  EventKinds events;  // which events a run handle's run makes
  // How many of them may wait unread; the run fails once they would be more.
  uint64_t max_buffered_events = kDefaultMaxBufferedEvents;
  std::shared_ptr<NodeExecutor> executor;  // never null once the run starts
  // A durable run's: at its start, the version of the graph it was started
  // with ("": none given); at a resume, the version of the graph that takes
  // it up ("": any), unless `any_version`; and the nodes that graph has
  // (none: not checked), each job it has left naming one of them.
  std::string version;
  bool any_version = false;
  std::vector<std::string> nodes;
  Json source;  // the request as decoded (null when made in code)
};

// Decodes a request object, {"id":..., "entry":..., "finish":..., "state":{...},
// "input":..., "stream_mode":..., "locks":{...}, "deadline":...,
// "max_steps":..., "max_concurrency":..., "retry":{...}, "reducers":{...},
// "events":[...], "max_buffered_events":n, "version":...},
// leaving the executor empty. `entry` and `finish` are required; an
// absent `state` is {}, an absent `input` null. Every failure reads
// "invalid run request: <what>".
Result<RunRequest> parse_run_request(std::string_view text);

// Decodes the request to resume a durable run, {"id":..., "events":[...],
// "max_buffered_events":n, "version":..., "any_version":bool,
// "nodes":[...]}: the id it names, the events this drive makes, and what
// the run must be to be taken up.
Result<RunRequest> parse_resume_request(std::string_view text);

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_HOST_RUN_REQUEST_H_
