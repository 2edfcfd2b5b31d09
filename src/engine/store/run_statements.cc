/*
 * Builds, once for a dialect, the SQL text of every RunStatements member by splicing the dialect's
 * pieces (its clock, row lock, text and row sets, skip-locked clause, notice) into fixed
 * templates. insert_rows writes every row insert, either as bound parameters or as a SELECT over a
 * set of JSON arrays, with column types taken from the type tables. The dialect's pipelines flag
 * picks one of two sets of step writes: single statements in which each write carries the lease
 * check, or separate statements run after `lease`. Within a run's rows, job rows use keys from 'j'
 * up to 'k', signal rows from 'g' up to 'h', and the step count uses kStepsKey.
 */
#include "engine/store/run_statements.h"

#include <span>
#include <string_view>

#include "engine/store/stored_rows.h"

namespace flowloom {
namespace {

// The types of the columns of kJobColumns (null: text).
constexpr const char* kJobTypes[] = {nullptr, nullptr, nullptr, "bigint", "integer",
                                     nullptr, nullptr, "bigint", nullptr, nullptr};
// channel_values' seq, channel, value.
constexpr const char* kValueTypes[] = {"bigint", nullptr, nullptr};
// The types of the columns of kHistoryColumns.
constexpr const char* kHistoryTypes[] = {"bigint", nullptr, "bigint", "bigint", "bigint", "bigint",
                                         nullptr,  nullptr, nullptr,  nullptr,  nullptr};

// Positional parameter text: parameter(3) gives "?3".
std::string parameter(int index) { return "?" + std::to_string(index); }

// The rows a finished run loses: all but its step count (kStepsKey) and
// what its signals left, which go when it is purged.
constexpr char kGoneAtFinish[] = "key <> 's' AND (key < 'g' OR key >= 'h')";
// Ties the literal 's' in kGoneAtFinish to kStepsKey, so a changed key fails the build instead of
// letting a finish delete the step count.
static_assert(std::string_view(kStepsKey) == "s");

// "INSERT INTO <into> ..." of rows (see SqlDialect::rows_of) whose columns
// follow the `leading` expressions: all from parameter ?`first`, or one
// row from ?`first` on. Only while `condition` holds, when there is one.
std::string insert_rows(const SqlDialect& d, std::string_view into, std::string_view leading, int first,
                        std::span<const char* const> types, std::string_view condition) {
  // Trace for jobs with rows_of unset, leading "?1", first 2: "?1, ?2, ..., ?11"; with rows_of
  // set: "?1, value ->> 0, ..., CAST(value ->> 3 AS bigint), ...".
  std::string values(leading);
  for (std::size_t i = 0; i < types.size(); ++i) {
    // With an empty `leading` (give_back), no comma comes before the first column.
    if (!values.empty()) values += ", ";
    if (d.rows_of == nullptr) {  // bound with their types
      values += parameter(first + static_cast<int>(i));
    } else {
      // Each row is a JSON array and column i is its element i, read as text and cast only where
      // the type table names a type.
      const std::string value = "value ->> " + std::to_string(i);
      values += types[i] == nullptr ? value : "CAST(" + value + " AS " + types[i] + ")";
    }
  }
  std::string sql = "INSERT INTO " + std::string(into);
  // The plain VALUES form fits only one bound row with no condition; a condition needs the SELECT
  // form.
  if (d.rows_of == nullptr && condition.empty()) return sql + " VALUES (" + values + ")";
  sql += " SELECT " + values;
  if (d.rows_of != nullptr) sql += " FROM " + d.rows_of(first);
  // A WHERE (even "true") also keeps an ON CONFLICT after it from reading
  // as a join's.
  return sql + " WHERE " + std::string(condition.empty() ? std::string_view("true") : condition);
}

}  // namespace

// Only one of the two step sets below is built, so the statements of the other set stay empty;
// put_rows exists in both, with different parameters.
RunStatements::RunStatements(const SqlDialect& d) : writes_check_lease(d.pipelines) {
  const std::string now(d.now_ms);
  const std::string lock(d.lock_rows);
  const std::string rows_table = std::string("run_rows (run, ") + kJobColumns + ")";
  const std::string history_table = std::string("run_history (run, ") + kHistoryColumns + ")";

  add_channel = "INSERT INTO channels (name) VALUES (?1) ON CONFLICT DO NOTHING";
  publish = "INSERT INTO channel_values (channel, value) SELECT name, ?2 FROM channels WHERE name = ?1 RETURNING seq";
  queued = "SELECT (SELECT count(*) FROM channel_values WHERE channel = ?1) FROM channels WHERE name = ?1";
  channel_known = "SELECT 1 FROM channels WHERE name = ?1" + lock;
  channel_count = "SELECT count(*) FROM channel_values WHERE channel = ?1";
  // The subquery picks the n lowest seqs, so the oldest values go first and come back with the
  // DELETE.
  channel_take =
      "DELETE FROM channel_values WHERE seq IN"
      " (SELECT seq FROM channel_values WHERE channel = ?1 ORDER BY seq LIMIT ?2) RETURNING seq, value";
  // Values go back under their own seq, which puts them back in their old place in publication
  // order.
  give_back = insert_rows(d, "channel_values (seq, channel, value)", "", 1, kValueTypes, "");
  notify = std::string(d.notify);

  // With no owner, lease_until is 0, so claim_next finds the run at once; a taken id hits ON
  // CONFLICT and returns no row.
  create_run = "INSERT INTO runs (id, request, status, owner, lease_until, version, created)"
               " VALUES (?1, ?2, 'running', NULLIF(?3, ''), CASE WHEN ?3 = '' THEN 0 ELSE " + now + " + ?4 END, ?5, " +
               now + ") ON CONFLICT DO NOTHING RETURNING id";
  // Unless the run had its rows already: its step count comes last.
  create_rows = insert_rows(d, rows_table, "?1", 2, kJobTypes,
                            std::string("NOT EXISTS (SELECT 1 FROM run_rows WHERE run = ?1 AND key = '") + kStepsKey +
                                "')");
  // `live` is 1 while lease_until >= now, so a lease ending exactly now still holds.
  lease = "SELECT status, coalesce(owner, ''), CAST(lease_until >= " + now + " AS integer) FROM runs WHERE id = ?1" +
          lock;
  // Updates no row for an ended or unknown run, or while another owner's lease still holds; when
  // lease_until is now - 1, any owner takes it.
  claim = "UPDATE runs SET owner = ?2, lease_until = " + now + " + ?3 WHERE id = ?1 AND status = 'running'"
          " AND (coalesce(owner, '') = ?2 OR lease_until < " + now + ")";
  // `also` narrows the inner pick before its ORDER BY; skip_locked on that pick lets concurrent
  // claimers pass over runs another has locked, so no run is claimed twice.
  const auto claim_next_where = [&](const std::string& also) {
    return "UPDATE runs SET owner = ?1, lease_until = " + now + " + ?2 WHERE id IN (SELECT id FROM runs"
           " WHERE status = 'running' AND lease_until < " + now + " AND id NOT IN (SELECT value FROM " +
           d.texts_of(3) + ")" + also + " ORDER BY lease_until LIMIT ?4" + std::string(d.skip_locked) +
           ") RETURNING id";
  };
  claim_next = claim_next_where("");
  claim_next_of_versions = claim_next_where(" AND version IN (SELECT value FROM " + d.texts_of(5) + ")");
  // Zeroing lease_until makes the run claimable at once, and only by the owner given in ?2.
  release = "UPDATE runs SET owner = NULL, lease_until = 0 WHERE id = ?1 AND owner = ?2";
  renew = "UPDATE runs SET lease_until = " + now + " + ?3 WHERE owner = ?1 AND id IN (SELECT value FROM " +
          d.texts_of(2) + ")";
  // coalesce turns a missing owner into '', so runs left without an owner count as lost; runs that
  // ended are never returned.
  lost = "SELECT id FROM runs WHERE id IN (SELECT value FROM " + d.texts_of(2) +
         ") AND status = 'running' AND coalesce(owner, '') <> ?1";
  // Prefers the registered owner's pid and host, then the bare owner name, then ''; the second
  // column is negative once the lease has run out.
  held_by = "SELECT coalesce((SELECT 'pid ' || pid || ' on ' || host FROM owners WHERE owners.owner = runs.owner),"
            " owner, ''),"
            " lease_until - " + now + " FROM runs WHERE id = ?1";

  // Registering again updates only lock_key and since; host, boot, pid and started keep their
  // first values.
  register_owner = "INSERT INTO owners (owner, lock_key, host, boot, pid, started, since)"
                   " VALUES (?1, ?2, ?3, ?4, ?5, ?6, " + now + ") ON CONFLICT (owner) DO UPDATE SET"
                   " lock_key = excluded.lock_key, since = excluded.since";
  other_owners = "SELECT owner, lock_key FROM owners WHERE owner <> ?1";
  // lease_until 0 lets claim_next pick these runs up at once.
  free_runs_of = "UPDATE runs SET owner = NULL, lease_until = 0 WHERE status = 'running' AND owner IN"
                 " (SELECT value FROM " + d.texts_of(1) + ")";
  forget_owners = "DELETE FROM owners WHERE owner IN (SELECT value FROM " + d.texts_of(1) + ")";

  // Every column but run and key is replaced, so a put under an existing key replaces the job
  // whole.
  const std::string upsert =
      " ON CONFLICT (run, key) DO UPDATE SET text = excluded.text, node = excluded.node, attempt = excluded.attempt,"
      " state = excluded.state, wait = excluded.wait, waiting_on = excluded.waiting_on, due = excluded.due,"
      " taken = excluded.taken, took = excluded.took";
  if (writes_check_lease) {
    // One statement a step: its lease check, locking the run's head, and
    // its writes, each made only while `owner` (?2) holds the lease of run
    // ?1 (by the transaction's one moment), answering as `lease` does.
    const std::string with = "WITH lease AS (SELECT status, coalesce(owner, '') AS owner, CAST(lease_until >= " +
                             now + " AS integer) AS live FROM runs WHERE id = ?1" + lock +
                             "), held AS (SELECT 1 FROM lease WHERE status = 'running' AND owner = ?2 AND live = 1)";
    // Each write repeats this check, so a step whose lease fails writes nothing, and the answer
    // still gives status, owner and live to explain why.
    const std::string if_held = "EXISTS (SELECT 1 FROM held)";
    const std::string answer = " SELECT status, owner, live FROM lease";
    // The owner takes ?2 here, so rows start at ?3 and the keys to remove are at ?4.
    const std::string put = "put AS (" + insert_rows(d, rows_table, "?1", 3, kJobTypes, if_held) + upsert + ")";
    // A step without history entries names no history table: a statement
    // pays for each table it writes, even with no row to write there.
    const auto logged = [&](int rows) {
      return ", logged AS (" + insert_rows(d, history_table, "?1", rows, kHistoryTypes, if_held) + ")";
    };
    // This branch calls d.rows_of without a null check, so a dialect that pipelines must supply
    // rows_of.
    step = with + ", " + put + ", gone AS (DELETE FROM run_rows WHERE run = ?1 AND key IN (SELECT value ->> 0 FROM " +
           d.rows_of(4) + ") AND " + if_held + ")";
    // History rows follow at ?5 for a step and at ?8 for an end, after status ?5, outcome ?6 and
    // failure ?7.
    logged_step = step + logged(5) + answer;
    step += answer;
    // When ?5 is 'finished', the delete also takes every row kGoneAtFinish names; ending clears
    // owner and cancel.
    end_step = with + ", gone AS (DELETE FROM run_rows WHERE run = ?1 AND (key IN (SELECT value ->> 0 FROM " +
               d.rows_of(4) + ") OR (?5 = 'finished' AND " + kGoneAtFinish + ")) AND " + if_held + "), " + put +
               ", ended AS (UPDATE runs SET status = ?5, outcome = ?6, failure = NULLIF(?7, ''), ended = " + now +
               ", owner = NULL, cancel = 0 WHERE id = ?1 AND " + if_held + ")";
    logged_end_step = end_step + logged(8) + answer;
    end_step += answer;
    // Standalone, so it checks the lease inline against owner ?2 instead of through the `held`
    // CTE.
    put_rows = insert_rows(d, rows_table, "?1", 3, kJobTypes,
                           "EXISTS (SELECT 1 FROM runs WHERE id = ?1 AND owner = ?2 AND status = 'running'"
                           " AND lease_until >= " + now + ")") +
               upsert;
  } else {
    // No owner parameter in this branch, so rows start at ?2; the lease was checked earlier in the
    // same transaction.
    put_rows = insert_rows(d, rows_table, "?1", 2, kJobTypes, "") + upsert;
    // Without rows_of, the statement takes one key at ?2 and runs once per key.
    remove_rows = "DELETE FROM run_rows WHERE run = ?1 AND key " +
                  (d.rows_of != nullptr ? "IN (SELECT value ->> 0 FROM " + d.rows_of(2) + ")" : std::string("= ?2"));
    remove_all_rows = std::string("DELETE FROM run_rows WHERE run = ?1 AND ") + kGoneAtFinish;
    end_run = "UPDATE runs SET status = ?2, outcome = ?3, failure = NULLIF(?4, ''), ended = " + now +
              ", owner = NULL, cancel = 0 WHERE id = ?1";
    put_history = insert_rows(d, history_table, "?1", 2, kHistoryTypes, "");
  }

  // No lease condition, unlike put_rows: operators write whoever holds the run.
  restore_rows = insert_rows(d, rows_table, "?1", 2, kJobTypes, "") + upsert;
  ask_cancel = "UPDATE runs SET cancel = 1 WHERE id = ?1";
  cancels = "SELECT id FROM runs WHERE cancel = 1 AND owner = ?1 AND status = 'running'";
  cancel_now = "UPDATE runs SET status = 'cancelled', outcome = ?2, failure = ?3, ended = " + now +
               ", owner = NULL, lease_until = 0, cancel = 0 WHERE id = ?1";
  // Jobs in state 2 become pending (0) with no due time; other states keep their state and due,
  // and every job restarts at attempt 1.
  retry_jobs = "UPDATE run_rows SET attempt = 1, state = CASE WHEN state = 2 THEN 0 ELSE state END,"
               " due = CASE WHEN state = 2 THEN 0 ELSE due END WHERE run = ?1 AND key >= 'j' AND key < 'k'";
  // Clears the end and the owner with lease_until 0, so any engine may claim the run at once.
  retry_head = "UPDATE runs SET status = 'running', outcome = NULL, failure = NULL, ended = NULL, owner = NULL,"
               " lease_until = 0, cancel = 0 WHERE id = ?1";
  {
    // One row but its seq, which follows the run's last.
    std::string row = "?1, (SELECT coalesce(max(seq), 0) + 1 FROM run_history WHERE run = ?1)";
    // The ten remaining columns bind ?2 to ?11; the seq is computed, e.g. a last seq of 4 gives 5,
    // and no history gives 1.
    for (int column = 2; column <= 11; ++column) row += ", " + parameter(column);
    add_history = "INSERT INTO " + history_table + " VALUES (" + row + ")";
  }

  read_job = std::string("SELECT ") + kJobColumns + " FROM run_rows WHERE run = ?1 AND key = ?2";
  read_jobs = std::string("SELECT ") + kJobColumns + " FROM run_rows WHERE run = ?1 AND key IN (SELECT value FROM " +
              d.texts_of(2) + ")";
  // The LEFT JOIN gives a run without rows one row of NULL job columns; an unknown run gives no
  // row.
  load = std::string("SELECT request, status, coalesce(outcome, ''), ") + kJobColumns +
         " FROM runs LEFT JOIN run_rows ON run = runs.id WHERE runs.id = ?1 ORDER BY key";
  // The last history entry's end is what StoredRun::updated_ms reports.
  head = "SELECT version, created, coalesce(ended, 0), coalesce(failure, ''), cancel, lease_until,"
         " coalesce((SELECT max(seq) FROM run_history WHERE run = ?1), 0),"
         " coalesce((SELECT ended FROM run_history WHERE run = ?1 ORDER BY seq DESC LIMIT 1), 0)"
         " FROM runs WHERE id = ?1";
  history = std::string("SELECT ") + kHistoryColumns + " FROM run_history WHERE run = ?1 ORDER BY seq";
  // `status || ''` keeps the index of statuses out: the runs that ended
  // first come from the index of ends, a batch's worth, not a sort of every
  // run of those statuses.
  purge_pick = "SELECT id FROM runs WHERE ended IS NOT NULL AND ended < ?2 AND status || '' IN (SELECT value FROM " +
               d.texts_of(1) + ") ORDER BY ended LIMIT ?3" + lock;
  // Deletes all of each run's rows, its signal rows and step count included.
  purge_rows = "DELETE FROM run_rows WHERE run IN (SELECT value FROM " + d.texts_of(1) + ")";
  // RETURNING yields the key only for a new row, so a repeated signal key returns nothing.
  add_signal_row = "INSERT INTO run_rows (run, key, text) VALUES (?1, ?2, '') ON CONFLICT DO NOTHING RETURNING key";
  signal_row = "SELECT key FROM run_rows WHERE run = ?1 AND key = ?2";
  signal_rows = "SELECT run, key FROM run_rows WHERE run IN (SELECT value FROM " + d.texts_of(1) +
                ") AND key >= 'g' AND key < 'h'";
  purge_history = "DELETE FROM run_history WHERE run IN (SELECT value FROM " + d.texts_of(1) + ")";
  purge_heads = "DELETE FROM runs WHERE id IN (SELECT value FROM " + d.texts_of(1) + ")";
  remove_values = "DELETE FROM channel_values WHERE channel = ?1";
  remove_channel = "DELETE FROM channels WHERE name = ?1";
  channels = "SELECT name, (SELECT count(*) FROM channel_values WHERE channel = channels.name) FROM channels"
             " ORDER BY name";
  // Only suspended jobs (state 1) of runs whose status is 'running'.
  waits = "SELECT run, waiting_on FROM run_rows JOIN runs ON runs.id = run_rows.run WHERE runs.status = 'running'"
          " AND key >= 'j' AND key < 'k' AND state = 1";
  jobs_of = std::string("SELECT run, ") + kJobColumns + " FROM run_rows WHERE run IN (SELECT value FROM " +
            d.texts_of(1) + ") AND key >= 'j' AND key < 'k' ORDER BY run, key";
  // The LEFT JOIN keeps a running run that has no job rows, as one row with NULL job columns;
  // ordering by id then key keeps each run's rows together.
  unfinished = std::string("SELECT runs.id, ") + kJobColumns +
               " FROM runs LEFT JOIN run_rows ON run = runs.id AND key >= 'j' AND key < 'k'"
               " WHERE runs.status = 'running' ORDER BY runs.id, key";
}

}  // namespace flowloom
