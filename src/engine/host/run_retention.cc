/*
 * Purges ended runs in batches, checking every status first so that the store is never asked to
 * remove runs that go on.
 */
#include "engine/host/run_retention.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace flowloom {

Result<std::size_t> purge_ended_runs(RunStore& store, const std::vector<std::string>& statuses,
                                     int64_t ended_before_ms, std::size_t most) {
  for (const std::string& status : statuses) {
    if (std::find(kEndedStatuses.begin(), kEndedStatuses.end(), status) == kEndedStatuses.end()) {
      return Error{"only ended runs are purged: `" + status + "` is not one of finished, failed, cancelled",
                   ErrorCode::kInvalidRequest};
    }
  }
  std::size_t removed = 0;
  while (removed < most) {
    // Each batch asks for at most what is left: with `most` 250, the batches ask for 100, 100,
    // then 50.
    const std::size_t batch = std::min(kPurgeBatch, most - removed);
    Result<std::size_t> went = store.purge_runs(statuses, ended_before_ms, batch);
    if (!went) return std::move(went).take_error();
    removed += *went;
    // A short batch means the store had no more matching runs, so the loop ends without another
    // pause.
    if (*went < batch) break;
    // The store's write lock is free for a moment: live runs commit first.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return removed;
}

}  // namespace flowloom
