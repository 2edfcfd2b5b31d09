// How every store lays a run out in rows, whichever database holds them:
// the keys of a run's rows, the texts of a job's columns, and the answers
// made from them. Plain functions of values; no thread runs here.
#ifndef FLOWLOOM_ENGINE_STORE_STORED_ROWS_H_
#define FLOWLOOM_ENGINE_STORE_STORED_ROWS_H_

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/store/run_records.h"
#include "engine/store/run_store.h"
#include "engine/store/sql_session.h"

namespace flowloom {

// A run's rows: its step count (kStepsKey, the count as text), its fields
// (field_key: 'f' and the name), its jobs (job_key: 'j' and 16
// hexadecimal digits of the id, so that jobs sort by id and all fall
// between 'j' and 'k'), and what its signals left (between 'g' and 'h',
// empty texts): each signal's channel (signal_channel_key: "gc" and the
// signal's name) and each key a signal came with (signal_key_key: "gk" and
// the key).
inline constexpr char kStepsKey[] = "s";
std::string field_key(std::string_view name);
std::string job_key(uint64_t id);
uint64_t job_id_of_key(std::string_view key);
std::string signal_channel_key(std::string_view name);
std::string signal_key_key(std::string_view key);
// The signal's name of a signal channel's row key, or nullopt.
std::optional<std::string_view> signal_of_channel_key(std::string_view key);

// The columns of a job's row, in the order job_of reads them from `column`
// on.
inline constexpr char kJobColumns[] = "key, text, node, attempt, state, wait, waiting_on, due, taken, took";
StoredJob job_of(const SqlRow& row, int column);

// The columns of a history entry's row (run_records.h), in the order
// history_entry_of reads them from `column` on.
inline constexpr char kHistoryColumns[] =
    "seq, node, job, attempt, started, ended, outcome, fields, error_code, error, engine";
HistoryEntry history_entry_of(const SqlRow& row, int column);

// Rows to write: each the values of the columns of kJobColumns, in that
// order (NULL where a row has none: a field's or the step count's), or of
// other columns a statement names. Values are borrowed from what was added
// (a job's strings, a text) or kept here (keys, made texts), so the rows,
// and statements made of them, are valid while those and this object live.
class RowsToWrite {
 public:
  void add_job(const StoredJob& job);
  void add_text(std::string key, std::string_view text);
  void add_history(const HistoryEntry& entry);
  void add(std::vector<SqlValue> row) { rows_.push_back(std::move(row)); }
  // Keeps `text` for the rows' life.
  std::string_view keep(std::string text) { return made_.emplace_back(std::move(text)); }
  bool empty() const { return rows_.empty(); }

  // The rows as one JSON array of arrays, made once and kept.
  std::string_view json();
  // Appends `sql`, writing the rows after the `leading` parameters: once,
  // with all of them in one JSON parameter (`in_json`), or once per row,
  // with its values.
  void append(std::string_view sql, std::vector<SqlValue> leading, bool in_json, std::vector<SqlStatement>& batch);

 private:
  std::deque<std::string> made_;  // never moves its strings
  std::vector<std::vector<SqlValue>> rows_;
  std::optional<std::string> json_;
};

// A job's channels as one column (a JSON array), and back; a damaged text
// reads as no channels.
std::string channels_text(const std::vector<std::string>& channels);
std::vector<std::string> channels_of(std::string_view text);

// "running" while one of the jobs is pending or due to retry, "waiting"
// otherwise; with the channels the waiting ones wait on, sorted, distinct.
UnfinishedRun unfinished_run(std::string id, const std::vector<StoredJob>& jobs);

// What a job whose wait took values (`took`) becomes once they went back to
// their channels: suspended on its wait again, with its own argument.
StoredJob job_given_back(StoredJob job);

// What the suspended job `stored` becomes after its wait's check: pending
// with its new argument when the wait ended, suspended and holding what its
// all-of wait took, or nullopt when it still waits as it was.
std::optional<StoredJob> job_after_check(StoredJob stored, WaitCheck decided);

// One value a wait took (StoredJob::took), to give back to its channel in
// its own place.
struct TookValue {
  std::string channel;
  int64_t seq = 0;
  std::string text;
};
// The values of a job's `took`; "run `<id>`: the values a wait took are
// damaged" when it is not what a store wrote.
Result<std::vector<TookValue>> took_values(std::string_view run, std::string_view took);

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_STORE_STORED_ROWS_H_
