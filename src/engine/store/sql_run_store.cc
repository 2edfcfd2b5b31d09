#include "engine/store/sql_run_store.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <unordered_set>
#include <utility>

#include "engine/json/json.h"
#include "engine/store/store_errors.h"
#include "engine/store/stored_rows.h"

namespace flowloom {

std::string channel_notice(std::string_view channel) {
  // A notification carries at most 8000 bytes: a longer name tells every
  // waiting run to look.
  return channel.size() < 4000 ? "c:" + std::string(channel) : std::string("c");
}

namespace {

using Ending = SqlSession::Ending;

// A run's head as a lease check (RunStatements::lease) reads it.
struct Lease {
  bool found = false;
  bool ended = false;
  std::string owner;  // "" when none
  bool live = false;  // the lease holds now, by the database's clock
};

Lease lease_of(const SqlRow& row) { return {true, row.text(0) != "running", std::string(row.text(1)), row.integer(2) != 0}; }

// Whether `owner` may change the run now.
Status check_owner(std::string_view id, std::string_view owner, const Lease& lease) {
  if (!lease.found) return no_such_run(id);
  if (lease.ended) return run_ended(id);
  if (lease.owner != owner || !lease.live) return lease_passed(id);
  return Status::success();
}

// Whether `owner` may claim the run now: its own, or nobody's lease holds.
Status check_claim(std::string_view id, std::string_view owner, const Lease& lease) {
  if (!lease.found) return no_such_run(id);
  if (lease.ended) return run_ended(id);
  if (lease.owner != owner && lease.live) return run_held(id);
  return Status::success();
}

// A store's channels inside one of its transactions (the caller's): a
// channel counted is locked until the transaction ends, where the database
// locks rows, so that no other engine takes its values meanwhile.
class SqlChannels final : public StoredChannels {
 public:
  SqlChannels(SqlSession& session, const RunStatements& sql) : session_(session), sql_(sql) {}

  // The lock first, then the count, in a statement of its own: it sees
  // what another engine's check took before the lock was granted.
  Result<std::optional<uint64_t>> count(std::string_view channel) override {
    bool known = false;
    uint64_t count = 0;
    const SqlStatement statements[] = {{sql_.channel_known, {channel}}, {sql_.channel_count, {channel}}};
    Status counted = session_.batch(statements, [&](std::size_t statement, const SqlRow& row) {
      if (statement == 0) known = true;
      if (statement == 1) count = static_cast<uint64_t>(row.integer(0));
    });
    if (!counted) return std::move(counted).take_error();
    if (!known) return std::optional<uint64_t>();
    return std::optional<uint64_t>(count);
  }

  Result<std::vector<Value>> take(std::string_view channel, uint64_t n) override {
    std::vector<Value> values;
    Status taken = session_.run({sql_.channel_take, {channel, static_cast<int64_t>(n)}},
                                [&](std::size_t, const SqlRow& row) {
                                  values.push_back(Value{row.integer(0), std::string(row.text(1))});
                                });
    if (!taken) return std::move(taken).take_error();
    // The channel is locked since it was counted: its values are there.
    if (values.size() != n) return Error{"channel `" + std::string(channel) + "` lost values while it was locked"};
    std::sort(values.begin(), values.end(), [](const Value& a, const Value& b) { return a.seq < b.seq; });
    return values;
  }

