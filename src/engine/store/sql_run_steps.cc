// The steps of SqlRunStore (sql_run_store.h): a group of runs' steps
// committed together, each on its own terms.
#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include "engine/store/sql_run_store.h"
#include "engine/store/store_errors.h"
#include "engine/store/stored_rows.h"

namespace flowloom {
namespace {

using Ending = SqlSession::Ending;

}  // namespace

SqlRunStore::StepWrites SqlRunStore::writes_of(const RunStep& step) {
  StepWrites writes;
  RowsToWrite& rows = writes.rows;
  // The step count is written for every step, even one that finishes the run.
  rows.add_text(kStepsKey, rows.keep(std::to_string(step.steps)));
  for (const HistoryEntry& entry : step.history) writes.history.add_history(entry);
  if (step.end && step.end->status == "finished") return writes;  // its rows all go but the step count
  // One write per row, the last given: a job sent and done within the step
  // (ids are never used again) or a field set and then removed only goes.
  RowsToWrite& removed = writes.removed;
  std::unordered_set<uint64_t> jobs(step.done.begin(), step.done.end());
  for (uint64_t job : step.done) removed.add({removed.keep(job_key(job))});
  for (auto job = step.jobs.rbegin(); job != step.jobs.rend(); ++job) {
    // The set starts with the done jobs, so a job done in this step is only removed. Walked from
    // the end, a job given twice is written as its last version.
    if (jobs.insert(job->id).second) rows.add_job(*job);
  }
  std::set<std::string_view> fields;
  for (auto field = step.fields.rbegin(); field != step.fields.rend(); ++field) {
    if (!fields.insert(field->first).second) continue;
    // The last value given to a field wins. A null means the field is removed.
    if (field->second) {
      rows.add_text(field_key(field->first), *field->second);
    } else {
      removed.add({removed.keep(field_key(field->first))});
    }
  }
  return writes;
}

void SqlRunStore::append_writes(const RunStep& step, StepWrites& writes, std::vector<SqlStatement>& batch) const {
  // Here one statement per step checks the lease and writes. Its parameters are id, owner, rows,
  // removals, then status, outcome and failure when the step ends, then history when it logs.
  if (sql_.writes_check_lease) {
    const bool logged = !step.history.empty();
    SqlStatement statement{step.end ? (logged ? sql_.logged_end_step : sql_.end_step)
                                    : (logged ? sql_.logged_step : sql_.step),
                           {step.id, step.owner, writes.rows.json(), writes.removed.json()}};
    if (step.end) statement.params.insert(statement.params.end(), {step.end->status, step.end->outcome, step.end->failure});
    if (logged) statement.params.push_back(writes.history.json());
    batch.push_back(std::move(statement));
    return;
  }
  // A finished run's rows all go before the step count is put back, since writes_of kept only that
  // row.
  if (step.end && step.end->status == "finished") batch.push_back({sql_.remove_all_rows, {step.id}});
  writes.rows.append(sql_.put_rows, {step.id}, rows_in_json_, batch);
  writes.removed.append(sql_.remove_rows, {step.id}, rows_in_json_, batch);
  writes.history.append(sql_.put_history, {step.id}, rows_in_json_, batch);
  if (step.end) batch.push_back({sql_.end_run, {step.id, step.end->status, step.end->outcome, step.end->failure}});
}

std::vector<Status> SqlRunStore::commit_steps(const std::vector<const RunStep*>& steps) {
  if (steps.empty()) return {};
  std::vector<StepWrites> writes;
  writes.reserve(steps.size());
  for (const RunStep* step : steps) writes.push_back(writes_of(*step));
  std::vector<Status> results;
  // A step that gives values back reads them first: where batches are
  // pipelined, it goes with the others in their savepoints below.
  const bool gives_back = std::any_of(steps.begin(), steps.end(), [](const RunStep* step) {
    return step->end && !step->end->undelivered.empty();
  });
  // The first pass runs unless the statements check their own leases and some step must first read
  // the values it gives back.
  if (!sql_.writes_check_lease || !gives_back) {  // nearly always
    bool statements_failed = false;
    Status committed = transaction(Access::kWrite, [&](SqlSession& s) -> Status {
      results.clear();
      statements_failed = false;
      Status sent = sql_.writes_check_lease ? write_pipelined(s, steps, writes, results)
                                            : write_one_by_one(s, steps, writes, results);
      // The statements failed while the transaction as a whole did not. The steps are then retried
      // one by one below, so one bad step does not sink the rest.
      statements_failed = !sent && !s.failed_whole();
      return sent;
    });
    if (committed) return results;
    // A whole-transaction failure is every step's result.
    if (!statements_failed) return std::vector<Status>(steps.size(), committed);
  }
  // Each step on its own terms: one that fails leaves the others whole.
  Status committed = transaction(Access::kWrite, [&](SqlSession& s) -> Status {
    results.clear();
    for (std::size_t i = 0; i < steps.size(); ++i) {
      // Each step runs in a savepoint. A step refused by its lease is recorded as its own result,
      // while an error from the session fails the whole transaction.
      Result<Status> applied = s.in_savepoint([&] {
        Result<Status> step = apply_step(s, *steps[i], writes[i]);
        return step ? std::move(*step) : Status(std::move(step).take_error());
      });
      if (!applied) return std::move(applied).take_error();
      results.push_back(std::move(*applied));
    }
    return Status::success();
  });
  // When the transaction fails, every step gets the same error, even the ones that succeeded.
  if (!committed) results.assign(steps.size(), committed);
  return results;
}

Status SqlRunStore::write_pipelined(SqlSession& session, const std::vector<const RunStep*>& steps,
                                    std::vector<StepWrites>& writes, std::vector<Status>& results) const {
  std::vector<SqlStatement> batch;  // one statement a step
  for (std::size_t i = 0; i < steps.size(); ++i) append_writes(*steps[i], writes[i], batch);
  // One statement per step, so statement i's row is step i's lease. A statement that returns no
  // row leaves a default lease.
  std::vector<RunLease> leases(steps.size());
  Status sent = session.batch(
      batch, [&](std::size_t statement, const SqlRow& row) { leases[statement] = RunLease::of(row); },
      Ending::kCommits);
  if (!sent) return sent;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // Whether the step wrote is judged from the lease row its statement returned.
    results.push_back(leases[i].lets_change(steps[i]->id, steps[i]->owner));
  }
  return Status::success();
}

