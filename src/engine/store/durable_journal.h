// The journal of a durable run: keeps every job of the run in its store,
// and gathers what the events its run handles change into one step (merged
// fields, jobs gone, jobs added or changed).
//
// One step is committed at a time, on the store's threads, and the events
// handled meanwhile gather into the next, so steps commit in the order of
// their events. The run hands jobs out at once, while their parent's step
// commits: a job's own outcome can only be committed after that step, so a
// crash before it undoes both, and the job runs again on resume (callbacks
// run at least once). Suspended jobs wait in the store: once their
// suspension is committed, their waits end in a transaction of the store
// (on its threads) that takes their values and makes them pending again,
// tried whenever the store may have changed.
#ifndef FLOWLOOM_ENGINE_STORE_DURABLE_JOURNAL_H_
#define FLOWLOOM_ENGINE_STORE_DURABLE_JOURNAL_H_

#include <memory>

#include "engine/graph/run_journal.h"
#include "engine/store/durable_run.h"

namespace flowloom {

// One drive of `run` (a start or a resume).
std::unique_ptr<RunJournal> durable_journal(std::shared_ptr<DurableRun> run);

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_STORE_DURABLE_JOURNAL_H_
