// The durable runs of SqliteStore (sqlite_store.h).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "engine/json/json.h"
#include "engine/store/sqlite_channels.h"
#include "engine/store/sqlite_store.h"
#include "engine/store/stored_rows.h"

namespace flowloom {
namespace {

// The columns of a job's row, from `column` on: key, text, node, attempt,
// state, wait, waiting_on, due, taken, took.
StoredJob job_of(const SqliteStatement& row, int column) {
  StoredJob job;
  job.id = job_id_of_key(row.column_text(column));
  job.arg = row.column_text(column + 1);
  job.node = row.column_text(column + 2);
  job.attempt = static_cast<uint64_t>(row.column_int(column + 3));
  // state and waiting_on are read back from the forms put_job writes: the state's integer value,
  // and channels_text's text, which channels_of parses.
  job.state = static_cast<StoredJob::State>(row.column_int(column + 4));
  job.wait = row.column_text(column + 5);
  job.waiting_on = channels_of(row.column_text(column + 6));
  job.due_ms = row.column_int(column + 7);
  job.taken = row.column_text(column + 8);
  job.took = row.column_text(column + 9);
  return job;
}
// The column list that job_of reads in order. read_job, read_jobs and unfinished_runs select it;
// the last selects it after runs.id, hence job_of's column offset.
constexpr char kJobColumns[] = "key, text, node, attempt, state, wait, waiting_on, due, taken, took";

}  // namespace

// owner is coalesced, so a run with no owner reads as an empty owner. ended is true for 'finished'
// or 'failed'.
Result<SqliteStore::RunLease> SqliteStore::read_lease(std::string_view id) {
  auto query = database_->prepare("SELECT coalesce(owner, ''), lease_until, status FROM runs WHERE id = ?1");
  if (!query) return std::move(query).take_error();
  Result<bool> found = query->bind(1, id).step();
  if (!found) return std::move(found).take_error();
  if (!*found) return Error{"no " + quoted_run(id) + " in the store", ErrorCode::kNotFound};
  const std::string status = query->column_text(2);
  return RunLease{query->column_text(0), query->column_int(1), status == "finished" || status == "failed"};
}

Status SqliteStore::check_owner(std::string_view id, std::string_view owner, int64_t now_ms) {
  Result<RunLease> lease = read_lease(id);
  if (!lease) return std::move(lease).take_error();
  if (lease->ended) return Error{quoted_run(id) + " has ended", ErrorCode::kRunEnded};
  // A lease holds while until_ms >= now_ms. With until 1000, a check at now 1000 passes and one at
  // now 1001 fails with kRunHeld.
  if (lease->owner != owner || lease->until_ms < now_ms) {
    return Error{quoted_run(id) + " is no longer driven by this engine: its lease passed to another",
                 ErrorCode::kRunHeld};
  }
  return Status::success();
}

Status SqliteStore::put_job(std::string_view run, const StoredJob& job) {
  // INSERT OR REPLACE on the (run, key) primary key makes this both the first write of a job and
  // every later update of it.
  auto insert = database_->prepare(
      "INSERT OR REPLACE INTO run_rows (run, key, text, node, attempt, state, wait, waiting_on, due, taken, took)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  if (!insert) return std::move(insert).take_error();
  return insert->bind(1, run)
      .bind(2, job_key(job.id))
      .bind(3, job.arg)
      .bind(4, job.node)
      .bind(5, static_cast<int64_t>(job.attempt))
      .bind(6, static_cast<int64_t>(job.state))
      .bind(7, job.wait)
      .bind(8, channels_text(job.waiting_on))
      .bind(9, job.due_ms)
      .bind(10, job.taken)
      .bind(11, job.took)
      .run();
}

Status SqliteStore::put_row(std::string_view run, std::string_view key, std::string_view text) {
  auto upsert = database_->prepare("INSERT OR REPLACE INTO run_rows (run, key, text) VALUES (?1, ?2, ?3)");
  if (!upsert) return std::move(upsert).take_error();
  return upsert->bind(1, run).bind(2, key).bind(3, text).run();
}

Status SqliteStore::remove_row(std::string_view run, std::string_view key) {
  auto remove = database_->prepare("DELETE FROM run_rows WHERE run = ?1 AND key = ?2");
  if (!remove) return std::move(remove).take_error();
  return remove->bind(1, run).bind(2, key).run();
}

Result<std::vector<StoredJob>> SqliteStore::read_jobs(std::string_view run) {
  // Job rows are the keys from 'j' up to but not including 'k', so field rows (keys below 'j') are
  // not read. ORDER BY key gives the keys' byte order.
  auto query = database_->prepare(std::string("SELECT ") + kJobColumns +
                                  " FROM run_rows WHERE run = ?1 AND key >= 'j' AND key < 'k' ORDER BY key");
  if (!query) return std::move(query).take_error();
  query->bind(1, run);
  std::vector<StoredJob> jobs;
  for (;;) {
    Result<bool> row = query->step();
    if (!row) return std::move(row).take_error();
    if (!*row) return jobs;
    jobs.push_back(job_of(*query, 0));
  }
}

Status SqliteStore::create_run(const RunStart& start) {
  MutexLock lock(&mu_);
  return in_transaction([&]() -> Status {
    mu_.assert_held();
    auto exists = database_->prepare("SELECT 1 FROM runs WHERE id = ?1");
    if (!exists) return std::move(exists).take_error();
    Result<bool> found = exists->bind(1, start.id).step();
    if (!found) return std::move(found).take_error();
    // The check runs in the same transaction as the insert, and a duplicate id fails with
    // kInvalidRequest before anything is written.
    if (*found) return Error{"a run with id `" + start.id + "` exists already", ErrorCode::kInvalidRequest};
    auto insert = database_->prepare(
        "INSERT INTO runs (id, request, status, owner, lease_until) VALUES (?1, ?2, 'running', NULLIF(?3, ''), ?4)");
    if (!insert) return std::move(insert).take_error();
    insert->bind(1, start.id).bind(2, start.request).bind(3, start.owner).bind(4, start.lease_until_ms);
    if (Status s = insert->run(); !s) return s;
    for (const StoredFieldUpdate& field : start.fields) {
      // Fields with no value are skipped. A new run then stores its step count as "0" and its
      // entry job.
      if (field.second) {
        if (Status s = put_row(start.id, field_key(field.first), *field.second); !s) return s;
      }
    }
    if (Status s = put_row(start.id, kStepsKey, "0"); !s) return s;
    return put_job(start.id, start.entry);
  });
}

Status SqliteStore::claim_run(std::string_view id, std::string_view owner, int64_t lease_until_ms, int64_t now_ms) {
  MutexLock lock(&mu_);
  return in_transaction([&]() -> Status {
    mu_.assert_held();
    Result<RunLease> lease = read_lease(id);
    if (!lease) return std::move(lease).take_error();
    if (lease->ended) return Error{quoted_run(id) + " has ended", ErrorCode::kRunEnded};
    // A run is claimable when the caller already owns it or the other owner's lease has passed.
    // Another's lease until 1000 blocks a claim at now 1000 and gives way at now 1001.
    if (lease->owner != owner && lease->until_ms >= now_ms) {
      return Error{quoted_run(id) + " is driven by another engine, whose lease has not expired", ErrorCode::kRunHeld};
    }
    auto claim = database_->prepare("UPDATE runs SET owner = ?2, lease_until = ?3 WHERE id = ?1");
    if (!claim) return std::move(claim).take_error();
    return claim->bind(1, id).bind(2, owner).bind(3, lease_until_ms).run();
  });
}

Result<std::optional<std::string>> SqliteStore::claim_next_run(std::string_view owner, int64_t lease_until_ms,
                                                               int64_t now_ms, const std::vector<std::string>& skip) {
  MutexLock lock(&mu_);
  std::optional<std::string> claimed;
  Status done = in_transaction([&]() -> Status {
    mu_.assert_held();
    auto next = database_->prepare(
        "SELECT id FROM runs WHERE status = 'running' AND lease_until < ?1"
        " AND id NOT IN (SELECT value FROM json_each(?2)) ORDER BY lease_until LIMIT 1");
    if (!next) return std::move(next).take_error();
    Result<bool> found = next->bind(1, now_ms).bind(2, channels_text(skip)).step();
    if (!found) return std::move(found).take_error();
    if (!*found) return Status::success();
    // The id is copied out before the reset releases the row it came from. The reset also ends
    // this read before the same table is updated.
    claimed = next->column_text(0);
    next->reset();
    auto claim = database_->prepare("UPDATE runs SET owner = ?2, lease_until = ?3 WHERE id = ?1");
    if (!claim) return std::move(claim).take_error();
    return claim->bind(1, *claimed).bind(2, owner).bind(3, lease_until_ms).run();
  });
  if (!done) return std::move(done).take_error();
  return claimed;
}

Status SqliteStore::apply_step(const RunStep& step) {
  if (Status s = check_owner(step.id, step.owner, step.now_ms); !s) return s;
  // An ending step first gives back what its undelivered jobs took, because give_back reads each
  // job's row. Only then are all rows but the step count deleted, and the run loses its owner.
  if (step.end) {
    for (uint64_t job : step.end->undelivered) {
      if (Status s = give_back(step.id, job); !s) return s;
    }
    auto rows = database_->prepare("DELETE FROM run_rows WHERE run = ?1 AND key != ?2");
    if (!rows) return std::move(rows).take_error();
    if (Status s = rows->bind(1, step.id).bind(2, kStepsKey).run(); !s) return s;
    auto end = database_->prepare("UPDATE runs SET status = ?2, outcome = ?3, owner = NULL WHERE id = ?1");
    if (!end) return std::move(end).take_error();
    end->bind(1, step.id).bind(2, step.end->ok ? "finished" : "failed").bind(3, step.end->outcome);
    if (Status s = end->run(); !s) return s;
    return put_row(step.id, kStepsKey, std::to_string(step.steps));
  }
  // Jobs before the done ones: a job sent and finished within one step is
  // in both, and is gone at the end (ids are never used again).
  for (const StoredJob& job : step.jobs) {
    if (Status s = put_job(step.id, job); !s) return s;
  }
  for (uint64_t job : step.done) {
    if (Status s = remove_row(step.id, job_key(job)); !s) return s;
  }
  for (const StoredFieldUpdate& field : step.fields) {
    Status s = field.second ? put_row(step.id, field_key(field.first), *field.second)
                            : remove_row(step.id, field_key(field.first));
    if (!s) return s;
  }
  return put_row(step.id, kStepsKey, std::to_string(step.steps));
}

std::vector<Status> SqliteStore::commit_steps(const std::vector<const RunStep*>& steps) {
  MutexLock lock(&mu_);
  std::vector<Status> results;
  results.reserve(steps.size());
  Status committed = in_transaction([&]() -> Status {
    mu_.assert_held();
    if (steps.size() == 1) {  // nothing to keep apart: the transaction is the step's
      results.push_back(apply_step(*steps.front()));
      return results.front();
    }
    // Each step gets its own savepoint. A failing step is rolled back alone and gets its error in
    // results, while the others still commit with the transaction.
    for (const RunStep* step : steps) {
      if (Status s = database_->run("SAVEPOINT step"); !s) return s;
      Status applied = apply_step(*step);
      // A full disk or an I/O error may end the whole transaction: every
      // step in it is then lost, and fails with that error.
      if (!database_->in_transaction()) return applied;
      if (!applied) (void)database_->run("ROLLBACK TO step");
      if (Status s = database_->run("RELEASE step"); !s) return s;
      results.push_back(std::move(applied));
    }
    return Status::success();
  });
  // If the transaction itself fails (begin, commit, or a step that ended it), every step's result
  // becomes that error, since none was kept. With no steps, results stays empty.
  if (!committed) results.assign(steps.size(), committed);
  return results;
}

Status SqliteStore::give_back(std::string_view run, uint64_t job) {
  Result<std::optional<StoredJob>> stored = read_job(run, job);
  if (!stored) return std::move(stored).take_error();
  // A job whose row is gone has nothing to give back. Otherwise each value it took is inserted
  // again under its old seq.
  if (!*stored) return Status::success();
  Result<std::vector<TookValue>> took = took_values(run, (*stored)->took);
  if (!took) return std::move(took).take_error();
  auto insert = database_->prepare("INSERT INTO channel_values (seq, channel, value) VALUES (?1, ?2, ?3)");
  if (!insert) return std::move(insert).take_error();
  for (const TookValue& value : *took) {
    // Its own place again: before every value published after it.
    if (Status s = insert->bind(1, value.seq).bind(2, value.channel).bind(3, value.text).run(); !s) return s;
  }
  return Status::success();
}

Result<std::optional<StoredJob>> SqliteStore::read_job(std::string_view run, uint64_t job) {
  auto query =
      database_->prepare(std::string("SELECT ") + kJobColumns + " FROM run_rows WHERE run = ?1 AND key = ?2");
  if (!query) return std::move(query).take_error();
  Result<bool> found = query->bind(1, run).bind(2, job_key(job)).step();
  if (!found) return std::move(found).take_error();
  if (!*found) return std::optional<StoredJob>();
  return std::optional<StoredJob>(job_of(*query, 0));
}


Result<std::optional<std::string>> SqliteStore::resume_job(std::string_view id, std::string_view owner,
                                                           int64_t now_ms, uint64_t job,
                                                           const ResumeDecision& decide) {
  MutexLock lock(&mu_);
  std::optional<std::string> resumed;
  Status done = in_transaction([&]() -> Status {
    mu_.assert_held();
    if (Status s = check_owner(id, owner, now_ms); !s) return s;
    Result<std::optional<StoredJob>> stored = read_job(id, job);
    if (!stored) return std::move(stored).take_error();
    // Only a suspended job is looked at. A missing job, or one in any other state, leaves the
    // transaction with nothing written and an empty answer.
    if (!*stored || (*stored)->state != StoredJob::State::kSuspended) return Status::success();
    // The channels read and write through the same database inside this transaction. Values the
    // decision takes are therefore removed only if the job's update commits too.
    SqliteChannels channels(*database_);
    Result<WaitCheck> decided = decide(**stored, channels);
    if (!decided) return std::move(decided).take_error();
    std::optional<StoredJob> next = job_after_check(std::move(**stored), std::move(*decided));
    if (!next) return Status::success();
    if (Status s = put_job(id, *next); !s) return s;
    // Only a job that is now pending yields its arg, moved out after its row was written.
    if (next->state == StoredJob::State::kPending) resumed = std::move(next->arg);
    return Status::success();
  });
  if (!done) return std::move(done).take_error();
  return resumed;
}

Status SqliteStore::release_run(std::string_view id, std::string_view owner) {
  MutexLock lock(&mu_);
  // Matches only while the caller is still the owner, so a run another engine took meanwhile is
  // left unchanged and the call still succeeds. lease_until 0 makes the run claimable at once by
  // claim_next_run.
  auto release = database_->prepare("UPDATE runs SET owner = NULL, lease_until = 0 WHERE id = ?1 AND owner = ?2");
  if (!release) return std::move(release).take_error();
  return release->bind(1, id).bind(2, owner).run();
}

Status SqliteStore::renew_leases(std::string_view owner, const std::vector<std::string>& runs,
                                 int64_t lease_until_ms) {
  if (runs.empty()) return Status::success();
  MutexLock lock(&mu_);
  auto renew = database_->prepare(
      "UPDATE runs SET lease_until = ?2 WHERE owner = ?1 AND id IN (SELECT value FROM json_each(?3))");
  if (!renew) return std::move(renew).take_error();
  return renew->bind(1, owner).bind(2, lease_until_ms).bind(3, channels_text(runs)).run();
}

Result<StoredRun> SqliteStore::load_run(std::string_view id) {
  MutexLock lock(&mu_);
  if (Status s = database_->check_in_place(); !s) return std::move(s).take_error();
  StoredRun run;
  auto head = database_->prepare("SELECT request, status, coalesce(outcome, '') FROM runs WHERE id = ?1");
  if (!head) return std::move(head).take_error();
  Result<bool> found = head->bind(1, id).step();
  if (!found) return std::move(found).take_error();
  if (!*found) return Error{"no " + quoted_run(id) + " in the store", ErrorCode::kNotFound};
  run.id = std::string(id);
  run.request = head->column_text(0);
  run.status = head->column_text(1);
  run.outcome = head->column_text(2);
  auto rows = database_->prepare(
      "SELECT key, text FROM run_rows WHERE run = ?1 AND key < 'j' OR run = ?1 AND key = ?2");
  if (!rows) return std::move(rows).take_error();
  rows->bind(1, id).bind(2, kStepsKey);
  for (;;) {
    Result<bool> row = rows->step();
    if (!row) return std::move(row).take_error();
    if (!*row) break;
    const std::string key = rows->column_text(0);
    if (key == kStepsKey) {
      run.steps = std::strtoull(rows->column_text(1).c_str(), nullptr, 10);
    } else {
      // The key's first character is dropped to give the field's name.
      run.fields.emplace_back(key.substr(1), rows->column_text(1));
    }
  }
  Result<std::vector<StoredJob>> jobs = read_jobs(id);
  if (!jobs) return std::move(jobs).take_error();
  run.jobs = std::move(*jobs);
  // A running run's status is replaced by the one unfinished_run derives from its jobs.
  if (run.status == "running") run.status = unfinished_run(run.id, run.jobs).status;
  return run;
}

Result<std::vector<UnfinishedRun>> SqliteStore::unfinished_runs() {
  MutexLock lock(&mu_);
  if (Status s = database_->check_in_place(); !s) return std::move(s).take_error();
  // The LEFT JOIN keeps a running run with no job rows. Its one row has no job columns, and the
  // empty key column is taken as no job. Rows come sorted by id, so each run's jobs are
  // contiguous.
  auto query = database_->prepare(std::string("SELECT runs.id, ") + kJobColumns +
                                  " FROM runs LEFT JOIN run_rows ON run = runs.id AND key >= 'j' AND key < 'k'"
                                  " WHERE runs.status = 'running' ORDER BY runs.id, key");
  if (!query) return std::move(query).take_error();
  std::vector<UnfinishedRun> runs;
  std::string id;
  std::vector<StoredJob> jobs;
  for (;;) {
    Result<bool> row = query->step();
    if (!row) return std::move(row).take_error();
    std::string next = *row ? query->column_text(0) : std::string();
    // A run is flushed when the id changes or the rows end. With rows for runs a, a, b, the first
    // b row flushes a with two jobs, and the end of the rows flushes b.
    if (!id.empty() && (!*row || next != id)) {
      runs.push_back(unfinished_run(std::move(id), jobs));
      jobs.clear();
    }
    if (!*row) return runs;
    id = std::move(next);
    if (!query->column_text(1).empty()) jobs.push_back(job_of(*query, 1));
  }
}

}  // namespace flowloom
