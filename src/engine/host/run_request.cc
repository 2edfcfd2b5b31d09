/*
 * Decodes the JSON text of a run request and of a resume request into a RunRequest, refusing any
 * member it does not recognise. Each decoder parses the text and rejects unknown members first. It
 * then reads members in a fixed order and stops at the first refusal, so that refusal is the one
 * reported. Helpers each check one value and build messages through invalid(), which carries no
 * code; the public entry points then mark every refusal kInvalidRequest.
 */
#include "engine/host/run_request.h"

#include <cmath>
#include <limits>

namespace flowloom {
namespace {

// Carries no error code; refused_as_invalid adds kInvalidRequest at the public entry points.
Error invalid(const std::string& what) { return Error{"invalid run request: " + what}; }

// The keys of an object, checked against the names a decoder knows.
Status only_known(const Json& object, std::initializer_list<std::string_view> known, const std::string& where) {
  for (const auto& [key, value] : object.items()) {
    bool found = false;
    for (std::string_view name : known) found = found || key == name;
    if (!found) return invalid("unknown member `" + key + "`" + where);
  }
  return Status::success();
}

Result<std::string> text_member(const Json& value, const char* name) {
  if (!value.is_string()) return invalid("`" + std::string(name) + "` must be a string");
  return value.get<std::string>();
}

// A finite number >= `least` (or > 0 when `positive`).
Result<double> seconds_member(const Json& value, const std::string& name, bool positive) {
  if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() < 0 ||
      (positive && value.get<double>() == 0)) {
    return invalid("`" + name + "` must be a " + (positive ? "positive" : "non-negative") + " number of seconds");
  }
  return value.get<double>();
}

// Only unsigned JSON integers pass, so negative and fractional values are refused, and 0 is
// refused as well.
Result<uint64_t> count_member(const Json& value, const std::string& name) {
  if (!value.is_number_unsigned() || value.get<uint64_t>() == 0) {
    return invalid("`" + name + "` must be a positive integer");
  }
  return value.get<uint64_t>();
}

// Maps each node name to its list of field names as given. An empty list is accepted, and
// duplicate names in a list are kept.
Result<NodeLockTable> decode_locks(const Json& value) {
  if (!value.is_object()) return invalid("`locks` must map node names to lists of field names");
  NodeLockTable table;
  for (const auto& [node, fields] : value.items()) {
    if (!fields.is_array()) return invalid("`locks` of node `" + node + "` must be a list of field names");
    std::vector<std::string> list;
    for (const Json& field : fields) {
      if (!field.is_string()) return invalid("`locks` of node `" + node + "` must be a list of field names");
      list.push_back(field.get<std::string>());
    }
    table.emplace(node, std::move(list));
  }
  return table;
}

// Unknown members are refused before any value is read, and members left out keep RetryPolicy's
// defaults. Messages name the value by a dotted path, for example `retry.fetch.factor`.
Result<RetryPolicy> decode_retry_policy(const Json& value, const std::string& node) {
  const std::string where = " in `retry` of `" + node + "`";
  if (!value.is_object()) return invalid("`retry` of `" + node + "` must be an object");
  if (Status s = only_known(value, {"attempts", "initial", "factor", "max", "jitter", "timeout"}, where); !s) {
    return std::move(s).take_error();
  }
  RetryPolicy policy;
  const std::string prefix = "retry." + node + ".";
  if (auto it = value.find("attempts"); it != value.end()) {
    auto n = count_member(*it, prefix + "attempts");
    if (!n) return std::move(n).take_error();
    policy.attempts = *n;
  }
  // initial and max share one check and may each be 0.
  for (auto [name, field] : {std::pair{"initial", &policy.initial}, {"max", &policy.max}}) {
    if (auto it = value.find(name); it != value.end()) {
      auto seconds = seconds_member(*it, prefix + name, false);
      if (!seconds) return std::move(seconds).take_error();
      *field = *seconds;
    }
  }
  if (auto it = value.find("factor"); it != value.end()) {
    // The factor must be finite and at least 1: 1 passes, 0.5 is refused.
    if (!it->is_number() || !std::isfinite(it->get<double>()) || it->get<double>() < 1) {
      return invalid("`" + prefix + "factor` must be a number of at least 1");
    }
    policy.factor = it->get<double>();
  }
  if (auto it = value.find("jitter"); it != value.end()) {
    if (!it->is_boolean()) return invalid("`" + prefix + "jitter` must be true or false");
    policy.jitter = it->get<bool>();
  }
  // A null timeout keeps the default, unlike the policy's other members, where null is refused.
  if (auto it = value.find("timeout"); it != value.end() && !it->is_null()) {
    auto seconds = seconds_member(*it, prefix + "timeout", true);
    if (!seconds) return std::move(seconds).take_error();
    policy.timeout = *seconds;
  }
  return policy;
}

// Each control is optional, and null counts as absent for these top-level members. Policies and
// reducers are emplaced into the maps already held by `controls`.
Status decode_controls(const Json& request, RunControls& controls) {
  if (auto it = request.find("deadline"); it != request.end() && !it->is_null()) {
    auto seconds = seconds_member(*it, "deadline", true);
    if (!seconds) return std::move(seconds).take_error();
    controls.deadline_seconds = *seconds;
  }
  // max_steps and max_concurrency share the positive-integer check.
  for (auto [name, field] : {std::pair{"max_steps", &controls.max_steps},
                             {"max_concurrency", &controls.max_concurrency}}) {
    if (auto it = request.find(name); it != request.end() && !it->is_null()) {
      auto n = count_member(*it, name);
      if (!n) return std::move(n).take_error();
      *field = *n;
    }
  }
  if (auto it = request.find("retry"); it != request.end() && !it->is_null()) {
    if (!it->is_object()) return invalid("`retry` must map node names (or \"*\") to retry policies");
    for (const auto& [node, value] : it->items()) {
      auto policy = decode_retry_policy(value, node);
      if (!policy) return std::move(policy).take_error();
      controls.retry.emplace(node, *policy);
    }
  }
  if (auto it = request.find("reducers"); it != request.end() && !it->is_null()) {
    if (!it->is_object()) return invalid("`reducers` must map field names to reducer names");
    for (const auto& [field, value] : it->items()) {
      // A non-string reducer is refused with the same message as an unknown name.
      std::optional<Reducer> reducer = value.is_string() ? reducer_named(value.get<std::string>()) : std::nullopt;
      if (!reducer) {
        return invalid("reducer of field `" + field +
                       "` must be one of \"append\", \"extend\", \"merge\", \"add\", \"max\", \"min\"");
      }
      controls.reducers.emplace(field, *reducer);
    }
  }
  return Status::success();
}

// Only the JSON shape is checked here; EventKinds::parse judges the names, and its message is
// passed on.
Result<EventKinds> decode_event_kinds(const Json& value) {
  const char* shape = "`events` must be a list of event kinds (\"nodes\", \"updates\", \"values\", \"custom\")";
  if (!value.is_array()) return invalid(shape);
  std::vector<std::string> names;
  for (const Json& name : value) {
    if (!name.is_string()) return invalid(shape);
    names.push_back(name.get<std::string>());
  }
  auto kinds = EventKinds::parse(names);
  if (!kinds) return invalid(kinds.error());
  return *kinds;
}


// The request's events: which kinds, and how many may wait unread.
Status decode_events(const Json& request, RunRequest& out) {
  if (auto it = request.find("events"); it != request.end() && !it->is_null()) {
    auto events = decode_event_kinds(*it);
    if (!events) return std::move(events).take_error();
    out.events = *events;
  }
  if (auto it = request.find("max_buffered_events"); it != request.end() && !it->is_null()) {
    auto n = count_member(*it, "max_buffered_events");
    if (!n) return std::move(n).take_error();
    out.max_buffered_events = *n;
  }
  return Status::success();
}

Status decode_version(const Json& request, RunRequest& out) {
  if (auto it = request.find("version"); it != request.end() && !it->is_null()) {
    if (!it->is_string()) return invalid("`version` must be a string");
    out.version = it->get<std::string>();
  }
  return Status::success();
}

// Checks the shape and unknown members first, then entry and finish (both required strings), then
// the optional members in a fixed order.
Result<RunRequest> decode_run_request(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return invalid(parsed.error());
  const Json& request = *parsed;
  if (!request.is_object()) return invalid("it must be a JSON object");
  if (Status s = only_known(request, {"id", "entry", "finish", "state", "input", "stream_mode", "locks", "deadline",
                                      "max_steps", "max_concurrency", "retry", "reducers", "events",
                                      "max_buffered_events", "version"},
                            "");
      !s) {
    return std::move(s).take_error();
  }
  RunRequest out;
  // entry and finish share one loop, so entry is checked first.
  for (auto [name, field] : {std::pair{"entry", &out.entry}, {"finish", &out.finish}}) {
    auto it = request.find(name);
    if (it == request.end()) return invalid("missing member `" + std::string(name) + "`");
    auto value = text_member(*it, name);
    if (!value) return std::move(value).take_error();
    *field = std::move(*value);
  }
  if (auto it = request.find("id"); it != request.end() && !it->is_null()) {
    // An empty id is refused like a non-string one, while a null id counts as absent.
    if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
      return invalid("`id` must be a non-empty string");
    }
    out.id = it->get<std::string>();
  }
  // Any value is taken as the state, even null; only an absent member becomes an empty object.
  if (auto it = request.find("state"); it != request.end()) {
    out.state = *it;
  } else {
    out.state = Json::object();
  }
  // input is copied as given, null included, and stays unset when absent.
  if (auto it = request.find("input"); it != request.end()) out.input = *it;
  if (auto it = request.find("stream_mode"); it != request.end() && !it->is_null()) {
    auto mode = text_member(*it, "stream_mode");
    if (!mode) return std::move(mode).take_error();
    out.stream_mode = std::move(*mode);
  }
  if (auto it = request.find("locks"); it != request.end() && !it->is_null()) {
    auto locks = decode_locks(*it);
    if (!locks) return std::move(locks).take_error();
    out.locks = std::move(*locks);
  }
  if (Status s = decode_controls(request, out.controls); !s) return std::move(s).take_error();
  if (Status s = decode_events(request, out); !s) return std::move(s).take_error();
  if (Status s = decode_version(request, out); !s) return std::move(s).take_error();
  // This must come last: `request` refers to *parsed, so moving it earlier would leave the reads
  // above working on a moved-from value.
  out.source = std::move(*parsed);
  return out;
}

