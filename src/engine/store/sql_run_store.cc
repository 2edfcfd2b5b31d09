// SqlRunStore's channels, and its runs but their steps (sql_run_steps.cc).
#include "engine/store/sql_run_store.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "engine/store/store_errors.h"
#include "engine/store/stored_rows.h"

namespace flowloom {

// For example, "orders" gives "c:orders"; a name of 4000 bytes or more gives "c" alone.
std::string channel_notice(std::string_view channel) {
  // A notification carries at most 8000 bytes: a longer name tells every
  // waiting run to look.
  return channel.size() < 4000 ? "c:" + std::string(channel) : std::string("c");
}

namespace {

using Ending = SqlSession::Ending;

// A store's channels inside one of its transactions (the caller's): a
// channel counted is locked until the transaction ends, where the database
// locks rows, so that no other engine takes its values meanwhile.
class SqlChannels final : public StoredChannels {
 public:
  // Borrows both, so it is used only inside the transaction that gave `session`.
  SqlChannels(SqlSession& session, const RunStatements& sql) : session_(session), sql_(sql) {}

  // The lock first, then the count, in a statement of its own: it sees
  // what another engine's check took before the lock was granted.
  Result<std::optional<uint64_t>> count(std::string_view channel) override {
    bool known = false;
    uint64_t count = 0;
    const SqlStatement statements[] = {{sql_.channel_known, {channel}}, {sql_.channel_count, {channel}}};
    Status counted = session_.batch(statements, [&](std::size_t statement, const SqlRow& row) {
      // known turns true on any row of the first statement; count stays 0 when the second answers
      // none.
      if (statement == 0) known = true;
      if (statement == 1) count = static_cast<uint64_t>(row.integer(0));
    });
    // The batch stops at its first failing statement, whose error is passed on.
    if (!counted) return std::move(counted).take_error();
    // An unknown channel answers an empty optional, unlike a known one counting 0.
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
    if (values.size() != n) {
      return Error{"channel `" + std::string(channel) + "` lost values while it was locked", ErrorCode::kStoreFailed};
    }
    // Oldest first by seq, whatever order the rows arrived in.
    std::sort(values.begin(), values.end(), [](const Value& a, const Value& b) { return a.seq < b.seq; });
    return values;
  }

