/*
 * Answers operators' questions about stored runs and channels as JSON values, and decodes the
 * run-page query and purge options they send. Functions that take request text parse it before
 * calling the engine, so malformed text never reaches the store. Results are then shaped through
 * run_record_value or history_value. Store times are milliseconds and leave as seconds; incoming
 * times are seconds and go in as whole milliseconds.
 */
#include "engine/host/run_operations.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "engine/waits/signal_channels.h"

namespace flowloom {
namespace {

// This is the largest page a query's `limit` accepts; parse_run_query refuses 0 and anything above
// it.
constexpr std::size_t kLongestPage = 1000;
// Every status a query or purge may name. statuses_of matches against this list, and its error
// text spells out the same five names, so the two must change together.
constexpr const char* kStatuses[] = {"running", "waiting", "finished", "failed", "cancelled"};

// Store times are milliseconds, and answers give seconds as a double: for example, 1500 becomes
// 1.5.
Json seconds(int64_t ms) { return static_cast<double>(ms) / 1000; }
// Zero milliseconds stands for no time at all (a run not yet ended, or a job with no timer), so it
// becomes null rather than 0.0.
Json seconds_or_null(int64_t ms) { return ms == 0 ? Json() : seconds(ms); }
Json text_or_null(const std::string& text) { return text.empty() ? Json() : Json(text); }

// Stored JSON that fails to parse is the store's fault, not the caller's, hence kStoreFailed; for
// example, "run `r1`: its stored outcome is damaged: <parser message>".
Error damaged(const StoredRun& run, const std::string& what, const std::string& why) {
  return Error{"run `" + run.id + "`: " + what + " is damaged: " + why, ErrorCode::kStoreFailed};
}

// Query and purge refusals are both the caller's, hence kInvalidRequest.
Error bad_query(const std::string& why) { return Error{"invalid run query: " + why, ErrorCode::kInvalidRequest}; }
Error bad_purge(const std::string& why) { return Error{"invalid purge: " + why, ErrorCode::kInvalidRequest}; }

// The statuses of a request's "status" member: one, or a list of them.
Result<std::vector<std::string>> statuses_of(const Json& value) {
  // A lone string is wrapped into a one-element list so both shapes go through the same loop. An
  // empty list passes and gives no statuses.
  const Json list = value.is_string() ? Json::array({value}) : value;
  if (!list.is_array()) return Error{"`status` must be a status or a list of them"};
  std::vector<std::string> statuses;
  for (const Json& status : list) {
    const bool known = status.is_string() && std::find(std::begin(kStatuses), std::end(kStatuses),
                                                       status.get<std::string>()) != std::end(kStatuses);
    if (!known) {
      return Error{"unknown status " + to_json_text(status) + ": one of running, waiting, finished, failed, cancelled"};
    }
    statuses.push_back(status.get<std::string>());
  }
  return statuses;
}

// Milliseconds of a time in seconds, or the refusal naming `member`.
Result<int64_t> ms_of(const Json& value, const char* member) {
  // Non-numbers, NaN and infinities are all refused; negative times pass.
  if (!value.is_number() || !std::isfinite(value.get<double>())) {
    return Error{std::string("`") + member + "` must be a time in seconds since the Unix epoch",
                 ErrorCode::kInvalidRequest};
  }
  // Rounds to the nearest millisecond: 2.5 becomes 2500, and 0.0004 becomes 0.
  return static_cast<int64_t>(std::llround(value.get<double>() * 1000));
}

}  // namespace

// Builds the members every record has, then adds each optional member only when it holds
// something. Stored JSON texts (fields, outcome, failure) are parsed back, and the first one that
// fails to parse fails the whole record.
Result<Json> run_record_value(const StoredRun& run, bool with_state) {
  Json record{{"id", run.id},
              {"status", run.status},
              {"steps", run.steps},
              {"version", run.version},
              {"created", seconds(run.created_ms)},
              {"updated", seconds(run.updated_ms)},
              {"ended", seconds_or_null(run.ended_ms)}};
  if (with_state) {
    Json state = Json::object();
    for (const auto& [name, value] : run.fields) {
      Result<Json> parsed = parse_json(value);
      if (!parsed) return damaged(run, "a stored field", parsed.error());
      state[name] = std::move(*parsed);
    }
    record["state"] = std::move(state);
  }
  if (!run.outcome.empty()) {
    Result<Json> outcome = parse_json(run.outcome);
    if (!outcome) return damaged(run, "its stored outcome", outcome.error());
    record["outcome"] = std::move(*outcome);
  }
  if (!run.failure.empty()) {
    Result<Json> failure = parse_json(run.failure);
    if (!failure) return damaged(run, "its stored failure", failure.error());
    record["failure"] = std::move(*failure);
  }
  if (!run.holder.empty()) {
    record["owner"] = run.holder;
    // A lease already past its end would give negative time left, so it is clamped to 0, while
    // lease_until still shows the stored moment.
    record["lease_left"] = seconds(std::max<int64_t>(run.lease_left_ms, 0));
    record["lease_until"] = seconds(run.lease_until_ms);
  }
  // Waiting nodes are listed only while the run goes on (ended_ms of 0). An ended run gets no
  // waiting_on member at all, and a running run with no suspended jobs gets an empty list.
  if (run.ended_ms == 0) {
    Json waiting = Json::array();
    for (const StoredJob& job : run.jobs) {
      if (job.state != StoredJob::State::kSuspended) continue;
      Json channels = Json::array(), signals = Json::array();
      for (const std::string& channel : job.waiting_on) {
        // A channel that signal_name recognises is reported under signals by the name it returns;
        // every other channel keeps its own name under channels.
        if (std::optional<std::string> signal = signal_name(channel)) {
          signals.push_back(std::move(*signal));
        } else {
          channels.push_back(channel);
        }
      }
      waiting.push_back(Json{{"node", job.node},
                             {"channels", std::move(channels)},
                             {"signals", std::move(signals)},
                             {"due", seconds_or_null(job.due_ms)}});
    }
    record["waiting_on"] = std::move(waiting);
  }
  return record;
}

// Produces one object per entry, in the given order. The entry's job is shown as "execution", and
// an empty error code or error becomes null.
Json history_value(const std::vector<HistoryEntry>& history) {
  Json entries = Json::array();
  for (const HistoryEntry& entry : history) {
    entries.push_back(Json{{"seq", entry.seq},
                           {"node", entry.node},
                           {"execution", entry.job},
                           {"attempt", entry.attempt},
                           {"started", seconds(entry.started_ms)},
                           {"ended", seconds(entry.ended_ms)},
                           {"outcome", entry.outcome},
                           {"fields", entry.fields},
                           {"error_code", text_or_null(entry.error_code)},
                           {"error", text_or_null(entry.error)},
                           {"engine", entry.engine}});
  }
  return entries;
}

// Empty text gives a default RunQuery. Otherwise members are read in the object's order, and the
// first bad one refuses the whole query.
Result<RunQuery> parse_run_query(std::string_view text) {
  RunQuery query;
  if (text.empty()) return query;
  Result<Json> parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return bad_query("not a JSON object");
  for (const auto& [member, value] : parsed->items()) {
    if (member == "status") {
      Result<std::vector<std::string>> statuses = statuses_of(value);
      if (!statuses) return bad_query(statuses.error());
      query.statuses = std::move(*statuses);
    } else if (member == "since" || member == "until") {
      // A null since or until counts as absent and leaves the query's default.
      if (value.is_null()) continue;
      Result<int64_t> ms = ms_of(value, member.c_str());
      if (!ms) return bad_query(std::move(ms).error());
      (member == "since" ? query.since_ms : query.until_ms) = *ms;
    } else if (member == "version" || member == "after") {
      if (value.is_null()) continue;
      if (!value.is_string()) return bad_query("`" + member + "` must be a string");
      (member == "version" ? query.version : query.after) = value.get<std::string>();
    } else if (member == "limit") {
      // The value must be a JSON integer in [1, kLongestPage]: 0, 1001 and 2.5 are all refused.
      // The range check comes first, so the size_t conversion below never sees a negative.
      if (!value.is_number_integer() || value.get<int64_t>() < 1 ||
          value.get<int64_t>() > static_cast<int64_t>(kLongestPage)) {
        return bad_query("`limit` must be an integer from 1 to " + std::to_string(kLongestPage));
      }
      query.limit = value.get<std::size_t>();
    } else {
      return bad_query("unknown member `" + member + "`");
    }
  }
  return query;
}

// The engine's refusal is passed on unchanged, and a damaged record fails with run_record_value's
// error.
Result<Json> stored_run_answer(const Engine& engine, const std::string& id) {
  Result<StoredRun> run = engine.stored_run(id);
  if (!run) return std::move(run).take_error();
  Result<Json> record = run_record_value(*run, true);
  if (!record) return record;
  return Json{{"run", std::move(*record)}};
}

// The query is parsed before the store is asked, so a bad query never reaches it. Records come
// without state, and one damaged run fails the whole page.
Result<Json> runs_answer(const Engine& engine, const std::string& query_text) {
  Result<RunQuery> query = parse_run_query(query_text);
  if (!query) return std::move(query).take_error();
  Result<std::vector<StoredRun>> runs = engine.list_runs(*query);
  if (!runs) return std::move(runs).take_error();
  Json list = Json::array();
  for (const StoredRun& run : *runs) {
    Result<Json> record = run_record_value(run, false);
    if (!record) return record;
    list.push_back(std::move(*record));
  }
  return Json{{"runs", std::move(list)}};
}

Result<Json> history_answer(const Engine& engine, const std::string& id) {
  Result<std::vector<HistoryEntry>> history = engine.run_history(id);
  if (!history) return std::move(history).take_error();
  return Json{{"history", history_value(*history)}};
}

// Only kCancelledNow reads as "cancelled"; any other outcome reads as "cancelling".
Result<Json> cancel_answer(const Engine& engine, const std::string& id) {
  Result<CancelOutcome> cancelled = engine.cancel_run(id);
  if (!cancelled) return std::move(cancelled).take_error();
  return Json{{"status", *cancelled == CancelOutcome::kCancelledNow ? "cancelled" : "cancelling"}};
}

Result<Json> retry_answer(const Engine& engine, const std::string& id) {
  if (Status retried = engine.retry_run(id); !retried) return std::move(retried).take_error();
  return Json::object();
}

// Empty options text leaves statuses empty and ended_before unset; purge_runs receives them as
// they are.
Result<Json> purge_answer(const Engine& engine, const std::string& options_text) {
  std::vector<std::string> statuses;
  std::optional<int64_t> ended_before_ms;
  if (!options_text.empty()) {
    Result<Json> options = parse_json(options_text);
    if (!options || !options->is_object()) return bad_purge("not a JSON object");
    for (const auto& [member, value] : options->items()) {
      if (member == "status") {
        Result<std::vector<std::string>> named = statuses_of(value);
        if (!named) return bad_purge(named.error());
        statuses = std::move(*named);
      } else if (member == "ended_before") {
        // A null ended_before counts as absent. A null status is refused by statuses_of, which
        // wants a string or a list.
        if (value.is_null()) continue;
        Result<int64_t> ms = ms_of(value, "ended_before");
        if (!ms) return bad_purge(std::move(ms).error());
        ended_before_ms = *ms;
      } else {
        return bad_purge("unknown member `" + member + "`");
      }
    }
  }
  Result<std::size_t> removed = engine.purge_runs(statuses, ended_before_ms);
  if (!removed) return std::move(removed).take_error();
  return Json{{"removed", *removed}};
}

Result<Json> remove_channel_answer(const Engine& engine, const std::string& name) {
  if (Status removed = engine.remove_channel(name); !removed) return std::move(removed).take_error();
  return Json::object();
}

// Checks run in a fixed order: parse, object, unknown members, then the required run and name,
// then the optional key. The first failure is the one reported.
Result<Json> signal_answer(const Engine& engine, const std::string& request) {
  const auto invalid = [](std::string what) { return Error{"invalid signal: " + what, ErrorCode::kInvalidRequest}; };
  Result<Json> parsed = parse_json(request);
  if (!parsed) return invalid(parsed.error());
  if (!parsed->is_object()) return invalid("it must be a JSON object");
  for (const auto& [member, value] : parsed->items()) {
    if (member != "run" && member != "name" && member != "value" && member != "key") {
      return invalid("unknown member `" + member + "`");
    }
  }
  for (const char* member : {"run", "name"}) {
    if (!parsed->contains(member)) return invalid(std::string("missing member `") + member + "`");
    if (!(*parsed)[member].is_string()) return invalid(std::string("`") + member + "` must be a string");
  }
  std::optional<std::string> key;
  if (auto it = parsed->find("key"); it != parsed->end() && !it->is_null()) {
    if (!it->is_string()) return invalid("`key` must be a string");
    key = it->get<std::string>();
  }
  // An absent value is sent as null, and any JSON value passes unchecked.
  const Json value = parsed->value("value", Json());
  Result<bool> delivered =
      engine.signal((*parsed)["run"].get<std::string>(), (*parsed)["name"].get<std::string>(), value, key);
  if (!delivered) return std::move(delivered).take_error();
  return Json{{"delivered", *delivered}};
}

Result<Json> channels_answer(const Engine& engine, const std::string&) {
  Result<std::vector<ChannelSummary>> channels = engine.list_channels();
  if (!channels) return std::move(channels).take_error();
  Json list = Json::array();
  for (const ChannelSummary& channel : *channels) {
    list.push_back(Json{{"name", channel.name}, {"queued", channel.queued}, {"waiting_runs", channel.waiting_runs}});
  }
  return Json{{"channels", std::move(list)}};
}

}  // namespace flowloom
