/*
 * Computes retry delays, maps reducer names to Reducer values, and builds the run's errors for its
 * deadline, step limit, cancellation and detachment, each with its own ErrorCode.
 */
#include "engine/graph/run_controls.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

#include "engine/json/json.h"

namespace flowloom {
namespace {

// A number in [0, 1) from a process-wide splitmix64 sequence: jitter only
// needs retries of different nodes and runs to spread out.
double unit_random() {
  static std::atomic<uint64_t> state{
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
  uint64_t z = state.fetch_add(0x9e3779b97f4a7c15ULL, std::memory_order_relaxed) + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  // Only the top 53 bits are kept, so the scaled result stays below 1.
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

}  // namespace

double retry_delay_seconds(const RetryPolicy& policy, uint64_t retry) {
  // Retry 0 is treated as the first retry. With the defaults (0.1, factor 2, max 10), retry 3
  // waits 0.4 s, and retry 9 would wait 25.6 s but is capped to 10.
  const double exponent = static_cast<double>(retry == 0 ? 0 : retry - 1);
  double delay = std::min(policy.initial * std::pow(policy.factor, exponent), policy.max);
  // A NaN from the formula, or a negative result from a negative initial, falls back to max.
  if (!std::isfinite(delay) || delay < 0) delay = policy.max;
  // Jitter scales by a factor in [0.5, 1), so a 0.4 s delay becomes 0.2 to 0.4 s; a zero delay
  // stays zero.
  if (policy.jitter && delay > 0) delay *= 0.5 + 0.5 * unit_random();
  return delay;
}

std::optional<Reducer> reducer_named(std::string_view name) {
  static constexpr std::pair<std::string_view, Reducer> kNames[] = {
      {"append", Reducer::kAppend}, {"extend", Reducer::kExtend}, {"merge", Reducer::kMerge},
      {"add", Reducer::kAdd},       {"max", Reducer::kMax},       {"min", Reducer::kMin}};
  for (const auto& [n, reducer] : kNames) {
    if (n == name) return reducer;
  }
  return std::nullopt;
}

Error deadline_passed(double seconds) {
  std::string text;
  write_json_double(text, seconds);
  return Error{"run deadline of " + text + " s passed", ErrorCode::kDeadline};
}

Error step_limit_reached(uint64_t max_steps) {
  return Error{"step limit of " + std::to_string(max_steps) + " node executions reached", ErrorCode::kStepLimit};
}

Error run_cancelled() { return Error{"run cancelled", ErrorCode::kCancelled}; }

Error run_detached() {
  return Error{"run detached: it goes on when an engine on its store resumes it", ErrorCode::kDetached};
}

}  // namespace flowloom