 private:
  SqlSession& session_;
  const RunStatements& sql_;
};

// A JSON array of texts.
std::string texts_json(const std::vector<std::string>& texts) { return channels_text(texts); }

}  // namespace

void SqlRunStore::notify(std::string_view notice, std::vector<SqlStatement>& batch) const {
  if (!sql_.notify.empty()) batch.push_back({sql_.notify, {notice}});
}

Status SqlRunStore::add_channel(std::string_view name) {
  return transaction(Access::kWrite,
                     [&](SqlSession& s) { return s.run({sql_.add_channel, {name}}, {}, Ending::kCommits); });
}

Status SqlRunStore::publish(std::string_view channel, std::string_view value) {
  const std::string notice = channel_notice(channel);
  bool published = false;
  Status done = transaction(Access::kWrite, [&](SqlSession& s) {
    published = false;
    std::vector<SqlStatement> batch{{sql_.publish, {channel, value}}};
    notify(notice, batch);
    return s.batch(batch, [&](std::size_t statement, const SqlRow&) { published |= statement == 0; },
                   Ending::kCommits);
  });
  if (!done) return done;
  return published ? Status::success() : Status(unknown_channel(channel));
}

Result<uint64_t> SqlRunStore::queued(std::string_view channel) {
  std::optional<uint64_t> count;
  Status read = transaction(Access::kRead, [&](SqlSession& s) {
    count.reset();
    return s.run({sql_.queued, {channel}}, [&](std::size_t, const SqlRow& row) { count = row.integer(0); },
                 Ending::kCommits);
  });
  if (!read) return std::move(read).take_error();
  if (!count) return unknown_channel(channel);
  return *count;
}

Result<std::vector<std::string>> SqlRunStore::take(std::string_view channel, uint64_t min, uint64_t max) {
  std::vector<std::string> values;
  Status taken = transaction(Access::kWrite, [&](SqlSession& s) -> Status {
    values.clear();
    SqlChannels channels(s, sql_);
    Result<std::optional<uint64_t>> queued = channels.count(channel);
    if (!queued) return std::move(queued).take_error();
    if (!*queued) return unknown_channel(channel);
    if (**queued < min) return Status::success();
    Result<std::vector<StoredChannels::Value>> took = channels.take(channel, std::min(**queued, max == 0 ? min : max));
    if (!took) return std::move(took).take_error();
    for (StoredChannels::Value& value : *took) values.push_back(std::move(value.text));
    return Status::success();
  });
  if (!taken) return std::move(taken).take_error();
  return values;
}

void SqlRunStore::append_rows(std::string_view sql, const std::vector<SqlValue>& leading, const RowsToWrite& rows,
                              const std::string& json, std::vector<SqlStatement>& batch) const {
  if (rows_in_json_) {
    batch.push_back({sql, leading});
    batch.back().params.push_back(json);
    return;
  }
  for (const std::vector<SqlValue>& row : rows.rows()) {
    batch.push_back({sql, leading});
    batch.back().params.insert(batch.back().params.end(), row.begin(), row.end());
  }
}

Status SqlRunStore::create_run(const RunStart& start) {
  RowsToWrite rows;
  for (const StoredFieldUpdate& field : start.fields) {
    if (field.second) rows.add_text(field_key(field.first), *field.second);
  }
  rows.add_job(start.entry);
  rows.add_text(kStepsKey, "0");  // last: see RunStatements::create_rows
  const std::string json = rows_in_json_ ? rows.json() : std::string();
  bool created = false;
  Status done = transaction(Access::kWrite, [&](SqlSession& s) {
    created = false;
    std::vector<SqlStatement> batch{{sql_.create_run, {start.id, start.request, start.owner, start.lease_ms}}};
    append_rows(sql_.create_rows, {start.id}, rows, json, batch);
    if (start.owner.empty()) notify(kClaimableNotice, batch);
    return s.batch(batch, [&](std::size_t statement, const SqlRow&) { created |= statement == 0; },
                   Ending::kCommits);
  });
  if (!done) return done;
  return created ? Status::success() : Status(run_exists(start.id));
}

Status SqlRunStore::claim_run(std::string_view id, std::string_view owner, int64_t lease_ms) {
  Lease lease;
  Status done = transaction(Access::kWrite, [&](SqlSession& s) {
    lease = Lease();
    const SqlStatement batch[] = {{sql_.lease, {id}}, {sql_.claim, {id, owner, lease_ms}}};
    return s.batch(batch, [&](std::size_t statement, const SqlRow& row) {
      if (statement == 0) lease = lease_of(row);
    }, Ending::kCommits);
  });
  if (!done) return done;
  return check_claim(id, owner, lease);
}

Result<std::optional<std::string>> SqlRunStore::claim_next_run(std::string_view owner, int64_t lease_ms,
                                                               const std::vector<std::string>& skip) {
  const std::string skipped = texts_json(skip);
  std::optional<std::string> claimed;
  Status done = transaction(Access::kWrite, [&](SqlSession& s) {
    claimed.reset();
    return s.run({sql_.claim_next, {owner, lease_ms, skipped}},
                 [&](std::size_t, const SqlRow& row) { claimed = std::string(row.text(0)); }, Ending::kCommits);
  });
  if (!done) return std::move(done).take_error();
  return claimed;
}

SqlRunStore::StepWrites SqlRunStore::writes_of(const RunStep& step) const {
  StepWrites writes;
  RowsToWrite& rows = writes.rows;
  rows.add_text(kStepsKey, rows.keep(std::to_string(step.steps)));
  if (step.end) {  // its rows all go but the step count
    if (rows_in_json_) writes.rows_json = rows.json();
    return writes;
  }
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
  if (rows_in_json_) {
    writes.rows_json = rows.json();
    writes.removed_json = removed.json();
  }
  return writes;
}

void SqlRunStore::append_writes(const RunStep& step, const StepWrites& writes, std::vector<SqlStatement>& batch) const {
  const char* const status = step.end && step.end->ok ? "finished" : "failed";
  if (sql_.writes_check_lease) {
    if (step.end) {
      batch.push_back({sql_.end_step, {step.id, step.owner, writes.rows_json, status, step.end->outcome}});
    } else {
      batch.push_back({sql_.step, {step.id, step.owner, writes.rows_json, writes.removed_json}});
    }
    return;
  }
  if (step.end) {
    batch.push_back({sql_.remove_all_rows, {step.id}});
    append_rows(sql_.put_rows, {step.id}, writes.rows, writes.rows_json, batch);
    batch.push_back({sql_.end_run, {step.id, status, step.end->outcome}});
    return;
  }
  append_rows(sql_.put_rows, {step.id}, writes.rows, writes.rows_json, batch);
  append_rows(sql_.remove_rows, {step.id}, writes.removed, writes.removed_json, batch);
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
                                    const std::vector<StepWrites>& writes, std::vector<Status>& results) const {
  std::vector<SqlStatement> batch;  // one statement a step
  for (std::size_t i = 0; i < steps.size(); ++i) append_writes(*steps[i], writes[i], batch);
  std::vector<Lease> leases(steps.size());
  Status sent = session.batch(
      batch, [&](std::size_t statement, const SqlRow& row) { leases[statement] = lease_of(row); }, Ending::kCommits);
  if (!sent) return sent;
  for (std::size_t i = 0; i < steps.size(); ++i) results.push_back(check_owner(steps[i]->id, steps[i]->owner, leases[i]));
  return Status::success();
}

Status SqlRunStore::write_one_by_one(SqlSession& session, const std::vector<const RunStep*>& steps,
                                     const std::vector<StepWrites>& writes, std::vector<Status>& results) const {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    Result<Status> applied = apply_step(session, *steps[i], writes[i]);
    if (!applied) return std::move(applied).take_error();
    results.push_back(std::move(*applied));
  }
  return Status::success();
}

