// RunStatements: the text of every statement of the run protocol
// (sql_run_store.h), written once and put in one database's words by its
// dialect. Each comment gives the parameters (?1, ?2, ...) and the rows.
//
// A run's rows change only in transactions that hold its head (its row in
// `runs`) locked: a lease check reads it first (`held`), and every write of
// a step happens only while the lease holds at the transaction's moment
// (SqlDialect::now_ms), so that a step whose lease passed writes nothing.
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
  std::string give_back;      // rows [channel, seq, value text]: values back in their places
  std::string notify;         // notice ("" without notices)

  // A run's head and lease.
  std::string create_run;  // id, request, owner ("": none), lease ms -> id (none: it exists)
  std::string create_rows;  // id, rows: the rows of a run just made
  std::string lease;       // id -> status, owner, whether its lease holds now; locks it
  std::string claim;       // id, owner, lease ms: claims it unless another's lease holds
  std::string claim_next;  // owner, lease ms, ids to skip -> id claimed
  std::string release;     // id, owner
  std::string renew;       // owner, ids, lease ms

  // A step's writes, made only while `owner` holds the lease.
  std::string put_rows;         // id, owner, rows: added or replaced by key
  std::string remove_rows;      // id, owner, keys
  std::string remove_all_rows;  // id, owner: all but the step count
  std::string end_run;          // id, owner, status, outcome

  // Reads.
  std::string read_job;   // id, key -> kJobColumns
  std::string read_took;  // id, keys -> took of those jobs
  std::string load_head;  // id -> request, status, outcome
  std::string load_rows;  // id -> kJobColumns of every row, by key
  std::string unfinished;  // -> id, kJobColumns of its jobs (NULL: none), by id and key
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_STORE_RUN_STATEMENTS_H_
