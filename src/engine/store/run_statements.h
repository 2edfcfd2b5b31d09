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
  std::string create_run;   // id, request, owner ("": none), lease ms -> id (none: it exists)
  std::string create_rows;  // id, rows: the rows of a run just made, its step count last
  std::string lease;        // id -> status, owner, whether its lease holds now; locks it
  std::string claim;        // id, owner, lease ms: claims it unless another's lease holds
  std::string claim_next;   // owner, lease ms, ids to skip, most -> ids claimed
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
  // id, owner, rows (kJobColumns), rows (key) to remove; the run's end: id,
  // owner, rows, status, outcome.
  std::string step;
  std::string end_step;
  // Rows (kJobColumns) added or replaced by key: id, owner (pipelined),
  // rows.
  std::string put_rows;
  // One by one, after the lease check: id, rows (key) to remove; id; id,
  // status, outcome.
  std::string remove_rows;
  std::string remove_all_rows;
  std::string end_run;

  // Reads.
  std::string read_job;    // id, key -> kJobColumns
  std::string read_took;   // id, keys -> took of those jobs
  std::string load;        // id -> request, status, outcome, then kJobColumns of a row (NULL: none), by key
  std::string unfinished;  // -> id, kJobColumns of its jobs (NULL: none), by id and key
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_STORE_RUN_STATEMENTS_H_