 private:
  SqlSession& session_;
  const RunStatements& sql_;
};

}  // namespace

void SqlRunStore::notify(std::string_view notice, std::vector<SqlStatement>& batch) const {
  // With an empty notify text the dialect has no notices, and the batch gains no statement.
  if (!sql_.notify.empty()) batch.push_back({sql_.notify, {notice}});
}

Status SqlRunStore::add_channel(std::string_view name) {
  return transaction(Access::kWrite,
                     [&](SqlSession& s) { return s.run({sql_.add_channel, {name}}, {}, Ending::kCommits); });
}

Status SqlRunStore::publish(std::string_view channel, std::string_view value) {
  // Built before the transaction: the batch borrows its text across every try of the body.
  const std::string notice = channel_notice(channel);
  bool published = false;
  Status done = transaction(Access::kWrite, [&](SqlSession& s) {
    // Reset at each try: the database may run the body again.
    published = false;
    std::vector<SqlStatement> batch{{sql_.publish, {channel, value}}};
    notify(notice, batch);
    // Only a row answered by the publish statement (index 0) marks success; none is reported as
    // unknown_channel.
    return s.batch(batch, [&](std::size_t statement, const SqlRow&) { published |= statement == 0; },
                   Ending::kCommits);
  });
  if (!done) return done;
  return published ? Status::success() : Status(unknown_channel(channel));
}

Result<uint64_t> SqlRunStore::queued(std::string_view channel) {
  std::optional<uint64_t> count;
  Status read = transaction(Access::kRead, [&](SqlSession& s) {
    // Forgets an earlier try's count; no row leaves it empty, reported as an unknown channel.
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
    // The count locks the channel first, so the values counted are those taken here.
    Result<std::optional<uint64_t>> queued = channels.count(channel);
    if (!queued) return std::move(queued).take_error();
    if (!*queued) return unknown_channel(channel);
    // Fewer than min queued: nothing is taken, and an empty list is answered.
    if (**queued < min) return Status::success();
    // Traced: 5 queued, min 2, max 0 takes min(5, 2) = 2; max 10 takes 5; min 0 with max 0 takes
    // none.
    Result<std::vector<StoredChannels::Value>> took = channels.take(channel, std::min(**queued, max == 0 ? min : max));
    if (!took) return std::move(took).take_error();
    for (StoredChannels::Value& value : *took) values.push_back(std::move(value.text));
    return Status::success();
  });
  if (!taken) return std::move(taken).take_error();
  return values;
}

Status SqlRunStore::create_run(const RunStart& start) {
  // Gathered once, outside the transaction, so the borrowed texts outlive every try.
  RowsToWrite rows;
  for (const StoredFieldUpdate& field : start.fields) {
    if (field.second) rows.add_text(field_key(field.first), *field.second);
  }
  rows.add_job(start.entry);
  rows.add_text(kStepsKey, "0");  // last: see RunStatements::create_rows
  bool created = false;
  Status done = transaction(Access::kWrite, [&](SqlSession& s) {
    created = false;
    std::vector<SqlStatement> batch{
        {sql_.create_run, {start.id, start.request, start.owner, start.lease_ms, start.version}}};
    rows.append(sql_.create_rows, {start.id}, rows_in_json_, batch);
    // Only a run without an owner is announced as claimable.
    if (start.owner.empty()) notify(kClaimableNotice, batch);
    // A row from the create statement (index 0) means the run was made; none is reported as
    // run_exists.
    return s.batch(batch, [&](std::size_t statement, const SqlRow&) { created |= statement == 0; },
                   Ending::kCommits);
  });
  if (!done) return done;
  return created ? Status::success() : Status(run_exists(start.id));
}

Status SqlRunStore::claim_run(std::string_view id, std::string_view owner, int64_t lease_ms) {
  RunLease lease;
  Status done = transaction(Access::kWrite, [&](SqlSession& s) -> Status {
    lease = RunLease();
    if (Status freed = free_runs_of_dead_owners(s, owner); !freed) return freed;
    // The lease is read before the claim and the holder after it, in one committing batch.
    const SqlStatement batch[] = {{sql_.lease, {id}}, {sql_.claim, {id, owner, lease_ms}}, {sql_.held_by, {id}}};
    return s.batch(batch, [&](std::size_t statement, const SqlRow& row) {
      if (statement == 0) lease = RunLease::of(row);
      // Holder and time left are overwritten with what held_by reads after the claim, and
      // lets_claim judges the result.
      if (statement == 2) {
        lease.holder = row.text(0);
        lease.lease_left_ms = row.integer(1);
      }
    }, Ending::kCommits);
  });
  if (!done) return done;
  return lease.lets_claim(id, owner);
}

Result<std::vector<std::string>> SqlRunStore::claim_next_runs(std::string_view owner, int64_t lease_ms,
                                                              const std::vector<std::string>& skip, std::size_t limit,
                                                              const std::vector<std::string>& versions) {
  const std::string skipped = channels_text(skip);
  const std::string of_versions = channels_text(versions);
  std::vector<std::string> claimed;
  Status done = transaction(Access::kWrite, [&](SqlSession& s) -> Status {
    claimed.clear();
    if (looks_for_dead_owners_now()) {
      if (Status freed = free_runs_of_dead_owners(s, owner); !freed) return freed;
    }
    // Without versions the statement has no version filter; with them, of_versions becomes a fifth
    // parameter.
    const SqlStatement claim = versions.empty()
                                   ? SqlStatement{sql_.claim_next, {owner, lease_ms, skipped, static_cast<int64_t>(limit)}}
                                   : SqlStatement{sql_.claim_next_of_versions,
                                                  {owner, lease_ms, skipped, static_cast<int64_t>(limit), of_versions}};
    return s.run(claim,
                 [&](std::size_t, const SqlRow& row) { claimed.emplace_back(row.text(0)); }, Ending::kCommits);
  });
  if (!done) return std::move(done).take_error();
  // Sorted so callers see one order, whatever the database returned.
  std::sort(claimed.begin(), claimed.end());
  return claimed;
}

Result<std::optional<std::string>> SqlRunStore::resume_job(std::string_view id, std::string_view owner, uint64_t job,
                                                           const ResumeDecision& decide) {
  const std::string key = job_key(job);
  std::optional<std::string> resumed;
  Status done = transaction(Access::kWrite, [&](SqlSession& s) -> Status {
    resumed.reset();
    RunLease lease;
    std::optional<StoredJob> stored;
    // Read without committing: the decision and the write follow in the same transaction.
    const SqlStatement reads[] = {{sql_.lease, {id}}, {sql_.read_job, {id, key}}};
    Status read = s.batch(reads, [&](std::size_t statement, const SqlRow& row) {
      if (statement == 0) lease = RunLease::of(row);
      if (statement == 1) stored = job_of(row, 0);
    });
    if (!read) return read;
    // A lease that does not let this owner change the run ends the body with its error.
    if (Status held = lease.lets_change(id, owner); !held) return held;
    // A missing job, or one not suspended, answers an empty optional and writes nothing.
    if (!stored || stored->state != StoredJob::State::kSuspended) return Status::success();
    SqlChannels channels(s, sql_);
    // The decision counts and takes channel values in this same transaction, so what it takes
    // commits or rolls back with the rest.
    Result<WaitCheck> decided = decide(*stored, channels);
    if (!decided) return std::move(decided).take_error();
    std::optional<StoredJob> next = job_after_check(std::move(*stored), std::move(*decided));
    if (!next) return Status::success();
    RowsToWrite rows;
    rows.add_job(*next);
    std::vector<SqlStatement> put;
    // Where the put statement checks the lease, it gets the owner as a second parameter.
    rows.append(sql_.put_rows, sql_.writes_check_lease ? std::vector<SqlValue>{id, owner} : std::vector<SqlValue>{id},
                rows_in_json_, put);
    if (Status written = s.batch(put, {}, Ending::kCommits); !written) return written;
    // Only a job now pending is resumed, its arg handed back; any other next state is written but
    // answers an empty optional.
    if (next->state == StoredJob::State::kPending) resumed = std::move(next->arg);
    return Status::success();
  });
  if (!done) return std::move(done).take_error();
  return resumed;
}

Status SqlRunStore::release_run(std::string_view id, std::string_view owner) {
  // Releases the run and announces it claimable in one committing batch; the batch's rows are not
  // read.
  return transaction(Access::kWrite, [&](SqlSession& s) {
    std::vector<SqlStatement> batch{{sql_.release, {id, owner}}};
    notify(kClaimableNotice, batch);
    return s.batch(batch, {}, Ending::kCommits);
  });
}

Result<std::vector<std::string>> SqlRunStore::renew_leases(std::string_view owner,
                                                           const std::vector<std::string>& runs, int64_t lease_ms) {
  std::vector<std::string> lost;
  // No runs: answered empty without a transaction.
  if (runs.empty()) return lost;
  const std::string ids = channels_text(runs);
  Status done = transaction(Access::kWrite, [&](SqlSession& s) {
    lost.clear();
    // Every row the batch answers, from either statement, adds its first column to lost.
    const SqlStatement batch[] = {{sql_.renew, {owner, ids, lease_ms}}, {sql_.lost, {owner, ids}}};
    return s.batch(batch, [&](std::size_t, const SqlRow& row) { lost.emplace_back(row.text(0)); }, Ending::kCommits);
  });
  if (!done) return std::move(done).take_error();
  return lost;
}

Result<StoredRun> SqlRunStore::load_run(std::string_view id) {
  StoredRun run;
  bool found = false;
  Status read = transaction(Access::kRead, [&](SqlSession& s) {
    run = StoredRun();
    found = false;
    // Each row of load repeats the run's request, status and outcome before one stored row's key
    // and value.
    const SqlStatement batch[] = {{sql_.load, {id}}, {sql_.held_by, {id}}, {sql_.head, {id}}};
    return s.batch(batch, [&](std::size_t statement, const SqlRow& row) {
      if (statement == 1) {
        run.holder = row.text(0);
        run.lease_left_ms = row.integer(1);
        return;
      }
      if (statement == 2) return read_head(row, run);
      if (!found) {
        found = true;
        run.request = row.text(0);
        run.status = row.text(1);
        run.outcome = row.text(2);
      }
      const std::string_view key = row.text(3);
      // Keys: kStepsKey holds the step count in decimal, an 'f' prefix a field ("fcolor" is field
      // "color"), a 'j' prefix a job; other keys are skipped.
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
  // No row from load means no such run, whatever the other statements answered.
  if (!found) return no_such_run(id);
  run.id = std::string(id);
  // A running run's status is worked out from its jobs, not taken as stored.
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
      // A new id closes the run before it, replacing its placeholder with unfinished_run over the
      // jobs gathered.
      if (runs.empty() || row.text(0) != id) {
        if (!runs.empty()) runs.back() = unfinished_run(std::move(runs.back().id), jobs);
        jobs.clear();
        id = row.text(0);
        // The empty status is a placeholder until the group closes.
        runs.push_back(UnfinishedRun{id, "", {}});
      }
      // A NULL in column 1 is a run with no job rows, listed with no jobs.
      if (!row.null(1)) jobs.push_back(job_of(row, 1));
    }, Ending::kCommits);
    // The last group has no next id to close it, so it is closed here once the listing succeeded.
    if (listed && !runs.empty()) runs.back() = unfinished_run(std::move(runs.back().id), jobs);
    return listed;
  });
  if (!read) return std::move(read).take_error();
  std::sort(runs.begin(), runs.end(), [](const UnfinishedRun& a, const UnfinishedRun& b) { return a.id < b.id; });
  return runs;
}

}  // namespace flowloom
