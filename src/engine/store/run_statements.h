// RunStatements: the text of every statement of the run protocol
// (sql_run_store.h), written once and put in one database's words by its
// dialect. Each comment gives the parameters (?1, ?2, ...) and the rows.
//
// A run's rows change only in transactions that hold its head (its row in
// `runs`) locked: its lease check (`lease`) reads it first, and a step's
// writes happen only while the lease holds at the transaction's moment
// (SqlDialect::now_ms): where batches are pipelined, each write checks the
// lease itself; elsewhere the protocol writes only after its check.
// Statements that write rows take them as SqlDialect::rows_of says: all in
// one parameter, or one row each (the statement run once per row).
// Thread safety: immutable once made.
#ifndef FLOWLOOM_ENGINE_STORE_RUN_STATEMENTS_H_
#define FLOWLOOM_ENGINE_STORE_RUN_STATEMENTS_H_

#include <string>

#include "engine/store/sql_dialect.h"

namespace flowloom {

struct RunStatements {
  explicit RunStatements(const SqlDialect& dialect);

  // Channels.
  std::string add_channel;    // name
  std::string publish;        // channel, value -> seq (none: unknown channel)
  std::string queued;         // channel -> count (none: unknown channel)
  std::string channel_known;  // channel -> 1 (none: unknown); locks it
  std::string channel_count;  // channel -> count
  std::string channel_take;   // channel, n -> seq, value of its n oldest values, removed
  std::string give_back;      // rows (seq, channel, value): values back in their places
  std::string notify;         // notice ("" without notices)

  // A run's head and lease.
  std::string create_run;   // id, request, owner ("": none), lease ms, version -> id (none: it exists)
  std::string create_rows;  // id, rows: the rows of a run just made, its step count last
  std::string lease;        // id -> status, owner, whether its lease holds now; locks it
  std::string claim;        // id, owner, lease ms: claims it unless another's lease holds
  std::string claim_next;   // owner, lease ms, ids to skip, most -> ids claimed
  std::string claim_next_of_versions;  // the same, and versions: of those versions only
  std::string release;      // id, owner
  std::string renew;        // owner, ids, lease ms
  std::string lost;         // owner, ids -> those running under another owner or none
  std::string held_by;      // id -> its owner ("pid <pid> on <host>", its name, or ""), ms its lease has left

  // Owners (run_store.h).
  std::string register_owner;  // owner, lock key, host, boot, pid, start ms
  std::string other_owners;    // owner -> owner, lock key of every other registered owner
  std::string free_runs_of;    // owners: their runs claimable at once
  std::string forget_owners;   // owners

  // A step's writes (see the top).
  bool writes_check_lease;
  // Pipelined: the whole step in one statement, answering as `lease`:
  // id, owner, rows (kJobColumns), rows (key) to remove; the run's end:
  // those, then status, outcome, failure. A finished run's rows all go but
  // its step count. The logged ones take the step's history rows
  // (kHistoryColumns) last.
  std::string step;
  std::string end_step;
  std::string logged_step;
  std::string logged_end_step;
  // Rows (kJobColumns) added or replaced by key: id, owner (pipelined),
  // rows.
  std::string put_rows;
  // One by one, after the lease check: id, rows (key) to remove; id; id,
  // status, outcome, failure; id, a row (kHistoryColumns).
  std::string remove_rows;
  std::string remove_all_rows;
  std::string end_run;
  std::string put_history;

  // Operators (run_store.h): while the run's head is locked by `lease`.
  std::string restore_rows;  // id, rows (kJobColumns): written whoever holds the run
  std::string ask_cancel;   // id: its owner is asked to cancel it
  std::string cancels;      // owner -> ids of its running runs whose cancel was asked
  std::string cancel_now;   // id, outcome, failure: cancelled in the store
  std::string retry_jobs;   // id: every job pending (or waiting) again, on its first attempt
  std::string retry_head;   // id: running again, free to claim
  std::string add_history;  // id, a row (kHistoryColumns but seq, which follows the run's last)

  // Reads.
  std::string read_job;    // id, key -> kJobColumns
  std::string read_jobs;   // id, keys -> kJobColumns of those jobs
  std::string load;        // id -> request, status, outcome, then kJobColumns of a row (NULL: none), by key
  // id -> version, created, ended (0: none), failure, cancel, lease until,
  // seq and ended of its last history entry (0: none)
  std::string head;
  std::string history;     // id -> kHistoryColumns by seq
  // Removal: statuses, ended before (ms), most -> ids of ended runs, the
  // oldest end first, locked; ids; ids; ids.
  std::string purge_pick;
  std::string purge_rows;
  std::string purge_history;
  std::string purge_heads;
  std::string remove_values;   // channel
  std::string remove_channel;  // channel
  // Signals: run, row key -> the key when the row is new; run, row key ->
  // a row when it exists; ids -> run, key of their signal rows ('g...').
  std::string add_signal_row;
  std::string signal_row;
  std::string signal_rows;
  std::string channels;    // -> name, count of values, by name
  std::string waits;       // -> run, waiting_on of every waiting job of a run that goes on
  std::string jobs_of;     // ids -> run, kJobColumns of their jobs, by run and key
  std::string unfinished;  // -> id, kJobColumns of its jobs (NULL: none), by id and key
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_STORE_RUN_STATEMENTS_H_
