/*
 * Tracks each live run's drive count, signal keys and signal channels under one mutex; the last
 * close of a run drops its channels and moves its keys to a bounded list of ended runs, so that
 * late signals can be told apart.
 */
#include "engine/host/run_signals.h"

#include <utility>
#include <vector>

#include "engine/waits/channel_registry.h"
#include "engine/waits/signal_channels.h"

namespace flowloom {

void RunSignals::opened(const std::string& id) {
  MutexLock lock(&mu_);
  ++runs_[id].drives;
}

void RunSignals::closed(const std::string& id, ChannelRegistry& channels) {
  MutexLock lock(&mu_);
  auto it = runs_.find(id);
  // Only the last drive of an id to close removes its channels and keys; an unknown id is ignored.
  if (it == runs_.end() || --it->second.drives > 0) return;
  channels.remove(std::vector<std::string>(it->second.channels.begin(), it->second.channels.end()));
  // An id that ended before, ran again and ends again gets its keys replaced without a second
  // queue entry.
  auto [ended, added] = ended_keys_.insert_or_assign(id, std::move(it->second.keys));
  runs_.erase(it);
  if (added) ended_.push_back(id);
  if (ended_.size() > kEndedKept) {
    ended_keys_.erase(ended_.front());
    ended_.pop_front();
  }
}

Result<bool> RunSignals::deliver(const std::string& run, const std::string& name, Json value,
                                 const std::optional<std::string>& key, ChannelRegistry& channels) {
  MutexLock lock(&mu_);
  auto it = runs_.find(run);
  if (it == runs_.end()) {
    auto ended = ended_keys_.find(run);
    if (ended == ended_keys_.end()) return Error{"no run `" + run + "` goes on in this engine", ErrorCode::kNotFound};
    if (key && ended->second.contains(*key)) return false;
    return Error{"run `" + run + "` has ended", ErrorCode::kRunEnded};
  }
  // A repeated key returns false before any channel is touched, so a duplicate is never published.
  if (key && !it->second.keys.insert(*key).second) return false;
  std::string channel = signal_channel(run, name);
  channels.add(channel);
  it->second.channels.insert(channel);
  if (Status published = channels.publish(channel, std::move(value)); !published) {
    return std::move(published).take_error();
  }
  return true;
}

}  // namespace flowloom