// Takes only the run's id, its event settings, version matching and node names. Here the id is
// required, unlike in a new run's request.
Result<RunRequest> decode_resume_request(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return invalid(parsed.error());
  const Json& request = *parsed;
  if (!request.is_object()) return invalid("it must be a JSON object");
  if (Status s = only_known(request, {"id", "events", "max_buffered_events", "version", "any_version", "nodes"}, "");
      !s) {
    return std::move(s).take_error();
  }
  RunRequest out;
  auto id = request.find("id");
  if (id == request.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return invalid("`id` must be a non-empty string");
  }
  out.id = id->get<std::string>();
  if (Status s = decode_events(request, out); !s) return std::move(s).take_error();
  if (Status s = decode_version(request, out); !s) return std::move(s).take_error();
  if (auto it = request.find("any_version"); it != request.end() && !it->is_null()) {
    if (!it->is_boolean()) return invalid("`any_version` must be true or false");
    out.any_version = it->get<bool>();
  }
  // Node names are taken in order, duplicates included, and an empty list is accepted.
  if (auto it = request.find("nodes"); it != request.end() && !it->is_null()) {
    const char* shape = "`nodes` must be a list of node names";
    if (!it->is_array()) return invalid(shape);
    for (const Json& node : *it) {
      if (!node.is_string()) return invalid(shape);
      out.nodes.push_back(node.get<std::string>());
    }
  }
  return out;
}

// Every refusal of a request is the caller's.
Result<RunRequest> refused_as_invalid(Result<RunRequest> request) {
  if (!request) return Error{std::move(request).error(), ErrorCode::kInvalidRequest};
  return request;
}

}  // namespace

Result<RunRequest> parse_run_request(std::string_view text) { return refused_as_invalid(decode_run_request(text)); }

Result<RunRequest> parse_resume_request(std::string_view text) {
  return refused_as_invalid(decode_resume_request(text));
}

}  // namespace flowloom
