// What operators ask of an engine's store, answered as the JSON values both
// hosts give: a run's record, a page of runs, a run's history, cancel and
// retry by id. Times are seconds since the Unix epoch (fractions for
// milliseconds).
#ifndef FLOWLOOM_ENGINE_HOST_RUN_OPERATIONS_H_
#define FLOWLOOM_ENGINE_HOST_RUN_OPERATIONS_H_

#include <string_view>
#include <vector>

#include <string>

#include "engine/base/result.h"
#include "engine/host/engine.h"
#include "engine/json/json.h"
#include "engine/store/run_records.h"

namespace flowloom {

// The answers, each the members that go beside "ok":true: {"run": record
// (with its state)}, {"runs": [record (without), ...]}, {"history":
// [...]}, {"status": "cancelled" (at once) or "cancelling" (its owner
// stops it)}, {}. Each fails with the store's refusal, on an engine in
// memory, and for a query it cannot read.
Result<Json> stored_run_answer(const Engine& engine, const std::string& id);
Result<Json> runs_answer(const Engine& engine, const std::string& query);
Result<Json> history_answer(const Engine& engine, const std::string& id);
Result<Json> cancel_answer(const Engine& engine, const std::string& id);
Result<Json> retry_answer(const Engine& engine, const std::string& id);
// {"removed": n}, of {"status": an ended status or a list of them (default
// all three), "ended_before": seconds (default: now)}; {} of a channel's
// name.
Result<Json> purge_answer(const Engine& engine, const std::string& options);
Result<Json> remove_channel_answer(const Engine& engine, const std::string& name);
// {"channels": [{"name", "queued", "waiting_runs"}, ...]}, by name; `unused`
// is ignored.
Result<Json> channels_answer(const Engine& engine, const std::string& unused);
// {"delivered": true, or false for a key that came before} of {"run": id,
// "name": the signal's, "value": any JSON value (default null), "key": text
// (optional)}, on an engine in memory too (Engine::signal).
Result<Json> signal_answer(const Engine& engine, const std::string& request);

// {"id", "status", "steps", "version", "created", "updated", "ended" (null
// while it goes on), "state" (its fields; with_state only), "outcome" (the
// final state, or the error string, once ended), "failure" ({"code",
// "message", and "node" and "traceback" when known} of a failed or
// cancelled run), "owner" and "lease_left" and "lease_until" (while an
// engine drives it), "waiting_on" ([{"node", "channels", "signals", "due"
// (null: no timer)}] of its waiting nodes while it goes on)}. Fails, naming
// the run, when a stored text is damaged.
Result<Json> run_record_value(const StoredRun& run, bool with_state);

// [{"seq", "node", "execution", "attempt", "started", "ended", "outcome",
// "fields", "error_code" (null: none), "error" (null: none), "engine"}].
Json history_value(const std::vector<HistoryEntry>& history);

// A page's query from {"status": a status or a list of them, "since",
// "until" (seconds), "version", "limit" (1 to 1000, default 100), "after"
// (the last id of the previous page)}; every member optional, any other
// refused.
Result<RunQuery> parse_run_query(std::string_view text);

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_HOST_RUN_OPERATIONS_H_
