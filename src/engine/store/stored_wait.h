// A suspended node's wait, kept in a store: when it ends, and what it takes.
//
// A stored wait has the same conditions as one in memory, with its timer as
// an absolute time, so that it keeps its meaning across processes. Any-of
// ends when one of its channels is ready (taking from every ready one, as in
// memory) or its shortest timer is due. All-of takes from all its channels
// at once, all or nothing, as soon as every one is ready, and ends when its
// longest timer is due too; the values it took meanwhile are held in its
// job, committed with the take.
#ifndef FLOWLOOM_ENGINE_STORE_STORED_WAIT_H_
#define FLOWLOOM_ENGINE_STORE_STORED_WAIT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/result.h"
#include "engine/json/json.h"
#include "engine/store/run_store.h"
#include "engine/waits/wait_records.h"

namespace flowloom {

struct StoredWaitPlan {
  std::string wait;                     // the request's text
  std::vector<std::string> waiting_on;  // its channels, sorted, distinct
  int64_t due_ms = 0;                   // when its timer is due (0: no timer)
};

// Validates the request (its error as the wait in memory words it) and
// plans it as suspended at `now_ms`.
Result<StoredWaitPlan> plan_stored_wait(const WaitRequest& request, int64_t now_ms);

// What a check of `job`'s wait at `now_ms` decides, taking its values from
// `channels`: the event that ends it (its value form, as a resumed node
// receives it), or the event of the values an all-of wait took before its
// timer is due, to hold in the job; neither while it still waits.
struct StoredWaitCheck {
  std::optional<Json> ended;
  std::optional<Json> taken;
  // What this check took, for StoredJob::took: [[channel, seq, value text],
  // ...], empty when it took nothing.
  Json took = Json::array();
};
Result<StoredWaitCheck> check_stored_wait(const StoredJob& job, int64_t now_ms, StoredChannels& channels);

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_STORE_STORED_WAIT_H_
