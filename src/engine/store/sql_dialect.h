// SqlDialect: the few things one database says its own way, for the run
// protocol (sql_run_store.h), which says everything else once for every
// database. Each store has one, constant for the life of the process.
//
// Notices: what a commit tells the other engines on a database that
// carries them (SqlDialect::notify): a run any engine may claim now, or a
// channel that gained values.
#ifndef FLOWLOOM_ENGINE_STORE_SQL_DIALECT_H_
#define FLOWLOOM_ENGINE_STORE_SQL_DIALECT_H_

#include <string>
#include <string_view>

namespace flowloom {

struct SqlDialect {
  // An expression: milliseconds since the Unix epoch by the database's own
  // clock, the same for every statement of one transaction (so that every
  // lease check within it judges the same moment).
  std::string_view now_ms;
  // A FROM item reading the JSON array of strings in parameter
  // ?`parameter` as rows of one column, `value`.
  std::string (*texts_of)(int parameter);
  // True where a batch goes to the database whole before any answer comes
  // back: a step is then one statement that checks its lease and writes
  // only while it holds (its rows in JSON: rows_of is given). False where
  // statements run one by one: the lease is checked first, and the writes
  // follow only while it holds.
  bool pipelines;
  // How a statement writes rows: all of them from one parameter, a JSON
  // array of arrays (a FROM item as above, each element read with
  // `value ->> <index>`), where each statement costs a server's work; or,
  // null, one row from its own parameters, the statement run once per row,
  // where statements cost little and parsing JSON does.
  std::string (*rows_of)(int parameter);
  // Appended to a SELECT whose rows the transaction goes on to change or
  // count on: locks them until it ends ("" where a transaction has the
  // whole database to itself).
  std::string_view lock_rows;
  // Appended to the SELECT that picks a run to claim: passes over the runs
  // other transactions have locked, so concurrent claims never wait.
  std::string_view skip_locked;
  // A statement telling other engines the notice in ?1 once the transaction
  // commits; "" where they hear commits otherwise (a file's watch).
  std::string_view notify;
};

inline constexpr char kClaimableNotice[] = "r";
// "c:" and the channel's name; "c" (every channel) for a name too long for
// a notice.
std::string channel_notice(std::string_view channel);

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_STORE_SQL_DIALECT_H_
