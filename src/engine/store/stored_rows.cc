#include "engine/store/stored_rows.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "engine/json/json.h"
#include "engine/store/store_errors.h"
#include "engine/waits/signal_channels.h"

namespace flowloom {

std::string field_key(std::string_view name) { return "f" + std::string(name); }

std::string job_key(uint64_t id) {
  char key[18];
  std::snprintf(key, sizeof key, "j%016llx", static_cast<unsigned long long>(id));
  return key;
}

std::string signal_channel_key(std::string_view name) { return "gc" + std::string(name); }
std::string signal_key_key(std::string_view key) { return "gk" + std::string(key); }

std::optional<std::string_view> signal_of_channel_key(std::string_view key) {
  if (!key.starts_with("gc")) return std::nullopt;
  return key.substr(2);
}

uint64_t job_id_of_key(std::string_view key) {
  return key.size() < 2 ? 0 : std::strtoull(std::string(key.substr(1)).c_str(), nullptr, 16);
}

StoredJob job_of(const SqlRow& row, int column) {
  StoredJob job;
  job.id = job_id_of_key(row.text(column));
  job.arg = row.text(column + 1);
  job.node = row.text(column + 2);
  job.attempt = static_cast<uint64_t>(row.integer(column + 3));
  job.state = static_cast<StoredJob::State>(row.integer(column + 4));
  job.wait = row.text(column + 5);
  job.waiting_on = channels_of(row.text(column + 6));
  job.due_ms = row.integer(column + 7);
  job.taken = row.text(column + 8);
  job.took = row.text(column + 9);
  return job;
}

HistoryEntry history_entry_of(const SqlRow& row, int column) {
  HistoryEntry entry;
  entry.seq = static_cast<uint64_t>(row.integer(column));
  entry.node = row.text(column + 1);
  entry.job = static_cast<uint64_t>(row.integer(column + 2));
  entry.attempt = static_cast<uint64_t>(row.integer(column + 3));
  entry.started_ms = row.integer(column + 4);
  entry.ended_ms = row.integer(column + 5);
  entry.outcome = row.text(column + 6);
  entry.fields = channels_of(row.text(column + 7));
  entry.error_code = row.text(column + 8);
  entry.error = row.text(column + 9);
  entry.engine = row.text(column + 10);
  return entry;
}

void RowsToWrite::add_history(const HistoryEntry& entry) {
  rows_.push_back({static_cast<int64_t>(entry.seq), entry.node, static_cast<int64_t>(entry.job),
                   static_cast<int64_t>(entry.attempt), entry.started_ms, entry.ended_ms, entry.outcome,
                   keep(channels_text(entry.fields)), entry.error_code, entry.error, entry.engine});
}

void RowsToWrite::add_job(const StoredJob& job) {
  rows_.push_back({keep(job_key(job.id)), job.arg, job.node, static_cast<int64_t>(job.attempt),
                   static_cast<int64_t>(job.state), job.wait, keep(channels_text(job.waiting_on)), job.due_ms,
                   job.taken, job.took});
}

void RowsToWrite::add_text(std::string key, std::string_view text) {
  rows_.push_back({keep(std::move(key)), text, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                   std::nullopt, std::nullopt, std::nullopt});
}

std::string_view RowsToWrite::json() {
  if (json_) return *json_;
  std::string& text = json_.emplace("[");
  for (const std::vector<SqlValue>& row : rows_) {
    text += text.size() == 1 ? "[" : ",[";
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) text += ',';
      switch (row[i].kind()) {
        case SqlValue::Kind::kNull:
          text += "null";
          break;
        case SqlValue::Kind::kInteger:
          text += std::to_string(row[i].integer());
          break;
        case SqlValue::Kind::kText:
          write_json_string(text, row[i].text());
          break;
      }
    }
    text += ']';
  }
  text += ']';
  return text;
}

void RowsToWrite::append(std::string_view sql, std::vector<SqlValue> leading, bool in_json,
                         std::vector<SqlStatement>& batch) {
  if (in_json) {
    leading.push_back(json());
    batch.push_back({sql, std::move(leading)});
    return;
  }
  for (const std::vector<SqlValue>& row : rows_) {
    batch.push_back({sql, leading});
    batch.back().params.insert(batch.back().params.end(), row.begin(), row.end());
  }
}

std::string channels_text(const std::vector<std::string>& channels) { return to_json_text(Json(channels)); }

std::vector<std::string> channels_of(std::string_view text) {
  Result<Json> parsed = parse_json(text);
  std::vector<std::string> channels;
  if (!parsed || !parsed->is_array()) return channels;
  for (const Json& name : *parsed) {
    if (name.is_string()) channels.push_back(name.get<std::string>());
  }
  return channels;
}

UnfinishedRun unfinished_run(std::string id, const std::vector<StoredJob>& jobs) {
  UnfinishedRun run{std::move(id), "waiting", {}};
  for (const StoredJob& job : jobs) {
    if (job.state == StoredJob::State::kJoining) continue;  // waits for sends that work makes
    if (job.state != StoredJob::State::kSuspended) {
      run.status = "running";
      continue;
    }
    for (const std::string& channel : job.waiting_on) {  // a run's own signals by name
      std::optional<std::string> signal = signal_name(channel);
      run.waiting_on.push_back(signal ? "signal:" + *signal : channel);
    }
  }
  std::sort(run.waiting_on.begin(), run.waiting_on.end());
  run.waiting_on.erase(std::unique(run.waiting_on.begin(), run.waiting_on.end()), run.waiting_on.end());
  return run;
}

std::optional<StoredJob> job_after_check(StoredJob stored, WaitCheck decided) {
  if (decided.resumed_arg) {
    StoredJob pending;
    pending.id = stored.id;
    pending.node = std::move(stored.node);
    pending.arg = std::move(*decided.resumed_arg);
    // The values of an all-of wait were taken when it held them.
    pending.took = decided.took.empty() ? std::move(stored.took) : std::move(decided.took);
    if (!pending.took.empty()) {  // its wait, for when the values go back (job_given_back)
      pending.wait = std::move(stored.wait);
      pending.waiting_on = std::move(stored.waiting_on);
      pending.due_ms = stored.due_ms;
    }
    return pending;
  }
  if (!decided.taken) return std::nullopt;
  stored.taken = std::move(*decided.taken);
  stored.took = std::move(decided.took);
  return stored;
}

StoredJob job_given_back(StoredJob job) {
  job.took.clear();
  job.taken.clear();
  if (job.state != StoredJob::State::kPending || job.wait.empty()) return job;
  Result<Json> arg = parse_json(job.arg);
  if (arg && arg->is_object() && arg->contains("__fl_resume_arg__")) {
    job.arg = to_json_text((*arg)["__fl_resume_arg__"]);
    job.state = StoredJob::State::kSuspended;
  }
  return job;
}

Result<std::vector<TookValue>> took_values(std::string_view run, std::string_view took) {
  std::vector<TookValue> values;
  if (took.empty()) return values;
  const auto damaged = [run] { return Error{quoted_run(run) + ": the values a wait took are damaged"}; };
  Result<Json> parsed = parse_json(took);
  if (!parsed || !parsed->is_array()) return damaged();
  for (const Json& value : *parsed) {
    if (!value.is_array() || value.size() != 3 || !value[0].is_string() || !value[1].is_number_integer() ||
        !value[2].is_string()) {
      return damaged();
    }
    values.push_back(TookValue{value[0].get<std::string>(), value[1].get<int64_t>(), value[2].get<std::string>()});
  }
  return values;
}

}  // namespace flowloom
