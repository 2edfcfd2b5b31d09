// RunStore: what the engine keeps in a store, whichever database holds it.
//
// A store holds channels with their queued values and durable runs
// (run_records.h). Every method is one transaction: it happens whole or not
// at all, and what it changed is committed when it returns. A run's changes
// are made only while the engine asking holds the run's lease. Leases are
// given as lengths and judged by the store's own clock ("now" below), so
// that engines whose clocks disagree agree on them.
//
// Owners: an engine registers itself as an owner (hold_owner) and holds a
// lock that shows it alive for as long as its process (and, on a server,
// its session) lives. A run whose owner is registered and no longer holds
// that lock is free to claim at once, whatever its lease says: the lease
// only covers what the lock cannot show (a machine that vanished, an
// owner that never registered).
//
// Thread safety: every method may be called from any thread.
#ifndef FLOWLOOM_ENGINE_STORE_RUN_STORE_H_
#define FLOWLOOM_ENGINE_STORE_RUN_STORE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/result.h"
#include "engine/store/owner_identity.h"
#include "engine/store/run_records.h"

namespace flowloom {

// The channels of a store, inside one of its transactions.
class StoredChannels {
 public:
  // How many values the channel holds; nullopt for an unknown channel.
  virtual Result<std::optional<uint64_t>> count(std::string_view channel) = 0;
  // Removes and returns the channel's `n` oldest values, with their places
  // in the store's order of publication.
  struct Value {
    int64_t seq;
    std::string text;  // JSON
  };
  virtual Result<std::vector<Value>> take(std::string_view channel, uint64_t n) = 0;

 protected:
  ~StoredChannels() = default;
};

// What a check of a suspended job decided, inside the store's transaction:
// the job resumes with a new argument (JSON text), or holds the values it
// took until its timer is due (their event's JSON text), or still waits
// (neither). What it takes from the channels is committed only with one of
// the two.
struct WaitCheck {
  std::optional<std::string> resumed_arg;
  std::optional<std::string> taken;
  std::string took;  // the values taken, for StoredJob::took (empty: none)
};
using ResumeDecision = std::function<Result<WaitCheck>(const StoredJob& job, StoredChannels& channels)>;

class RunStore {
 public:
  virtual ~RunStore() = default;

  // Creates the channel; an existing channel keeps its values.
  virtual Status add_channel(std::string_view name) = 0;
  // Appends `value` (a JSON text); "Unknown channel `<name>`" for a channel
  // never added.
  virtual Status publish(std::string_view channel, std::string_view value) = 0;
  virtual Result<uint64_t> queued(std::string_view channel) = 0;

  // Records a new run; "a run with id `<id>` exists already" when the id is
  // taken. A run without an owner waits for any engine to claim it.
  virtual Status create_run(const RunStart& start) = 0;
  // Registers `who` as an owner of this store and takes the lock that
  // shows it alive, until the store closes; sets who.lock_key. Once per
  // store.
  virtual Status hold_owner(OwnerIdentity& who) = 0;
  // Makes sure the registered owner's lock is still held, taking it again
  // (and registering again) when it was lost: true when it had been lost,
  // and so the owner's runs may have passed to others meanwhile.
  virtual Result<bool> keep_owner() = 0;
  // Gives back every run `owner` holds, for any engine to claim at once,
  // and forgets the owner.
  virtual Status release_owner(std::string_view owner) = 0;