Status SqlRunStore::write_one_by_one(SqlSession& session, const std::vector<const RunStep*>& steps,
                                     std::vector<StepWrites>& writes, std::vector<Status>& results) const {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    Result<Status> applied = apply_step(session, *steps[i], writes[i]);
    if (!applied) return std::move(applied).take_error();
    results.push_back(std::move(*applied));
  }
  return Status::success();
}

Result<Status> SqlRunStore::apply_step(SqlSession& session, const RunStep& step, StepWrites& writes) const {
  RunLease lease;
  Status read =
      session.run({sql_.lease, {step.id}}, [&](std::size_t, const SqlRow& row) { lease = RunLease::of(row); });
  if (!read) return std::move(read).take_error();
  // A lease not held is this step's own result: nothing is written, and the other steps go on.
  if (Status held = lease.lets_change(step.id, step.owner); !held) return held;
  if (step.end && !step.end->undelivered.empty()) {
    // Values are given back before the step's own writes.
    if (Status given = give_back(session, step); !given) return std::move(given).take_error();
  }
  std::vector<SqlStatement> batch;
  append_writes(step, writes, batch);
  if (Status written = session.batch(batch, {}); !written) return std::move(written).take_error();
  return Status::success();
}

Status SqlRunStore::give_back(SqlSession& session, const RunStep& step) const {
  Result<std::vector<StoredJob>> jobs = read_jobs(session, step.id, step.end->undelivered);
  if (!jobs) return std::move(jobs).take_error();
  // A run kept to be retried keeps its jobs, waiting again for values.
  std::vector<StoredJob> waiting_again;  // borrowed by `reverted`
  // A finished run's jobs are not reverted. Other runs keep the jobs that took values, now waiting
  // again.
  if (step.end->status != "finished") {
    for (const StoredJob& job : *jobs) {
      if (!job.took.empty()) waiting_again.push_back(job_given_back(job));
    }
  }
  RowsToWrite reverted;
  for (const StoredJob& job : waiting_again) reverted.add_job(job);
  std::vector<SqlStatement> batch;
  if (!reverted.empty()) reverted.append(sql_.put_rows,
                  sql_.writes_check_lease ? std::vector<SqlValue>{step.id, step.owner} : std::vector<SqlValue>{step.id},
                  rows_in_json_, batch);
  RowsToWrite values;
  if (Status given = append_give_back(step.id, *jobs, values, batch); !given) return given;
  return session.batch(batch, {});
}

Result<std::vector<StoredJob>> SqlRunStore::read_jobs(SqlSession& session, std::string_view id,
                                                       const std::vector<uint64_t>& ids) const {
  std::vector<std::string> keys;
  for (uint64_t job : ids) keys.push_back(job_key(job));
  const std::string keys_text = channels_text(keys);
  std::vector<StoredJob> jobs;
  Status read = session.run({sql_.read_jobs, {id, keys_text}},
                            [&](std::size_t, const SqlRow& row) { jobs.push_back(job_of(row, 0)); });
  if (!read) return std::move(read).take_error();
  return jobs;
}

Status SqlRunStore::append_give_back(std::string_view id, const std::vector<StoredJob>& jobs, RowsToWrite& rows,
                                     std::vector<SqlStatement>& batch) const {
  // Each value to its own place: before every value published after it.
  std::set<std::string> notices;
  for (const StoredJob& job : jobs) {
    Result<std::vector<TookValue>> taken = took_values(id, job.took);
    if (!taken) return std::move(taken).take_error();
    for (TookValue& value : *taken) {
      notices.insert(channel_notice(value.channel));
      // The value's original seq is kept so it returns to its place among the channel's values.
      rows.add({value.seq, rows.keep(std::move(value.channel)), rows.keep(std::move(value.text))});
    }
  }
  if (rows.empty()) return Status::success();
  rows.append(sql_.give_back, {}, rows_in_json_, batch);
  // The notices follow the give_back statement in the batch.
  for (const std::string& notice : notices) notify(rows.keep(notice), batch);
  return Status::success();
}

}  // namespace flowloom