Result<Status> SqlRunStore::apply_step(SqlSession& session, const RunStep& step, const StepWrites& writes) const {
  Lease lease;
  Status read = session.run({sql_.lease, {step.id}}, [&](std::size_t, const SqlRow& row) { lease = lease_of(row); });
  if (!read) return std::move(read).take_error();
  if (Status held = check_owner(step.id, step.owner, lease); !held) return held;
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
  const std::string keys_text = texts_json(keys);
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
  const std::string json = rows_in_json_ ? rows.json() : std::string();
  std::vector<SqlStatement> batch;
  append_rows(sql_.give_back, {}, rows, json, batch);
  for (const std::string& notice : notices) notify(notice, batch);
  return session.batch(batch, {});
}

Result<std::optional<std::string>> SqlRunStore::resume_job(std::string_view id, std::string_view owner, uint64_t job,
                                                           const ResumeDecision& decide) {
  const std::string key = job_key(job);
  std::optional<std::string> resumed;
  Status done = transaction(Access::kWrite, [&](SqlSession& s) -> Status {
    resumed.reset();
    Lease lease;
    std::optional<StoredJob> stored;
    const SqlStatement reads[] = {{sql_.lease, {id}}, {sql_.read_job, {id, key}}};
    Status read = s.batch(reads, [&](std::size_t statement, const SqlRow& row) {
      if (statement == 0) lease = lease_of(row);
      if (statement == 1) stored = job_of(row, 0);
    });
    if (!read) return read;
    if (Status checked = check_owner(id, owner, lease); !checked) return checked;
    if (!stored || stored->state != StoredJob::State::kSuspended) return Status::success();
    SqlChannels channels(s, sql_);
    Result<WaitCheck> decided = decide(*stored, channels);
    if (!decided) return std::move(decided).take_error();
    std::optional<StoredJob> next = job_after_check(std::move(*stored), std::move(*decided));
    if (!next) return Status::success();
    RowsToWrite rows;
    rows.add_job(*next);
    const std::string json = rows_in_json_ ? rows.json() : std::string();
    std::vector<SqlStatement> put;
    const std::vector<SqlValue> leading =
        sql_.writes_check_lease ? std::vector<SqlValue>{id, owner} : std::vector<SqlValue>{id};
    append_rows(sql_.put_rows, leading, rows, json, put);
    if (Status written = s.batch(put, {}, Ending::kCommits); !written) return written;
    if (next->state == StoredJob::State::kPending) resumed = std::move(next->arg);
    return Status::success();
  });
  if (!done) return std::move(done).take_error();
  return resumed;
}

