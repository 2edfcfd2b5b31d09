#include "engine/store/stored_rows.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "engine/json/json.h"
#include "engine/store/store_errors.h"

namespace flowloom {

std::string field_key(std::string_view name) { return "f" + std::string(name); }

std::string job_key(uint64_t id) {
  char key[18];
  std::snprintf(key, sizeof key, "j%016llx", static_cast<unsigned long long>(id));
  return key;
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

void RowsToWrite::add_job(const StoredJob& job) {
  rows_.push_back({keep(job_key(job.id)), job.arg, job.node, static_cast<int64_t>(job.attempt),
                   static_cast<int64_t>(job.state), job.wait, keep(channels_text(job.waiting_on)), job.due_ms,
                   job.taken, job.took});
}

void RowsToWrite::add_text(std::string key, std::string_view text) {
  rows_.push_back({keep(std::move(key)), text, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                   std::nullopt, std::nullopt, std::nullopt});
}

std::string RowsToWrite::json() const {
  std::string text = "[";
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
  return text + "]";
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
    if (job.state != StoredJob::State::kSuspended) run.status = "running";
    run.waiting_on.insert(run.waiting_on.end(), job.waiting_on.begin(), job.waiting_on.end());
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
    return pending;
  }
  if (!decided.taken) return std::nullopt;
  stored.taken = std::move(*decided.taken);
  stored.took = std::move(decided.took);
  return stored;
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
