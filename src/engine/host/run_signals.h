// RunSignals: the signals of the runs an engine keeps in memory. It knows
// which of its runs go on (a signal to another is refused: "run_ended" for
// one that ended lately, "not_found" otherwise) and the keys each run's
// signals came with (a signal whose key came before is dropped, also once
// its run has ended lately). The values wait in the run's own signal
// channels (signal_channels.h) of the engine's channel registry, which go
// when the run ends.
//
// Thread safety: any thread. Lock order: mu_, then the channel registry's.
#ifndef FLOWLOOM_ENGINE_HOST_RUN_SIGNALS_H_
#define FLOWLOOM_ENGINE_HOST_RUN_SIGNALS_H_

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "engine/base/mutex.h"
#include "engine/base/result.h"
#include "engine/json/json.h"

namespace flowloom {

class ChannelRegistry;

class RunSignals {
 public:
  // The run `id` goes on (runs with one id count apart).
  void opened(const std::string& id) LOCKS_EXCLUDED(mu_);
  // The run `id` ended: once none with that id goes on, its signals and
  // their channels go.
  void closed(const std::string& id, ChannelRegistry& channels) LOCKS_EXCLUDED(mu_);
  // Keeps `value` as the run's signal `name`, waking its waits: true; false
  // when a signal with `key` came to the run before (this one is dropped).
  Result<bool> deliver(const std::string& run, const std::string& name, Json value,
                       const std::optional<std::string>& key, ChannelRegistry& channels) LOCKS_EXCLUDED(mu_);

 private:
  struct Run {
    std::size_t drives = 0;
    std::unordered_set<std::string> keys;
    std::unordered_set<std::string> channels;
  };
  // How many ended runs' ids are remembered, to tell "ended" from "unknown".
  static constexpr std::size_t kEndedKept = 4096;

  Mutex mu_;
  std::unordered_map<std::string, Run> runs_ GUARDED_BY(mu_);
  std::deque<std::string> ended_ GUARDED_BY(mu_);  // oldest first
  // The keys of the runs of ended_, by id.
  std::unordered_map<std::string, std::unordered_set<std::string>> ended_keys_ GUARDED_BY(mu_);
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_HOST_RUN_SIGNALS_H_