Status SqlRunStore::release_run(std::string_view id, std::string_view owner) {
  return transaction(Access::kWrite, [&](SqlSession& s) {
    std::vector<SqlStatement> batch{{sql_.release, {id, owner}}};
    notify(kClaimableNotice, batch);
    return s.batch(batch, {}, Ending::kCommits);
  });
}

Status SqlRunStore::renew_leases(std::string_view owner, const std::vector<std::string>& runs, int64_t lease_ms) {
  if (runs.empty()) return Status::success();
  const std::string ids = texts_json(runs);
  return transaction(Access::kWrite,
                     [&](SqlSession& s) { return s.run({sql_.renew, {owner, ids, lease_ms}}, {}, Ending::kCommits); });
}

Result<StoredRun> SqlRunStore::load_run(std::string_view id) {
  StoredRun run;
  bool found = false;
  Status read = transaction(Access::kRead, [&](SqlSession& s) {
    run = StoredRun();
    found = false;
    return s.run({sql_.load, {id}}, [&](std::size_t, const SqlRow& row) {
      if (!found) {
        found = true;
        run.request = row.text(0);
        run.status = row.text(1);
        run.outcome = row.text(2);
      }
      const std::string_view key = row.text(3);
      if (key == kStepsKey) {
        run.steps = std::strtoull(std::string(row.text(4)).c_str(), nullptr, 10);
      } else if (key.starts_with('f')) {
        run.fields.emplace_back(key.substr(1), row.text(4));
      } else if (key.starts_with('j')) {
        run.jobs.push_back(job_of(row, 3));
      }
    }, Ending::kCommits);
  });
  if (!read) return std::move(read).take_error();
  if (!found) return no_such_run(id);
  run.id = std::string(id);
  if (run.status == "running") run.status = unfinished_run(run.id, run.jobs).status;
  return run;
}

Result<std::vector<UnfinishedRun>> SqlRunStore::unfinished_runs() {
  std::vector<UnfinishedRun> runs;
  Status read = transaction(Access::kRead, [&](SqlSession& s) {
    runs.clear();
    // Rows come grouped by run, each run's jobs by id.
    std::string id;
    std::vector<StoredJob> jobs;
    Status listed = s.run({sql_.unfinished, {}}, [&](std::size_t, const SqlRow& row) {
      if (runs.empty() || row.text(0) != id) {
        if (!runs.empty()) runs.back() = unfinished_run(std::move(runs.back().id), jobs);
        jobs.clear();
        id = row.text(0);
        runs.push_back(UnfinishedRun{id, "", {}});
      }
      if (!row.null(1)) jobs.push_back(job_of(row, 1));
    }, Ending::kCommits);
    if (listed && !runs.empty()) runs.back() = unfinished_run(std::move(runs.back().id), jobs);
    return listed;
  });
  if (!read) return std::move(read).take_error();
  std::sort(runs.begin(), runs.end(), [](const UnfinishedRun& a, const UnfinishedRun& b) { return a.id < b.id; });
  return runs;
}

}  // namespace flowloom
