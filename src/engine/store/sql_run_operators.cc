// SqlRunStore's answers to operators (run_store.h): pages of runs, a run's
// history, cancel and retry by id.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "engine/json/json.h"
#include "engine/store/sql_run_store.h"
#include "engine/store/store_errors.h"
#include "engine/store/stored_rows.h"
#include "engine/waits/signal_channels.h"

namespace flowloom {
namespace {

using Ending = SqlSession::Ending;

// One text names the cancel three ways below: the failure's message, the outcome (as a JSON
// string) and the history entry's error.
constexpr char kCancelledMessage[] = "run cancelled";

// An entry of the history of what an operator did to a run, by this
// engine's clock, as the entries of its steps are.
HistoryEntry operator_entry(const char* outcome, std::string_view engine) {
  HistoryEntry entry;
  entry.attempt = 0;  // the run's own entry
  entry.outcome = outcome;
  entry.engine = engine;
  // An operator's act takes no time, so it starts and ends at the same clock reading. Attempt 0
  // marks the entry as the run's own, not a job's.
  entry.ended_ms = entry.started_ms = wall_clock_ms();
  return entry;
}

// The head columns a page reads of each run, in the order of `head`, then
// its id, request, status, outcome, step count, holder and lease left.
constexpr char kPageColumns[] =
    "version, created, coalesce(ended, 0), coalesce(failure, ''), cancel, lease_until,"
    " coalesce((SELECT max(seq) FROM run_history WHERE run = runs.id), 0),"
    " coalesce((SELECT ended FROM run_history WHERE run = runs.id ORDER BY seq DESC LIMIT 1), 0),"
    " id, request, status, coalesce(outcome, ''),"
    " coalesce((SELECT text FROM run_rows WHERE run = runs.id AND key = 's'), '0'),"
    " coalesce((SELECT 'pid ' || pid || ' on ' || host FROM owners WHERE owners.owner = runs.owner), owner, '')";

// Whether a run that goes on has a job that does not wait (on a wait or a
// join): a pending one or a retry.
constexpr char kHasWork[] =
    "EXISTS (SELECT 1 FROM run_rows WHERE run = runs.id AND key >= 'j' AND key < 'k' AND state IN (0, 2))";

// Appends the value and returns its placeholder, numbered by its 1-based place. With two
// parameters already given, the value becomes the third and "?3" comes back, so the SQL text may
// use placeholders in any order.
std::string parameter(std::vector<SqlValue>& params, SqlValue value) {
  params.push_back(value);
  return "?" + std::to_string(params.size());
}

// The statement of a page of `query`, its parameters borrowing from
// `query` and `kept`.
std::string page_statement(const SqlDialect& dialect, const RunQuery& query, std::string& statuses,
                           std::vector<SqlValue>& params) {
  std::vector<std::string> where;
  if (!query.statuses.empty()) {
    std::vector<std::string> stored;
    std::string either;
    for (const std::string& status : query.statuses) {
      // "running" and "waiting" are not stored statuses: both are stored as 'running' and told
      // apart by kHasWork. For {"waiting", "failed"} the filter is "((status = 'running' AND NOT
      // EXISTS …) OR status IN (SELECT value FROM …))".
      if (status == "running" || status == "waiting") {
        either += std::string(either.empty() ? "" : " OR ") + "(status = 'running' AND " +
                  (status == "waiting" ? "NOT " : "") + kHasWork + ")";
      } else {
        stored.push_back(status);
      }
    }
    if (!stored.empty()) {
      // Held in the caller's string because the parameter pushed below is a view of it, so it must
      // outlive this function.
      statuses = channels_text(stored);
      // The FROM item is numbered before the push, as size + 1, so its number matches the place
      // the push then gives the JSON text.
      either += std::string(either.empty() ? "" : " OR ") + "status IN (SELECT value FROM " +
                dialect.texts_of(static_cast<int>(params.size()) + 1) + ")";
      params.push_back(std::string_view(statuses));
    }
    where.push_back("(" + either + ")");
  }
  if (query.since_ms) where.push_back("created >= " + parameter(params, *query.since_ms));
  if (query.until_ms) where.push_back("created < " + parameter(params, *query.until_ms));
  if (query.version) where.push_back("version = " + parameter(params, *query.version));
  // A page resumes after run `after`. The row comparison takes runs strictly before it in the
  // ORDER BY below (created, then id, both descending), so runs with the same `created` are
  // neither skipped nor repeated.
  if (query.after) {
    where.push_back("(created, id) < (SELECT created, id FROM runs WHERE id = " + parameter(params, *query.after) +
                    ")");
  }
  // The last column, 14, is the lease left by the database's own clock. It may be negative or
  // meaningless; list_runs zeroes it for a run with no holder.
  std::string sql = std::string("SELECT ") + kPageColumns + ", lease_until - " + std::string(dialect.now_ms) +
                    " FROM runs";
  for (std::size_t i = 0; i < where.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + where[i];
  // A limit of 0 still asks for one row.
  return sql + " ORDER BY created DESC, id DESC LIMIT " +
         parameter(params, static_cast<int64_t>(std::max<std::size_t>(query.limit, 1)));
}

}  // namespace

// Reads columns 0 to 7 in the order of kPageColumns.
void SqlRunStore::read_head(const SqlRow& row, StoredRun& run) {
  run.version = row.text(0);
  run.created_ms = row.integer(1);
  run.ended_ms = row.integer(2);
  run.failure = row.text(3);
  run.cancel_asked = row.integer(4) != 0;
  run.lease_until_ms = row.integer(5);
  run.history_seq = static_cast<uint64_t>(row.integer(6));
  // Column 7 is the end of the run's latest history entry, or 0 without one, so a run with no
  // history reports its creation time. A later entry's end moves the time forward.
  run.updated_ms = std::max(run.created_ms, row.integer(7));
}

// The fields' JSON text is handed to `kept`. Each caller here sends the batch while `kept` is
// still in scope.
void SqlRunStore::append_history(std::string_view id, const HistoryEntry& entry, RowsToWrite& kept,
                                 std::vector<SqlStatement>& batch) const {
  batch.push_back({sql_.add_history,
                   {id, entry.node, static_cast<int64_t>(entry.job), static_cast<int64_t>(entry.attempt),
                    entry.started_ms, entry.ended_ms, entry.outcome, kept.keep(channels_text(entry.fields)),
                    entry.error_code, entry.error, entry.engine}});
}

Result<std::vector<StoredRun>> SqlRunStore::list_runs(const RunQuery& query) {
  std::vector<StoredRun> runs;
  std::string statuses;
  std::vector<SqlValue> params;
  const std::string page = page_statement(dialect_, query, statuses, params);
  Status read = transaction(Access::kRead, [&](SqlSession& s) -> Status {
    // Cleared at the start of each pass, so a transaction that runs this body again keeps no rows
    // of an earlier pass.
    runs.clear();
    Status listed = s.run({page, params}, [&](std::size_t, const SqlRow& row) {
      StoredRun& run = runs.emplace_back();
      read_head(row, run);
      run.id = row.text(8);
      run.request = row.text(9);
      run.status = row.text(10);
      run.outcome = row.text(11);
      // The step count is stored as text under key 's'; a run without that row reads '0'. Text
      // that is not a number parses as 0.
      run.steps = std::strtoull(std::string(row.text(12)).c_str(), nullptr, 10);
      run.holder = row.text(13);
      run.lease_left_ms = row.integer(14);
    });
    if (!listed) return listed;
    // Only runs stored as 'running' need their jobs, to tell running from waiting below. Every
    // other status is read as stored.
    std::vector<std::string> going_on;
    for (const StoredRun& run : runs) {
      if (run.status == "running") going_on.push_back(run.id);
    }
    if (going_on.empty()) return Status::success();
    const std::string ids = channels_text(going_on);
    // One query fetches the jobs of all those runs at once. Each row is matched to its run by id
    // in column 0.
    return s.run({sql_.jobs_of, {ids}}, [&](std::size_t, const SqlRow& row) {
      // This is a linear search per row, bounded by the page's limit. A row whose run is not in
      // the page is dropped.
      auto run = std::find_if(runs.begin(), runs.end(), [&](const StoredRun& r) { return r.id == row.text(0); });
      if (run != runs.end()) run->jobs.push_back(job_of(row, 1));
    }, Ending::kCommits);
  });
  if (!read) return std::move(read).take_error();
  for (StoredRun& run : runs) {
    // The stored 'running' is replaced by the status unfinished_run derives from the run's jobs.
    if (run.status == "running") run.status = unfinished_run(run.id, run.jobs).status;
    // Without a holder, the lease left is reported as 0, whatever lease_until says.
    if (run.holder.empty()) run.lease_left_ms = 0;
  }
  return runs;
}

Result<std::vector<HistoryEntry>> SqlRunStore::run_history(std::string_view id) {
  std::vector<HistoryEntry> entries;
  bool found = false;
  Status read = transaction(Access::kRead, [&](SqlSession& s) {
    entries.clear();
    found = false;
    const SqlStatement batch[] = {{sql_.head, {id}}, {sql_.history, {id}}};
    return s.batch(batch, [&](std::size_t statement, const SqlRow& row) {
      // Any row from the head statement proves the run exists. A run with no history gives an
      // empty list rather than no_such_run.
      if (statement == 0) found = true;
      if (statement == 1) entries.push_back(history_entry_of(row, 0));
    }, Ending::kCommits);
  });
  if (!read) return std::move(read).take_error();
  if (!found) return no_such_run(id);
  return entries;
}

Result<CancelOutcome> SqlRunStore::cancel_run(std::string_view id, std::string_view engine) {
  const std::string failure =
      to_json_text(Json{{"code", error_code_name(ErrorCode::kCancelled)}, {"message", kCancelledMessage}});
  const std::string outcome = to_json_text(Json(kCancelledMessage));
  HistoryEntry entry = operator_entry("cancelled", engine);
  entry.error_code = error_code_name(ErrorCode::kCancelled);
  entry.error = kCancelledMessage;
  CancelOutcome cancelled = CancelOutcome::kCancelledNow;
  Status done = transaction(Access::kWrite, [&](SqlSession& s) -> Status {
    // A dead owner's run is cancelled here and now; a live one's by its owner.
    if (Status freed = free_runs_of_dead_owners(s, ""); !freed) return freed;
    RunLease lease;
    Status read = s.run({sql_.lease, {id}}, [&](std::size_t, const SqlRow& row) { lease = RunLease::of(row); });
    if (!read) return read;
    if (!lease.found) return no_such_run(id);
    if (lease.ended) return run_ended(id);
    // The run is not touched here: it is only flagged, and its live owner finds it through
    // cancels_asked.
    if (!lease.owner.empty() && lease.live) {
      cancelled = CancelOutcome::kOwnerAsked;
      return s.run({sql_.ask_cancel, {id}}, {}, Ending::kCommits);
    }
    // Reset because a transaction may run this body again after an earlier pass took the other
    // branch.
    cancelled = CancelOutcome::kCancelledNow;
    std::vector<StoredJob> jobs;
    const std::string ids = channels_text({std::string(id)});
    if (Status s_read = s.run({sql_.jobs_of, {ids}}, [&](std::size_t, const SqlRow& row) {
          jobs.push_back(job_of(row, 1));
        });
        !s_read) {
      return s_read;
    }
    // Only jobs that took values have anything to give back. job_given_back makes each one wait
    // again, and restore_rows writes them over the stored jobs.
    jobs.erase(std::remove_if(jobs.begin(), jobs.end(), [](const StoredJob& job) { return job.took.empty(); }),
               jobs.end());
    std::vector<StoredJob> waiting_again;  // borrowed by `reverted`
    for (const StoredJob& job : jobs) waiting_again.push_back(job_given_back(job));
    RowsToWrite reverted;
    for (const StoredJob& job : waiting_again) reverted.add_job(job);
    std::vector<SqlStatement> batch;
    if (!reverted.empty()) reverted.append(sql_.restore_rows, {id}, rows_in_json_, batch);
    RowsToWrite values;
    // The values those jobs took go back to their channels before the run is ended.
    // append_give_back also queues the channels' notices.
    if (Status given = append_give_back(id, jobs, values, batch); !given) return given;
    // The statements run in order: restored jobs, given-back values, the cancelled head, then the
    // operator's history entry.
    batch.push_back({sql_.cancel_now, {id, outcome, failure}});
    RowsToWrite kept;
    append_history(id, entry, kept, batch);
    return s.batch(batch, {}, Ending::kCommits);
  });
  if (!done) return std::move(done).take_error();
  return cancelled;
}

Result<std::vector<std::string>> SqlRunStore::cancels_asked(std::string_view owner) {
  std::vector<std::string> ids;
  Status read = transaction(Access::kRead, [&](SqlSession& s) {
    ids.clear();
    // The ids of this owner's runs that an operator asked to cancel (CancelOutcome::kOwnerAsked).
    return s.run({sql_.cancels, {owner}}, [&](std::size_t, const SqlRow& row) { ids.emplace_back(row.text(0)); },
                 Ending::kCommits);
  });
  if (!read) return std::move(read).take_error();
  return ids;
}

Status SqlRunStore::retry_run(std::string_view id, std::string_view engine) {
  const HistoryEntry entry = operator_entry("retried", engine);
  return transaction(Access::kWrite, [&](SqlSession& s) -> Status {
    RunLease lease;
    Status read = s.run({sql_.lease, {id}}, [&](std::size_t, const SqlRow& row) { lease = RunLease::of(row); });
    if (!read) return read;
    if (!lease.found) return no_such_run(id);
    // A finished or still-running run is refused. Only an ended run that failed or was cancelled
    // can be retried.
    if (lease.status != "failed" && lease.status != "cancelled") return not_retryable(id, lease.status);
    // Jobs are reset before the head. The claimable notice then tells other engines the run can be
    // claimed again.
    std::vector<SqlStatement> batch{{sql_.retry_jobs, {id}}, {sql_.retry_head, {id}}};
    RowsToWrite kept;
    append_history(id, entry, kept, batch);
    notify(kClaimableNotice, batch);
    return s.batch(batch, {}, Ending::kCommits);
  });
}

Result<std::size_t> SqlRunStore::purge_runs(const std::vector<std::string>& statuses, int64_t ended_before_ms,
                                            std::size_t most) {
  const std::string status_list = channels_text(statuses);
  std::vector<std::string> ids;
  Status done = transaction(Access::kWrite, [&](SqlSession& s) -> Status {
    ids.clear();
    // Picks at most `most` runs whose status is listed and that ended before `ended_before_ms`.
    Status picked = s.run({sql_.purge_pick, {status_list, ended_before_ms, static_cast<int64_t>(most)}},
                          [&](std::size_t, const SqlRow& row) { ids.emplace_back(row.text(0)); });
    // Returns success both on a failed read, with its error, and when nothing matched, in which
    // case the result is 0.
    if (!picked || ids.empty()) return picked;
    const std::string id_list = channels_text(ids);
    // The channels of their signals go with them.
    std::vector<std::string> signal_channels;
    Status signals = s.run({sql_.signal_rows, {id_list}}, [&](std::size_t, const SqlRow& row) {
      // Only rows whose key marks a signal channel name a channel. The channel belongs to the run
      // (column 0) and the signal's name.
      if (std::optional<std::string_view> name = signal_of_channel_key(row.text(1))) {
        signal_channels.push_back(signal_channel(row.text(0), *name));
      }
    });
    if (!signals) return signals;
    std::vector<SqlStatement> batch{
        {sql_.purge_rows, {id_list}}, {sql_.purge_history, {id_list}}, {sql_.purge_heads, {id_list}}};
    for (const std::string& channel : signal_channels) {
      batch.push_back({sql_.remove_values, {channel}});
      batch.push_back({sql_.remove_channel, {channel}});
    }
    return s.batch(batch, {}, Ending::kCommits);
  });
  if (!done) return std::move(done).take_error();
  // The count of runs purged: the ids picked, all of which the batch removed.
  return ids.size();
}

Result<bool> SqlRunStore::signal_run(std::string_view id, std::string_view name, std::string_view value,
                                     const std::optional<std::string>& key) {
  const std::string channel = signal_channel(id, name);
  const std::string channel_row = signal_channel_key(name);
  const std::string key_row = key ? signal_key_key(*key) : std::string();
  const std::string notice = channel_notice(channel);
  // Tells the caller whether this call published the value. It is false when a keyed signal came
  // before.
  bool fresh = true;
  Status done = transaction(Access::kWrite, [&](SqlSession& s) -> Status {
    RunLease lease;  // read first, locking the head: the run cannot end meanwhile
    Status read = s.run({sql_.lease, {id}}, [&](std::size_t, const SqlRow& row) { lease = RunLease::of(row); });
    if (!read) return read;
    if (!lease.found) return no_such_run(id);
    if (lease.status != "running") {  // a key that came before still says so
      bool came = false;
      if (key) {
        Status looked = s.run({sql_.signal_row, {id, key_row}}, [&](std::size_t, const SqlRow&) { came = true; });
        if (!looked) return looked;
      }
      // With no key, or a key never seen, signalling an ended run is an error.
      if (!came) return run_ended(id);
      // A repeated keyed signal to an ended run succeeds without publishing anything.
      fresh = false;
      return Status::success();
    }
    fresh = true;
    if (key) {
      fresh = false;
      // add_signal_row answers a row only when the key is new. No row leaves `fresh` false and the
      // value unpublished, so a repeated key publishes once.
      Status kept = s.run({sql_.add_signal_row, {id, key_row}}, [&](std::size_t, const SqlRow&) { fresh = true; });
      if (!kept) return kept;
      if (!fresh) return Status::success();  // came before: nothing to write
    }
    // The run records the signal channel as its own, the channel is created if needed, the value
    // is published, and the channel's notice goes out on commit.
    std::vector<SqlStatement> batch{{sql_.add_signal_row, {id, channel_row}},
                                    {sql_.add_channel, {channel}},
                                    {sql_.publish, {channel, value}}};
    notify(notice, batch);
    return s.batch(batch, {}, Ending::kCommits);
  });
  if (!done) return std::move(done).take_error();
  return fresh;
}

Status SqlRunStore::remove_channel(std::string_view name) {
  return transaction(Access::kWrite, [&](SqlSession& s) -> Status {
    bool known = false;
    std::string waiting;  // a run that waits on it
    const SqlStatement reads[] = {{sql_.channel_known, {name}}, {sql_.waits, {}}};
    Status read = s.batch(reads, [&](std::size_t statement, const SqlRow& row) {
      if (statement == 0) {
        known = true;
        return;
      }
      // The first waiting run found is enough for the error, so later rows are skipped.
      if (!waiting.empty()) return;
      // Column 1 lists the channels a run waits on; column 0 is the run.
      for (const std::string& channel : channels_of(row.text(1))) {
        if (channel == name) waiting = row.text(0);
      }
    });
    if (!read) return read;
    if (!known) return unknown_channel(name);
    if (!waiting.empty()) {
      return Error{"channel `" + std::string(name) + "` is waited on by " + quoted_run(waiting) +
                       ": it is removed once no run waits on it",
                   ErrorCode::kInvalidRequest};
    }
    // Values are removed first, then the channel.
    const SqlStatement removal[] = {{sql_.remove_values, {name}}, {sql_.remove_channel, {name}}};
    return s.batch(removal, {}, Ending::kCommits);
  });
}

Result<std::vector<ChannelSummary>> SqlRunStore::list_channels() {
  std::vector<ChannelSummary> channels;
  std::map<std::string, std::set<std::string>> waiting;  // channel -> runs
  Status read = transaction(Access::kRead, [&](SqlSession& s) {
    channels.clear();
    waiting.clear();
    const SqlStatement batch[] = {{sql_.channels, {}}, {sql_.waits, {}}};
    return s.batch(batch, [&](std::size_t statement, const SqlRow& row) {
      if (statement == 0) {  // a run's signals are its own, not channels of the store's
        if (is_signal_channel(row.text(0))) return;
        // waiting_runs starts at 0 and is filled in after the read, once every wait is known.
        channels.push_back(ChannelSummary{std::string(row.text(0)), static_cast<uint64_t>(row.integer(1)), 0});
        return;
      }
      // A set per channel, so a run waiting twice on one channel counts once.
      for (std::string& channel : channels_of(row.text(1))) waiting[std::move(channel)].emplace(row.text(0));
    }, Ending::kCommits);
  });
  if (!read) return std::move(read).take_error();
  // Sorted by name, whatever order the database returned.
  std::sort(channels.begin(), channels.end(),
            [](const ChannelSummary& a, const ChannelSummary& b) { return a.name < b.name; });
  for (ChannelSummary& channel : channels) {
    if (auto runs = waiting.find(channel.name); runs != waiting.end()) channel.waiting_runs = runs->second.size();
  }
  return channels;
}

}  // namespace flowloom
