// RunControls: the bounds and policies a host may set on one run. Plain
// values; a default-constructed RunControls leaves the run unbounded, with
// no retries and every update replacing its field.
#ifndef FLOWLOOM_ENGINE_GRAPH_RUN_CONTROLS_H_
#define FLOWLOOM_ENGINE_GRAPH_RUN_CONTROLS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/base/result.h"

namespace flowloom {

// How a failed callback is called again. `attempts` counts every call, the
// first included, so 1 means no retry. The n-th retry waits
// min(initial * factor^(n-1), max) seconds; with `jitter`, a delay drawn
// uniformly from the upper half of that.
struct RetryPolicy {
  uint64_t attempts = 3;
  double initial = 0.1;
  double factor = 2;
  double max = 10;
  bool jitter = true;
  // How long one call may take: the node then fails with "node `<n>` timed
  // out after <s> s" (and is retried while attempts are left). None: no bound.
  std::optional<double> timeout;
};

// The delay before retry number `retry` (1 for the first) under `policy`.
double retry_delay_seconds(const RetryPolicy& policy, uint64_t retry);

// How a field's update combines with its current value.
enum class Reducer {
  kAppend,  // the update becomes one more element of an array
  kExtend,  // arrays are concatenated
  kMerge,   // objects are merged member by member, shallowly
  kAdd,     // numbers are added
  kMax,     // the larger number stays
  kMin,     // the smaller number stays
};

// The reducer named `name` ("append", "extend", ...), or nullopt.
std::optional<Reducer> reducer_named(std::string_view name);

struct RunControls {
  std::optional<double> deadline_seconds;  // from the run's start
  std::optional<uint64_t> max_steps;       // callback calls, resumes and retries included
  std::optional<uint64_t> max_concurrency; // callbacks of the run at once
  // Node name, or "*" for every other node → its retry policy.
  std::unordered_map<std::string, RetryPolicy> retry;
  // Field name → its reducer.
  std::unordered_map<std::string, Reducer> reducers;
};

// The run's error when its deadline passes, its step limit is reached, or
// its host cancels it.
Error deadline_passed(double seconds);
Error step_limit_reached(uint64_t max_steps);
Error run_cancelled();
// The outcome of a durable run its host detached: it stays in its store.
Error run_detached();

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_GRAPH_RUN_CONTROLS_H_
