// Removing ended runs from a store: by hand (Engine::purge_runs) and, for
// an engine opened with a retention, in the background.
#ifndef FLOWLOOM_ENGINE_HOST_RUN_RETENTION_H_
#define FLOWLOOM_ENGINE_HOST_RUN_RETENTION_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/result.h"
#include "engine/store/run_store.h"

namespace flowloom {

// The statuses of ended runs, which purge_ended_runs() removes by default.
inline const std::vector<std::string> kEndedStatuses = {"finished", "failed", "cancelled"};

// Removes up to `most` runs of `statuses` that ended before
// `ended_before_ms`, with their history, in transactions of at most
// kPurgeBatch runs, pausing between them so that the runs going on commit
// meanwhile: no live run waits for more than one batch. Refuses a status of
// runs that go on. Answers how many went (those removed before a failure
// stay removed).
inline constexpr std::size_t kPurgeBatch = 100;
Result<std::size_t> purge_ended_runs(RunStore& store, const std::vector<std::string>& statuses,
                                     int64_t ended_before_ms, std::size_t most = SIZE_MAX);

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_HOST_RUN_RETENTION_H_
