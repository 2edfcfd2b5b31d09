// The durable runs of PgStore (pg_store.h).
#include <algorithm>
#include <string>
#include <utility>

#include "engine/json/json.h"
#include "engine/store/pg_store.h"
#include "engine/store/stored_rows.h"

namespace flowloom {
namespace {

// Turns a query result into a bare Status: the rows are dropped and only their error, if any, is
// kept.
Status status_of(Result<PgRows> rows) { return rows ? Status::success() : Status(std::move(rows).take_error()); }

// The job columns of run_rows, in the order job_of reads them.
constexpr char kJobColumns[] =
    "key, text, node, attempt, state, coalesce(wait, ''), coalesce(waiting_on, ''), due, coalesce(taken, ''),"
    " coalesce(took, '')";

// Reads the ten job columns that start at `column`, in kJobColumns order. The offset lets
// unfinished_runs read a job placed after runs.id. Nullable text columns arrive as empty strings
// because of the coalesce calls in kJobColumns.
StoredJob job_of(const PgRows& rows, int row, int column) {
  StoredJob job;
  job.id = job_id_of_key(rows.text(row, column));
  job.arg = rows.text(row, column + 1);
  job.node = rows.text(row, column + 2);
  job.attempt = static_cast<uint64_t>(rows.integer(row, column + 3));
  job.state = static_cast<StoredJob::State>(rows.integer(row, column + 4));
  job.wait = rows.text(row, column + 5);
  job.waiting_on = channels_of(rows.text(row, column + 6));
  job.due_ms = rows.integer(row, column + 7);
  job.taken = rows.text(row, column + 8);
  job.took = rows.text(row, column + 9);
  return job;
}

// Writes every job column, or overwrites them when the run already has a row under the job's key.
// waiting_on is stored as text by channels_text, and job_of reads it back with channels_of.
PgStatement job_upsert(std::string_view run, const StoredJob& job) {
  return {"INSERT INTO flowloom.run_rows (run, key, text, node, attempt, state, wait, waiting_on, due, taken, took)"
          " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)"
          " ON CONFLICT (run, key) DO UPDATE SET text = EXCLUDED.text, node = EXCLUDED.node,"
          " attempt = EXCLUDED.attempt, state = EXCLUDED.state, wait = EXCLUDED.wait,"
          " waiting_on = EXCLUDED.waiting_on, due = EXCLUDED.due, taken = EXCLUDED.taken, took = EXCLUDED.took",
          {run, job_key(job.id), job.arg, job.node, static_cast<int64_t>(job.attempt),
           static_cast<int64_t>(job.state), job.wait, channels_text(job.waiting_on), job.due_ms, job.taken,
           job.took}};
}

// A row of the run's state: its step count or a field.
PgStatement row_upsert(std::string_view run, std::string_view key, std::string_view text) {
  // Only `text` is written and overwritten, so the job columns of a row that already exists keep
  // their values.
  return {"INSERT INTO flowloom.run_rows (run, key, text) VALUES ($1, $2, $3)"
          " ON CONFLICT (run, key) DO UPDATE SET text = EXCLUDED.text",
          {run, key, text}};
}

// A key with no row deletes nothing and succeeds, so removing a field that was never set is
// harmless.
PgStatement row_removal(std::string_view run, std::string_view key) {
  return {"DELETE FROM flowloom.run_rows WHERE run = $1 AND key = $2", {run, key}};
}

// Locks the run's head, and fails with division_by_zero unless `owner`
// holds its lease at `now_ms` and the run goes on: a check that needs no
// answer read before the statements after it are sent.
PgStatement lease_check(std::string_view id, std::string_view owner, int64_t now_ms) {
  // count(*) is 1 when the locked head matches and 0 otherwise, so the division fails exactly when
  // the lease is lost. For example, with lease_until 1000 and now_ms 1001 nothing is held, the
  // result is 1 / 0, and the transaction is aborted together with every statement after it in the
  // pipeline.
  return {"WITH held AS (SELECT id FROM flowloom.runs WHERE id = $1 AND owner = $2 AND lease_until >= $3"
          " AND status = 'running' FOR UPDATE) SELECT 1 / (SELECT count(*)::int FROM held)",
          {id, owner, now_ms}};
}

// The statements of a step, after its lease check. The end of a run that
// gives no values back removes its rows; a step that goes on writes its
// jobs before removing the done ones (a job sent and finished within one step is in
// both, and is gone at the end; ids are never used again).
void append_step(const RunStep& step, std::vector<PgStatement>& statements) {
  // Ending deletes the fields and jobs, sets the final status, and clears the owner so that no
  // lease check passes again.
  if (step.end) {  // its rows all go but the step count
    statements.push_back({"DELETE FROM flowloom.run_rows WHERE run = $1 AND key <> $2", {step.id, kStepsKey}});
    statements.push_back({"UPDATE flowloom.runs SET status = $2, outcome = $3, owner = NULL WHERE id = $1",
                          {step.id, step.end->ok ? "finished" : "failed", step.end->outcome}});
    statements.push_back(row_upsert(step.id, kStepsKey, std::to_string(step.steps)));
    return;
  }
  // Upserts come before removals. If the order were reversed, a job sent and finished in the same
  // step would be written back after its delete.
  for (const StoredJob& job : step.jobs) statements.push_back(job_upsert(step.id, job));
  for (uint64_t job : step.done) statements.push_back(row_removal(step.id, job_key(job)));
  // A field with no value is deleted rather than stored empty.
  for (const StoredFieldUpdate& field : step.fields) {
    statements.push_back(field.second ? row_upsert(step.id, field_key(field.first), *field.second)
                                      : row_removal(step.id, field_key(field.first)));
  }
  // Every step that goes on ends by recording its step count.
  statements.push_back(row_upsert(step.id, kStepsKey, std::to_string(step.steps)));
}

// Sends one statement through the pipeline. The index of the statement that failed is not needed
// for a single statement, so it is dropped.
Status run(PgConnection& db, const PgStatement& statement) {
  std::size_t failed_at = 0;
  return db.pipeline({statement}, &failed_at);
}

Status put_job(PgConnection& db, std::string_view run_id, const StoredJob& job) {
  return run(db, job_upsert(run_id, job));
}

Status put_row(PgConnection& db, std::string_view run_id, std::string_view key, std::string_view text) {
  return run(db, row_upsert(run_id, key, text));
}

// Locks the job row until the caller's transaction ends. When the run has no row under that key,
// for example because the job is done and was removed, the result is an empty optional and not an
// error.
Result<std::optional<StoredJob>> read_job(PgConnection& db, std::string_view run, uint64_t job) {
  Result<PgRows> rows = db.query(std::string("SELECT ") + kJobColumns +
                                     " FROM flowloom.run_rows WHERE run = $1 AND key = $2 FOR UPDATE",
                                 {run, job_key(job)});
  if (!rows) return std::move(rows).take_error();
  if (rows->size() == 0) return std::optional<StoredJob>();
  return std::optional<StoredJob>(job_of(*rows, 0, 0));
}

// Locks the run's head and fails unless `owner` holds its lease at
// `now_ms` and the run goes on.
Status check_owner(PgConnection& db, std::string_view id, std::string_view owner, int64_t now_ms) {
  // This check reads the head and reports a separate error code for each case: kNotFound,
  // kRunEnded or kRunHeld. lease_check can only fail with division_by_zero.
  Result<PgRows> head = db.query(
      "SELECT coalesce(owner, ''), lease_until, status FROM flowloom.runs WHERE id = $1 FOR UPDATE", {id});
  if (!head) return std::move(head).take_error();
  if (head->size() == 0) return Error{"no " + quoted_run(id) + " in the store", ErrorCode::kNotFound};
  const std::string status = head->text(0, 2);
  if (status == "finished" || status == "failed") return Error{quoted_run(id) + " has ended", ErrorCode::kRunEnded};
  // The lease still holds at its last millisecond. With lease_until 1000, now_ms 1000 passes and
  // now_ms 1001 fails.
  if (head->text(0, 0) != owner || head->integer(0, 1) < now_ms) {
    return Error{quoted_run(id) + " is no longer driven by this engine: its lease passed to another",
                 ErrorCode::kRunHeld};
  }
  return Status::success();
}

// The channels of the store inside one transaction: a channel counted is
// locked until the transaction ends, so no other engine takes its values
// meanwhile.
class PgChannels final : public StoredChannels {
 public:
  // Keeps a reference to the connection, so the object must not outlive the transaction it was
  // created for.
  explicit PgChannels(PgConnection& db) : db_(db) {}

