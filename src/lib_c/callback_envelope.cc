// Decoding of the node callback envelope:
//   {"ok":bool, "payload":{"update":{name:text}, "sends":[{"node":..,"arg":..}]},
//    "suspend":<wait request>, "error":"..."}
// and, in the extended dialect, a send's "join":{"key":..,"count":n} and the
// failure's "retry":bool.
// Members are read in source order, like a streaming decoder would, so the
// first offending member decides the message.
#include "callback_envelope.h"

#include <optional>

namespace flowloom {
namespace {

using Kind = SourceValue::Kind;

// Members gathered from the root object before the outcome rules apply. retry stays true unless an
// extended envelope sets it to false.
struct Envelope {
  std::optional<bool> ok;
  std::optional<NodeCompleted> payload;
  std::optional<WaitRequest> suspend;
  std::optional<std::string> error;
  bool retry = true;
};

// {"key": a non-empty text, "count": a positive integer}
Result<SendJoin> decode_join(const SourceDocument& doc, const SourceValue& v) {
  if (v.kind != Kind::kObject) return doc.invalid_type(v, "a join {\"key\": text, \"count\": n}");
  SendJoin join;
  bool has_key = false;
  SeenFields seen;
  for (const SourceMember& m : v.members) {
    // Unknown members are skipped before the duplicate check, so a repeated unknown key never
    // fails.
    if (m.key != "key" && m.key != "count") continue;
    // A known key that appears a second time fails at that occurrence, as the test's duplicate
    // `ok` shows.
    if (Status fresh = seen.first_time(doc, m); !fresh) return std::move(fresh).take_error();
    if (m.key == "key") {
      auto key = decode_string(doc, m.value);
      if (!key) return std::move(key).take_error();
      if (key->empty()) return doc.invalid_value(m.value, "a join key that is not empty");
      join.key = std::move(*key);
      has_key = true;
    } else {
      auto count = decode_u64(doc, m.value);
      if (!count) return std::move(count).take_error();
      // Refusing zero here lets a count of 0 after the loop mean the member never appeared.
      if (*count == 0) return doc.invalid_value(m.value, "a join count of at least 1");
      join.count = *count;
    }
  }
  // Missing-member errors point at the end position of the object.
  if (!has_key) return doc.error_at("missing field `key`", v.end);
  if (join.count == 0) return doc.error_at("missing field `count`", v.end);
  return join;
}

Result<NodeSend> decode_send(const SourceDocument& doc, const SourceValue& v, EnvelopeDialect dialect) {
  if (v.kind != Kind::kObject) return doc.invalid_type(v, "struct CallbackSendPayloadJson");
  NodeSend send;
  bool has_node = false;
  SeenFields seen;
  const bool joins = dialect == EnvelopeDialect::kExtended;
  for (const SourceMember& m : v.members) {
    // In the basic dialect "join" is skipped like any unknown key.
    if (m.key != "node" && m.key != "arg" && !(joins && m.key == "join")) continue;
    if (Status fresh = seen.first_time(doc, m); !fresh) return std::move(fresh).take_error();
    if (m.key == "node") {
      auto name = decode_string(doc, m.value);
      if (!name) return std::move(name).take_error();
      send.node = std::move(*name);
      has_node = true;
    } else if (m.key == "arg") {
      // arg is kept as JSON of any shape; when absent it stays null, as the test's first send
      // shows.
      send.arg = m.value.to_json();
    } else if (!m.value.is_null()) {
      auto join = decode_join(doc, m.value);
      if (!join) return std::move(join).take_error();
      send.join = std::move(*join);
    }
  }
  // Only node is required; arg and join may be missing.
  if (!has_node) return doc.error_at("missing field `node`", v.end);
  return send;
}

Result<NodeCompleted> decode_payload(const SourceDocument& doc, const SourceValue& v, EnvelopeDialect dialect) {
  if (v.kind != Kind::kObject) return doc.invalid_type(v, "struct CallbackNodeExecResultJsonWire");
  NodeCompleted completed;
  SeenFields seen;
  for (const SourceMember& m : v.members) {
    if (m.key != "update" && m.key != "sends") continue;
    if (Status fresh = seen.first_time(doc, m); !fresh) return std::move(fresh).take_error();
    if (m.key == "update") {
      // Update values must be strings: the test shows an integer value failing, and a repeated
      // name keeping the last value.
      auto update = decode_string_map(doc, m.value);
      if (!update) return std::move(update).take_error();
      completed.update = std::move(*update);
      continue;
    }
    // sends must be an array; an object fails with "expected a sequence".
    if (m.value.kind != Kind::kArray) return doc.invalid_type(m.value, "a sequence");
    completed.sends.reserve(m.value.items.size());
    for (const SourceValue& item : m.value.items) {
      auto send = decode_send(doc, item, dialect);
      if (!send) return std::move(send).take_error();
      completed.sends.push_back(std::move(*send));
    }
  }
  // Both members are optional, so an empty object yields no update and no sends.
  return completed;
}

// Decodes one known member into `envelope`.
Status decode_member(const SourceDocument& doc, const SourceMember& m, Envelope& envelope, EnvelopeDialect dialect) {
  const SourceValue& v = m.value;
  // ok is tested before the null rule, so "ok":null is a type error, while null for any other
  // member counts as absent.
  if (m.key == "ok") {
    if (v.kind != Kind::kBool) return doc.invalid_type(v, "a boolean");
    envelope.ok = v.boolean;
  } else if (v.is_null()) {
    return Status::success();  // Optional members: null means absent.
  } else if (m.key == "retry") {
    if (v.kind != Kind::kBool) return doc.invalid_type(v, "a boolean");
    envelope.retry = v.boolean;
  } else if (m.key == "payload") {
    auto payload = decode_payload(doc, v, dialect);
    if (!payload) return std::move(payload).take_error();
    envelope.payload = std::move(*payload);
  } else if (m.key == "suspend") {
    // Only the extended dialect lets a wait request hold signal conditions.
    auto request = decode_wait_request(
        doc, v, dialect == EnvelopeDialect::kExtended ? WaitDialect::kWithSignals : WaitDialect::kBasic);
    if (!request) return std::move(request).take_error();
    envelope.suspend = std::move(*request);
  } else {
    auto error = decode_string(doc, v);
    if (!error) return std::move(error).take_error();
    envelope.error = std::move(*error);
  }
  return Status::success();
}

Result<Envelope> decode_envelope(std::string_view text, EnvelopeDialect dialect) {
  auto doc = parse_source(text);
  if (!doc) return std::move(doc).take_error();
  const SourceValue& root = doc->root();
  if (root.kind != Kind::kObject) return doc->invalid_type(root, "struct CallbackEnvelopeIn");
  Envelope envelope;
  SeenFields seen;
  const bool extended = dialect == EnvelopeDialect::kExtended;
  for (const SourceMember& m : root.members) {
    // retry is read only in the extended dialect; basic envelopes keep the default of true.
    if (m.key != "ok" && m.key != "payload" && m.key != "suspend" && m.key != "error" &&
        !(extended && m.key == "retry")) {
      continue;
    }
    if (Status fresh = seen.first_time(*doc, m); !fresh) return std::move(fresh).take_error();
    Status status = decode_member(*doc, m, envelope, dialect);
    if (!status) return std::move(status).take_error();
  }
  // ok is the only required member, and its absence is reported only after every present member
  // decoded cleanly.
  if (!envelope.ok) return doc->error_at("missing field `ok`", root.end);
  return envelope;
}

}  // namespace

NodeOutcome decode_callback_envelope(std::string_view text, const std::string& node, EnvelopeDialect dialect) {
  auto envelope = decode_envelope(text, dialect);
  if (!envelope) return NodeFailed{"decode callback envelope for `" + node + "` failed: " + envelope.error()};
  // A failure uses the host's error text when one is given, and ignores any payload or suspend.
  if (!*envelope->ok) {
    NodeFailed failed{envelope->error ? std::move(*envelope->error) : "callback reported error for `" + node + "`"};
    failed.retry = envelope->retry;
    return failed;
  }
  // suspend takes precedence over payload, so a payload sent beside it is dropped, as the test's
  // suspended case with an update shows.
  if (envelope->suspend) return NodeSuspended{std::move(*envelope->suspend)};
  // With ok true and neither member present (payload:null counts as absent), the node fails.
  if (!envelope->payload) return NodeFailed{"callback payload missing for `" + node + "`"};
  return std::move(*envelope->payload);
}

}  // namespace flowloom