  // Makes `owner` the run's owner for `lease_ms` from now: its owner
  // renewing the lease, or a new owner once the lease has expired or its
  // owner is known dead. Refused while another owner holds it ("... driven
  // by another engine", naming that engine and its lease's time), and for
  // an ended or unknown run.
  virtual Status claim_run(std::string_view id, std::string_view owner, int64_t lease_ms) = 0;
  // Makes `owner` the owner, for `lease_ms` from now, of up to `limit`
  // unfinished runs that no engine holds now (never claimed, given up, or
  // whose owner died or let its lease expire), other than those in `skip`,
  // of `versions` (none: any), oldest lease first. Concurrent claims never
  // take the same run.
  virtual Result<std::vector<std::string>> claim_next_runs(std::string_view owner, int64_t lease_ms,
                                                           const std::vector<std::string>& skip, std::size_t limit,
                                                           const std::vector<std::string>& versions) = 0;
  Result<std::vector<std::string>> claim_next_runs(std::string_view owner, int64_t lease_ms,
                                                   const std::vector<std::string>& skip, std::size_t limit) {
    return claim_next_runs(owner, lease_ms, skip, limit, {});
  }
  Result<std::optional<std::string>> claim_next_run(std::string_view owner, int64_t lease_ms,
                                                    const std::vector<std::string>& skip) {
    Result<std::vector<std::string>> claimed = claim_next_runs(owner, lease_ms, skip, 1, {});
    if (!claimed) return std::move(claimed).take_error();
    if (claimed->empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(claimed->front()));
  }
  // Commits each step on its own terms (one failing step leaves the others
  // whole); steps given together may share one transaction. The answer has
  // one status per step, in order.
  virtual std::vector<Status> commit_steps(const std::vector<const RunStep*>& steps) = 0;
  // Checks the run's suspended job `job` with `decide` and commits what it
  // decided with the values it took, in one transaction, while `owner`
  // holds the run's lease: the new argument of a resumed job, or nullopt
  // when the job still waits (or is no longer suspended).
  virtual Result<std::optional<std::string>> resume_job(std::string_view id, std::string_view owner, uint64_t job,
                                                        const ResumeDecision& decide) = 0;
  // Gives the run up: it stays as it is, and any engine may claim it at once.
  virtual Status release_run(std::string_view id, std::string_view owner) = 0;
  // Extends the leases `owner` holds on `runs` to `lease_ms` from now.
  // Answers those of `runs` that go on under another owner, or under none:
  // lost to this one.
  virtual Result<std::vector<std::string>> renew_leases(std::string_view owner, const std::vector<std::string>& runs,
                                                        int64_t lease_ms) = 0;
  virtual Result<StoredRun> load_run(std::string_view id) = 0;
  // The runs that have not ended, by id.
  virtual Result<std::vector<UnfinishedRun>> unfinished_runs() = 0;

  // Operators. A page of runs as `query` picks them, each as load_run()
  // gives it but with only its jobs' states, nodes, channels and timers.
  virtual Result<std::vector<StoredRun>> list_runs(const RunQuery& query) = 0;
  // The run's history, by seq.
  virtual Result<std::vector<HistoryEntry>> run_history(std::string_view id) = 0;
  // Cancels the run: at once in the store when no engine holds it (the
  // values its waits took go back to their channels); otherwise its owner
  // is asked to (cancels_asked()), and stops it within its next look.
  // Refused for an ended or unknown run. `engine` names who cancels, for
  // the history.
  virtual Result<CancelOutcome> cancel_run(std::string_view id, std::string_view engine) = 0;
  // The runs `owner` drives whose cancel was asked.
  virtual Result<std::vector<std::string>> cancels_asked(std::string_view owner) = 0;
  // Takes a failed or cancelled run up again from its last committed
  // state: every job it had is pending (or waiting) again on its first
  // attempt, and any engine may claim it at once. Refused for a run that
  // goes on or finished, and an unknown one.
  virtual Status retry_run(std::string_view id, std::string_view engine) = 0;
  // Every channel, by name.
  virtual Result<std::vector<ChannelSummary>> list_channels() = 0;
  // Removes up to `most` runs of `statuses` (ended ones: "finished",
  // "failed", "cancelled") that ended before `ended_before_ms` (by the
  // engine's clock), oldest first, with their rows and history, in one short
  // transaction: how many went. A caller removing more calls again.
  virtual Result<std::size_t> purge_runs(const std::vector<std::string>& statuses, int64_t ended_before_ms,
                                         std::size_t most) = 0;
  // Removes the channel and its values; refused while a run that goes on
  // waits on it, and for an unknown channel.
  virtual Status remove_channel(std::string_view name) = 0;
  // Keeps `value` (a JSON text) as the signal `name` of the run `id`, in
  // the run's own channel (signal_channels.h), waking its waits wherever
  // it is driven: true; false when a signal with `key` came to the run
  // before (this one is dropped), also once the run has ended. Refused for
  // an unknown run (not_found) and an ended one (run_ended). The run's
  // signals go when it is purged.
  virtual Result<bool> signal_run(std::string_view id, std::string_view name, std::string_view value,
                                  const std::optional<std::string>& key) = 0;
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_STORE_RUN_STORE_H_