  // The lock first, then the count, in a statement of its own: it sees
  // what another engine's check took before the lock was granted.
  Result<std::optional<uint64_t>> count(std::string_view channel) override {
    // Both statements go in one round trip. The first one locks the channel row and the second one
    // counts its values.
    std::vector<PgRows> rows;
    std::size_t failed_at = 0;
    Status counted = db_.pipeline({{"SELECT 1 FROM flowloom.channels WHERE name = $1 FOR UPDATE", {channel}},
                                   {"SELECT count(*) FROM flowloom.channel_values WHERE channel = $1", {channel}}},
                                  &failed_at, &rows);
    if (!counted) return std::move(counted).take_error();
    // With no channel row the lock selects nothing. This is reported as an empty optional, which
    // is kept apart from a count of zero.
    if (rows[0].size() == 0) return std::optional<uint64_t>();
    return std::optional<uint64_t>(static_cast<uint64_t>(rows[1].integer(0, 0)));
  }

  // Deletes and returns the `n` values with the lowest seq. Asking for zero values returns an
  // empty vector.
  Result<std::vector<Value>> take(std::string_view channel, uint64_t n) override {
    Result<PgRows> rows = db_.query(
        "DELETE FROM flowloom.channel_values WHERE seq IN (SELECT seq FROM flowloom.channel_values"
        " WHERE channel = $1 ORDER BY seq LIMIT $2) RETURNING seq, value",
        {channel, n});
    if (!rows) return std::move(rows).take_error();
    // The channel is locked since it was counted: its values are there.
    if (static_cast<uint64_t>(rows->size()) != n) {
      return Error{"channel `" + std::string(channel) + "` lost values while it was locked"};
    }
    std::vector<Value> values;
    for (int row = 0; row < rows->size(); ++row) values.push_back(Value{rows->integer(row, 0), rows->text(row, 1)});
    // RETURNING gives no promised order, so the values are sorted by seq to restore the channel's
    // order.
    std::sort(values.begin(), values.end(), [](const Value& a, const Value& b) { return a.seq < b.seq; });
    return values;
  }

