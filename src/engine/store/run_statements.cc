#include "engine/store/run_statements.h"

#include "engine/store/stored_rows.h"

namespace flowloom {
namespace {

// The columns of kJobColumns, from a row of a rows parameter.
constexpr char kRowValues[] =
    "value ->> 0, value ->> 1, value ->> 2, CAST(value ->> 3 AS bigint), CAST(value ->> 4 AS integer),"
    " value ->> 5, value ->> 6, CAST(value ->> 7 AS bigint), value ->> 8, value ->> 9";

}  // namespace

RunStatements::RunStatements(const SqlDialect& d) {
  const std::string now(d.now_ms);
  const std::string lock(d.lock_rows);
  // True while `owner` (?2) holds the lease of run ?1.
  const std::string held = "EXISTS (SELECT 1 FROM runs WHERE id = ?1 AND owner = ?2 AND status = 'running'"
                           " AND lease_until >= " + now + ")";
  const std::string columns = std::string("run, ") + kJobColumns;

  add_channel = "INSERT INTO channels (name) VALUES (?1) ON CONFLICT DO NOTHING";
  publish = "INSERT INTO channel_values (channel, value) SELECT name, ?2 FROM channels WHERE name = ?1 RETURNING seq";
  queued = "SELECT (SELECT count(*) FROM channel_values WHERE channel = ?1) FROM channels WHERE name = ?1";
  channel_known = "SELECT 1 FROM channels WHERE name = ?1" + lock;
  channel_count = "SELECT count(*) FROM channel_values WHERE channel = ?1";
  channel_take =
      "DELETE FROM channel_values WHERE seq IN"
      " (SELECT seq FROM channel_values WHERE channel = ?1 ORDER BY seq LIMIT ?2) RETURNING seq, value";
  give_back = "INSERT INTO channel_values (seq, channel, value) SELECT CAST(value ->> 1 AS bigint), value ->> 0,"
              " value ->> 2 FROM " + d.rows_of(1);
  notify = std::string(d.notify);

  create_run = "INSERT INTO runs (id, request, status, owner, lease_until)"
               " VALUES (?1, ?2, 'running', NULLIF(?3, ''), CASE WHEN ?3 = '' THEN 0 ELSE " + now + " + ?4 END)"
               " ON CONFLICT DO NOTHING RETURNING id";
  create_rows = "INSERT INTO run_rows (" + columns + ") SELECT ?1, " + kRowValues + " FROM " + d.rows_of(2) +
                " WHERE NOT EXISTS (SELECT 1 FROM run_rows WHERE run = ?1)";
  lease = "SELECT status, coalesce(owner, ''), CAST(lease_until >= " + now + " AS integer) FROM runs WHERE id = ?1" +
          lock;
  claim = "UPDATE runs SET owner = ?2, lease_until = " + now + " + ?3 WHERE id = ?1 AND status = 'running'"
          " AND (coalesce(owner, '') = ?2 OR lease_until < " + now + ")";
  claim_next = "UPDATE runs SET owner = ?1, lease_until = " + now + " + ?2 WHERE id = (SELECT id FROM runs"
               " WHERE status = 'running' AND lease_until < " + now + " AND id NOT IN (SELECT value FROM " +
               d.texts_of(3) + ") ORDER BY lease_until LIMIT 1" + std::string(d.skip_locked) + ") RETURNING id";
  release = "UPDATE runs SET owner = NULL, lease_until = 0 WHERE id = ?1 AND owner = ?2";
  renew = "UPDATE runs SET lease_until = " + now + " + ?3 WHERE owner = ?1 AND id IN (SELECT value FROM " +
          d.texts_of(2) + ")";

  put_rows = "INSERT INTO run_rows (" + columns + ") SELECT ?1, " + kRowValues + " FROM " + d.rows_of(3) +
             " WHERE " + held +
             " ON CONFLICT (run, key) DO UPDATE SET text = excluded.text, node = excluded.node,"
             " attempt = excluded.attempt, state = excluded.state, wait = excluded.wait,"
             " waiting_on = excluded.waiting_on, due = excluded.due, taken = excluded.taken, took = excluded.took";
  remove_rows = "DELETE FROM run_rows WHERE run = ?1 AND key IN (SELECT value FROM " + d.texts_of(3) + ") AND " + held;
  remove_all_rows = std::string("DELETE FROM run_rows WHERE run = ?1 AND key <> '") + kStepsKey + "' AND " + held;
  end_run = "UPDATE runs SET status = ?3, outcome = ?4, owner = NULL WHERE id = ?1 AND owner = ?2"
            " AND status = 'running' AND lease_until >= " + now;

  read_job = std::string("SELECT ") + kJobColumns + " FROM run_rows WHERE run = ?1 AND key = ?2";
  read_took = "SELECT took FROM run_rows WHERE run = ?1 AND key IN (SELECT value FROM " + d.texts_of(2) + ")";
  load_head = "SELECT request, status, coalesce(outcome, '') FROM runs WHERE id = ?1";
  load_rows = std::string("SELECT ") + kJobColumns + " FROM run_rows WHERE run = ?1 ORDER BY key";
  unfinished = std::string("SELECT runs.id, ") + kJobColumns +
               " FROM runs LEFT JOIN run_rows ON run = runs.id AND key >= 'j' AND key < 'k'"
               " WHERE runs.status = 'running' ORDER BY runs.id, key";
}

}  // namespace flowloom
