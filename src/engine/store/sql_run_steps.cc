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
  rows.add_text(kStepsKey, rows.keep(std::to_string(step.steps)));
  if (step.end) return writes;  // its rows all go but the step count
  // One write per row, the last given: a job sent and done within the step
  // (ids are never used again) or a field set and then removed only goes.
  RowsToWrite& removed = writes.removed;
  std::unordered_set<uint64_t> jobs(step.done.begin(), step.done.end());
  for (uint64_t job : step.done) removed.add({removed.keep(job_key(job))});
  for (auto job = step.jobs.rbegin(); job != step.jobs.rend(); ++job) {
    if (jobs.insert(job->id).second) rows.add_job(*job);
  }
  std::set<std::string_view> fields;
  for (auto field = step.fields.rbegin(); field != step.fields.rend(); ++field) {
    if (!fields.insert(field->first).second) continue;
    if (field->second) {
      rows.add_text(field_key(field->first), *field->second);
    } else {
      removed.add({removed.keep(field_key(field->first))});
    }
  }
  return writes;
}

void SqlRunStore::append_writes(const RunStep& step, StepWrites& writes, std::vector<SqlStatement>& batch) const {
  const char* const status = step.end && step.end->ok ? "finished" : "failed";
  if (sql_.writes_check_lease) {
    if (step.end) {
      batch.push_back({sql_.end_step, {step.id, step.owner, writes.rows.json(), status, step.end->outcome}});
    } else {
      batch.push_back({sql_.step, {step.id, step.owner, writes.rows.json(), writes.removed.json()}});
    }
    return;
  }
  if (step.end) {
    batch.push_back({sql_.remove_all_rows, {step.id}});
    writes.rows.append(sql_.put_rows, {step.id}, rows_in_json_, batch);
    batch.push_back({sql_.end_run, {step.id, status, step.end->outcome}});
    return;
  }
  writes.rows.append(sql_.put_rows, {step.id}, rows_in_json_, batch);
  writes.removed.append(sql_.remove_rows, {step.id}, rows_in_json_, batch);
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
  if (!sql_.writes_check_lease || !gives_back) {  // nearly always
    bool statements_failed = false;
    Status committed = transaction(Access::kWrite, [&](SqlSession& s) -> Status {
      results.clear();
      statements_failed = false;
      Status sent = sql_.writes_check_lease ? write_pipelined(s, steps, writes, results)
                                            : write_one_by_one(s, steps, writes, results);
      statements_failed = !sent && !s.failed_whole();
      return sent;
    });
    if (committed) return results;
    if (!statements_failed) return std::vector<Status>(steps.size(), committed);
  }
  // Each step on its own terms: one that fails leaves the others whole.
  Status committed = transaction(Access::kWrite, [&](SqlSession& s) -> Status {
    results.clear();
    for (std::size_t i = 0; i < steps.size(); ++i) {
      Result<Status> applied = s.in_savepoint([&] {
        Result<Status> step = apply_step(s, *steps[i], writes[i]);
        return step ? std::move(*step) : Status(std::move(step).take_error());
      });
      if (!applied) return std::move(applied).take_error();
      results.push_back(std::move(*applied));
    }
    return Status::success();
  });
  if (!committed) results.assign(steps.size(), committed);
  return results;
}

Status SqlRunStore::write_pipelined(SqlSession& session, const std::vector<const RunStep*>& steps,
                                    std::vector<StepWrites>& writes, std::vector<Status>& results) const {
  std::vector<SqlStatement> batch;  // one statement a step
  for (std::size_t i = 0; i < steps.size(); ++i) append_writes(*steps[i], writes[i], batch);
  std::vector<RunLease> leases(steps.size());
  Status sent = session.batch(
      batch, [&](std::size_t statement, const SqlRow& row) { leases[statement] = RunLease::of(row); },
      Ending::kCommits);
  if (!sent) return sent;
  for (std::size_t i = 0; i < steps.size(); ++i) {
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
  if (Status held = lease.lets_change(step.id, step.owner); !held) return held;
  if (step.end && !step.end->undelivered.empty()) {
    if (Status given = give_back(session, step); !given) return std::move(given).take_error();
  }
  std::vector<SqlStatement> batch;
  append_writes(step, writes, batch);
  if (Status written = session.batch(batch, {}); !written) return std::move(written).take_error();
  return Status::success();
}

Status SqlRunStore::give_back(SqlSession& session, const RunStep& step) const {
  std::vector<std::string> keys;
  for (uint64_t job : step.end->undelivered) keys.push_back(job_key(job));
  const std::string keys_text = channels_text(keys);
  std::vector<std::string> tooks;
  if (Status s = session.run({sql_.read_took, {step.id, keys_text}},
                             [&](std::size_t, const SqlRow& row) { tooks.emplace_back(row.text(0)); });
      !s) {
    return s;
  }
  // Each value to its own place: before every value published after it.
  std::vector<TookValue> values;
  for (const std::string& took : tooks) {
    Result<std::vector<TookValue>> taken = took_values(step.id, took);
    if (!taken) return std::move(taken).take_error();
    values.insert(values.end(), taken->begin(), taken->end());
  }
  if (values.empty()) return Status::success();
  RowsToWrite rows;
  std::set<std::string> notices;
  for (const TookValue& value : values) {
    rows.add({value.seq, value.channel, value.text});
    notices.insert(channel_notice(value.channel));
  }
  std::vector<SqlStatement> batch;
  rows.append(sql_.give_back, {}, rows_in_json_, batch);
  for (const std::string& notice : notices) notify(notice, batch);
  return session.batch(batch, {});
}

}  // namespace flowloom