 private:
  PgConnection& db_;
};

}  // namespace

// ON CONFLICT DO NOTHING reports zero changed rows for an id that already exists, and that case
// becomes kInvalidRequest. An empty owner is stored as NULL. The run starts with its non-empty
// fields, a step count of "0" and its entry job, all in one transaction.
Status PgStore::create_run(const RunStart& start) {
  return transaction([&](PgConnection& db) -> Status {
    Result<PgRows> inserted = db.query(
        "INSERT INTO flowloom.runs (id, request, status, owner, lease_until)"
        " VALUES ($1, $2, 'running', NULLIF($3, ''), $4) ON CONFLICT DO NOTHING",
        {start.id, start.request, start.owner, start.lease_until_ms});
    if (!inserted) return std::move(inserted).take_error();
    if (inserted->changed() == 0) {
      return Error{"a run with id `" + start.id + "` exists already", ErrorCode::kInvalidRequest};
    }
    for (const StoredFieldUpdate& field : start.fields) {
      if (field.second) {
        if (Status s = put_row(db, start.id, field_key(field.first), *field.second); !s) return s;
      }
    }
    if (Status s = put_row(db, start.id, kStepsKey, "0"); !s) return s;
    if (Status s = put_job(db, start.id, start.entry); !s) return s;
    // Notice "r", the same one release_run sends, goes out only when the run starts without an
    // owner.
    return start.owner.empty() ? notify(db, "r") : Status::success();
  });
}

// The claim succeeds when the caller already owns the run or when the lease has passed. With
// lease_until 1000, another owner is refused at now_ms 1000 and takes the run at 1001. A status
// other than 'running' fails with kRunEnded.
Status PgStore::claim_run(std::string_view id, std::string_view owner, int64_t lease_until_ms, int64_t now_ms) {
  return transaction([&](PgConnection& db) -> Status {
    Result<PgRows> head = db.query(
        "SELECT coalesce(owner, ''), lease_until, status FROM flowloom.runs WHERE id = $1 FOR UPDATE", {id});
    if (!head) return std::move(head).take_error();
    if (head->size() == 0) return Error{"no " + quoted_run(id) + " in the store", ErrorCode::kNotFound};
    if (head->text(0, 2) != "running") return Error{quoted_run(id) + " has ended", ErrorCode::kRunEnded};
    if (head->text(0, 0) != owner && head->integer(0, 1) >= now_ms) {
      return Error{quoted_run(id) + " is driven by another engine, whose lease has not expired", ErrorCode::kRunHeld};
    }
    return status_of(
        db.query("UPDATE flowloom.runs SET owner = $2, lease_until = $3 WHERE id = $1", {id, owner, lease_until_ms}));
  });
}

// Picks the running run whose lease ran out longest ago, leaving out the ids in `skip`, which are
// passed as a JSON array. SKIP LOCKED makes concurrent claimers pass over a row that is locked
// instead of waiting for it. If no run qualifies, the result is an empty optional.
Result<std::optional<std::string>> PgStore::claim_next_run(std::string_view owner, int64_t lease_until_ms,
                                                           int64_t now_ms, const std::vector<std::string>& skip) {
  std::optional<std::string> claimed;
  Status done = transaction([&](PgConnection& db) -> Status {
    // `claimed` is cleared at the start because the transaction can run this body again.
    claimed.reset();
    Result<PgRows> rows = db.query(
        "UPDATE flowloom.runs SET owner = $1, lease_until = $2 WHERE id = ("
        " SELECT id FROM flowloom.runs WHERE status = 'running' AND lease_until < $3"
        " AND NOT id IN (SELECT jsonb_array_elements_text($4::jsonb))"
        " ORDER BY lease_until LIMIT 1 FOR UPDATE SKIP LOCKED) RETURNING id",
        {owner, lease_until_ms, now_ms, channels_text(skip)});
    if (!rows) return std::move(rows).take_error();
    if (rows->size() > 0) claimed = rows->text(0, 0);
    return Status::success();
  });
  if (!done) return std::move(done).take_error();
  return claimed;
}

// Checks the lease first and gives its distinct errors. A run that ends puts back the values taken
// by its undelivered jobs, and then the step's statements go out as one pipeline. An undelivered
// job with no stored row has nothing to return and is skipped.
Status PgStore::apply_step(PgConnection& db, const RunStep& step) {
  if (Status s = check_owner(db, step.id, step.owner, step.now_ms); !s) return s;
  if (step.end) {
    for (uint64_t job : step.end->undelivered) {
      Result<std::optional<StoredJob>> stored = read_job(db, step.id, job);
      if (!stored) return std::move(stored).take_error();
      if (!*stored) continue;
      // took_values reads the stored `took` text back into the channel values the job consumed.
      Result<std::vector<TookValue>> took = took_values(step.id, (*stored)->took);
      if (!took) return std::move(took).take_error();
      for (const TookValue& value : *took) {
        // Its own place again: before every value published after it.
        Result<PgRows> back = db.query(
            "INSERT INTO flowloom.channel_values (seq, channel, value) VALUES ($1, $2, $3)",
            {value.seq, value.channel, value.text});
        if (!back) return std::move(back).take_error();
        // Each value returned sends its channel's notice, once for every value.
        if (Status s = notify(db, channel_notice(value.channel)); !s) return s;
      }
    }
  }
  std::vector<PgStatement> statements;
  append_step(step, statements);
  std::size_t failed_at = 0;
  return db.pipeline(statements, &failed_at);
}

// Fast path: BEGIN, then for each step its lease check and statements, then COMMIT, all in one
// pipeline. If any step fails, the whole batch fails. The fast path is not used when some ending
// step has values to give back, because apply_step has to read those jobs first.
std::vector<Status> PgStore::commit_steps(const std::vector<const RunStep*>& steps) {
  // Steps whose owners hold their leases and that give no values back
  // (nearly always): one pipeline, one round trip for all of them.
  if (std::none_of(steps.begin(), steps.end(),
                   [](const RunStep* step) { return step->end && !step->end->undelivered.empty(); })) {
    std::vector<PgStatement> statements{{"BEGIN", {}}};
    for (const RunStep* step : steps) {
      statements.push_back(lease_check(step->id, step->owner, step->now_ms));
      append_step(*step, statements);
    }
    statements.push_back({"COMMIT", {}});
    Result<Lease> lease = acquire();
    if (lease) {
      std::size_t failed_at = 0;
      Status committed = (*lease)->pipeline(statements, &failed_at);
      // Success means every step committed, so each one gets success.
      if (committed) return std::vector<Status>(steps.size(), Status::success());
      // failed_at other than kNotSent means the pipeline was sent. If the connection then broke,
      // the COMMIT may or may not have taken effect, so every step gets the same error saying so.
      if ((*lease)->broken() && failed_at != PgConnection::kNotSent) {
        // Sent whole: whether the server committed it is not known.
        Error unknown{committed.error() + " (while committing: the store holds the steps whole or not at all)"};
        return std::vector<Status>(steps.size(), unknown);
      }
      (void)(*lease)->exec("ROLLBACK");
    }
    // A lease that passed, a conflict, or no connection: each step on its
    // own terms below.
  }
  // Slow path: each step runs under a savepoint, so a step that fails is rolled back alone while
  // the others can still commit.
  std::vector<Status> results;
  Status committed = transaction([&](PgConnection& db) -> Status {
    // Results from an earlier attempt are cleared because the transaction can run this body again.
    results.clear();
    // With a single step there is nothing to keep apart, so the step's own failure aborts the
    // transaction.
    if (steps.size() == 1) {  // nothing to keep apart: the transaction is the step's
      results.push_back(apply_step(db, *steps.front()));
      return results.front();
    }
    for (const RunStep* step : steps) {
      if (Status s = db.exec("SAVEPOINT step"); !s) return s;
      Status applied = apply_step(db, *step);
      // On a broken connection no further statement can be sent, so the error ends the whole
      // transaction.
      if (db.broken()) return applied;
      // A conflict runs the whole transaction again.
      if (!applied && db.conflicted()) return applied;
      if (!applied) {
        // Rolling back to the savepoint undoes this step's statements and clears the aborted
        // state, so the later steps can still run.
        if (Status s = db.exec("ROLLBACK TO SAVEPOINT step"); !s) return s;
      }
      // The savepoint is released on both paths, so its name can be used again by the next step.
      if (Status s = db.exec("RELEASE SAVEPOINT step"); !s) return s;
      results.push_back(std::move(applied));
    }
    return Status::success();
  });
  // When the transaction as a whole fails, every step gets its error and any earlier per-step
  // results are replaced.
  if (!committed) results.assign(steps.size(), committed);
  return results;
}

// Returns the job's arg only when the job moves from suspended to pending. A missing job, a job
// that is not suspended, or a check that leaves the job unchanged all give an empty optional and
// write nothing. `decide` sees channels that stay locked until the commit.
Result<std::optional<std::string>> PgStore::resume_job(std::string_view id, std::string_view owner, int64_t now_ms,
                                                       uint64_t job, const ResumeDecision& decide) {
  std::optional<std::string> resumed;
  Status done = transaction([&](PgConnection& db) -> Status {
    resumed.reset();
    if (Status s = check_owner(db, id, owner, now_ms); !s) return s;
    Result<std::optional<StoredJob>> stored = read_job(db, id, job);
    if (!stored) return std::move(stored).take_error();
    if (!*stored || (*stored)->state != StoredJob::State::kSuspended) return Status::success();
    PgChannels channels(db);
    Result<WaitCheck> decided = decide(**stored, channels);
    if (!decided) return std::move(decided).take_error();
    std::optional<StoredJob> next = job_after_check(std::move(**stored), std::move(*decided));
    if (!next) return Status::success();
    if (Status s = put_job(db, id, *next); !s) return s;
    if (next->state == StoredJob::State::kPending) resumed = std::move(next->arg);
    return Status::success();
  });
  if (!done) return std::move(done).take_error();
  return resumed;
}

// Only the current owner can release the run. lease_until 0 lets claim_next_run take it at once,
// and notice "r" goes out only when a row was changed.
Status PgStore::release_run(std::string_view id, std::string_view owner) {
  return transaction([&](PgConnection& db) -> Status {
    Result<PgRows> released = db.query(
        "UPDATE flowloom.runs SET owner = NULL, lease_until = 0 WHERE id = $1 AND owner = $2", {id, owner});
    if (!released) return std::move(released).take_error();
    return released->changed() > 0 ? notify(db, "r") : Status::success();
  });
}

Status PgStore::renew_leases(std::string_view owner, const std::vector<std::string>& runs, int64_t lease_until_ms) {
  // An empty list needs no round trip.
  if (runs.empty()) return Status::success();
  return transaction([&](PgConnection& db) -> Status {
    // Runs that this owner no longer holds are skipped silently, because the number of rows
    // updated is not checked.
    return status_of(db.query(
        "UPDATE flowloom.runs SET lease_until = $2 WHERE owner = $1"
        " AND id IN (SELECT jsonb_array_elements_text($3::jsonb))",
        {owner, lease_until_ms, channels_text(runs)}));
  });
}

// Rows below 'j' are fields. Their first character is a prefix that is cut off to give the field
// name. The kStepsKey row holds the step count, and the rows from 'j' up to 'k' are jobs.
Result<StoredRun> PgStore::load_run(std::string_view id) {
  StoredRun run;
  Status read = transaction([&](PgConnection& db) -> Status {
    run = StoredRun();
    // Three reads in one round trip.
    std::vector<PgRows> answers;
    std::size_t failed_at = 0;
    Status asked = db.pipeline(
        {{"SELECT request, status, coalesce(outcome, '') FROM flowloom.runs WHERE id = $1", {id}},
         {"SELECT key, text FROM flowloom.run_rows WHERE run = $1 AND (key < 'j' OR key = $2) ORDER BY key",
          {id, kStepsKey}},
         {std::string("SELECT ") + kJobColumns +
              " FROM flowloom.run_rows WHERE run = $1 AND key >= 'j' AND key < 'k' ORDER BY key",
          {id}}},
        &failed_at, &answers);
    if (!asked) return asked;
    const PgRows& head = answers[0];
    if (head.size() == 0) return Error{"no " + quoted_run(id) + " in the store", ErrorCode::kNotFound};
    run.id = std::string(id);
    run.request = head.text(0, 0);
    run.status = head.text(0, 1);
    run.outcome = head.text(0, 2);
    const PgRows& rows = answers[1];
    for (int row = 0; row < rows.size(); ++row) {
      const std::string key = rows.text(row, 0);
      if (key == kStepsKey) {
        // strtoull gives 0 for text that is not a number.
        run.steps = std::strtoull(rows.text(row, 1).c_str(), nullptr, 10);
      } else {
        run.fields.emplace_back(key.substr(1), rows.text(row, 1));
      }
    }
    for (int row = 0; row < answers[2].size(); ++row) run.jobs.push_back(job_of(answers[2], row, 0));
    return Status::success();
  });
  if (!read) return std::move(read).take_error();
  // For a run still running, the stored status is replaced by the one unfinished_run derives from
  // its jobs.
  if (run.status == "running") run.status = unfinished_run(run.id, run.jobs).status;
  return run;
}

Result<std::vector<UnfinishedRun>> PgStore::unfinished_runs() {
  std::vector<UnfinishedRun> runs;
  Status read = transaction([&](PgConnection& db) -> Status {
    runs.clear();
    // The LEFT JOIN keeps a running run with no job rows as one row whose job columns are NULL.
    // Ordering by id makes each run's rows contiguous.
    Result<PgRows> rows = db.query(std::string("SELECT runs.id, ") + kJobColumns +
                                   " FROM flowloom.runs LEFT JOIN flowloom.run_rows ON run = runs.id"
                                   " AND key >= 'j' AND key < 'k'"
                                   " WHERE runs.status = 'running' ORDER BY runs.id, key");
    if (!rows) return std::move(rows).take_error();
    std::vector<StoredJob> jobs;
    for (int row = 0; row < rows->size(); ++row) {
      jobs.clear();
      const std::string id = rows->text(row, 0);
      // The inner loop consumes one run's rows. A row with NULL job columns adds no job.
      for (; row < rows->size() && rows->text(row, 0) == id; ++row) {
        if (!rows->null(row, 1)) jobs.push_back(job_of(*rows, row, 1));
      }
      // Steps back so the outer ++row lands on the next run's first row. With ids a, a, b, the
      // inner loop stops at 2, --row makes 1, and the outer loop resumes at 2.
      --row;
      runs.push_back(unfinished_run(id, jobs));
    }
    return Status::success();
  });
  if (!read) return std::move(read).take_error();
  return runs;
}

}  // namespace flowloom
