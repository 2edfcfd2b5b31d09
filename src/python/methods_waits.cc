// Wait methods: wait_channel, wait_timer, wait_condition_json, the any-of /
// all-of waits on JSON text and on Python values. Each blocks the calling
// thread until the wait ends, with the interpreter lock released meanwhile,
// so another Python thread or a node callback can publish what it waits for.
#include <string>
#include <utility>
#include <vector>

#include "engine/host/engine.h"
#include "engine/host/host_calls.h"
#include "engine/waits/wait_records.h"
#include "convert.h"
#include "engine_object.h"
#include "interpreter_lock.h"
#include "method_support.h"
#include "methods.h"

namespace flowloom::python {
namespace {

constexpr const char* kWaitChannelNames[] = {"channel", "min", "max"};
// Three parameters, of which channel and min are required and max may be left out.
constexpr Parameters kWaitChannel{"PyTarnEngine.wait_channel()", kWaitChannelNames, 3, 2};
constexpr const char* kWaitTimerNames[] = {"seconds"};
constexpr Parameters kWaitTimer{"PyTarnEngine.wait_timer()", kWaitTimerNames, 1, 1};
constexpr const char* kWaitAnyOfObjNames[] = {"any_of_payload"};
constexpr Parameters kWaitAnyOfObj{"PyTarnEngine.wait_any_of_obj()", kWaitAnyOfObjNames, 1, 1};
constexpr const char* kWaitAllOfObjNames[] = {"all_of_payload"};
constexpr Parameters kWaitAllOfObj{"PyTarnEngine.wait_all_of_obj()", kWaitAllOfObjNames, 1, 1};
constexpr const char* kWaitAnyOfJsonNames[] = {"any_of_json"};
constexpr Parameters kWaitAnyOfJson{"PyTarnEngine._wait_any_of_json()", kWaitAnyOfJsonNames, 1, 1};
constexpr const char* kWaitAllOfJsonNames[] = {"all_of_json"};
constexpr Parameters kWaitAllOfJson{"PyTarnEngine._wait_all_of_json()", kWaitAllOfJsonNames, 1, 1};
constexpr const char* kWaitConditionJsonNames[] = {"cond_json"};
constexpr Parameters kWaitConditionJson{"PyTarnEngine.wait_condition_json()", kWaitConditionJsonNames, 1, 1};

// Both the JSON-text and the Python-value paths use these prefixes, so a malformed record gives
// the same message either way.
constexpr char kInvalidAllOf[] = "Invalid all_of JSON: ";
constexpr char kInvalidAnyOf[] = "Invalid any_of JSON: ";

// What a wait method returns: the event as a Python object, or its text.
enum class EventForm { kObject, kText };

// Blocks on the wait with the interpreter lock released, then converts the
// event (text form, `condition` first) or raises the wait's message.
PyObject* wait_and_convert(const Engine& engine, std::vector<WaitCondition> conditions, WaitKind kind,
                           EventForm form) {
  // interruption.check() is given to wait_for so a raising signal handler ends the wait, and
  // raised() is read first so that handler's exception wins over any wait error.
  SignalInterruption interruption;
  Result<WaitEvent> event =
      without_interpreter_lock([&] { return wait_for(engine, std::move(conditions), kind, interruption.check()); });
  if (interruption.raised()) return nullptr;  // the signal handler's exception is set
  if (!event) return raise_value_error(event.error());
  // Both forms start from this one JSON text of the event, so the object form is exactly
  // json.loads of the text form.
  const std::string text = wait_event_text(*event);
  // The str is built from the text's bytes with its explicit size rather than stopping at a
  // terminator; a failed conversion leaves answer null with its exception set.
  PyRef answer = form == EventForm::kText
                     ? PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())))
                     : py_json_loads(text);
  // When answer is null, release() returns null and the conversion's exception reaches the caller.
  if (answer) mark_delivered(*event);  // otherwise the values go back to their channels
  return answer.release();
}

PyObject* engine_wait_channel_impl(const Engine& engine, std::string channel, uint64_t min, uint64_t max) {
  // A single channel condition under kAnyOf, so the wait ends on that channel alone; min and max
  // go to the engine unchanged.
  std::vector<WaitCondition> conditions{ChannelCondition{std::move(channel), min, max}};
  return wait_and_convert(engine, std::move(conditions), WaitKind::kAnyOf, EventForm::kObject);
}

PyObject* engine_wait_timer_impl(const Engine& engine, double seconds) {
  // seconds is not range-checked here; any value that converts to a double is passed to the timer
  // condition.
  std::vector<WaitCondition> conditions{TimerCondition{seconds}};
  return wait_and_convert(engine, std::move(conditions), WaitKind::kAnyOf, EventForm::kObject);
}

PyObject* engine_wait_condition_json_impl(const Engine& engine, const std::string& cond_json) {
  // A parse failure becomes ValueError with this prefix; unlike wait_channel and wait_timer, this
  // wait returns text rather than a Python object.
  auto condition = parse_wait_condition(cond_json);
  if (!condition) return raise_value_error("Invalid condition JSON: " + condition.error());
  std::vector<WaitCondition> conditions{std::move(condition).value()};
  return wait_and_convert(engine, std::move(conditions), WaitKind::kAnyOf, EventForm::kText);
}

// The any-of / all-of waits on a record given as JSON text.
PyObject* engine_wait_combined_json_impl(const Engine& engine, const std::string& json, WaitKind kind) {
  // The kind picks the parser and is passed on unchanged, so an all-of record is always waited on
  // as all-of and an any-of record as any-of.
  if (kind == WaitKind::kAllOf) {
    auto record = parse_all_of_condition(json);
    if (!record) return raise_value_error(kInvalidAllOf + record.error());
    return wait_and_convert(engine, std::move(record->conditions), kind, EventForm::kText);
  }
  auto record = parse_any_of_condition(json);
  if (!record) return raise_value_error(kInvalidAnyOf + record.error());
  return wait_and_convert(engine, std::move(record->conditions), kind, EventForm::kText);
}

// The any-of / all-of waits on a record given as a Python value.
PyObject* engine_wait_combined_obj_impl(const Engine& engine, PyObject* payload, WaitKind kind) {
  if (kind == WaitKind::kAllOf) {
    // The Python payload goes through the same record parser as the text path, so both accept the
    // same shapes; the prefixed message is set by py_to_record, hence the bare null return.
    auto record = py_to_record(payload, parse_all_of_condition, kInvalidAllOf);
    if (!record) return nullptr;
    return wait_and_convert(engine, std::move(record->conditions), kind, EventForm::kObject);
  }
  auto record = py_to_record(payload, parse_any_of_condition, kInvalidAnyOf);
  if (!record) return nullptr;
  return wait_and_convert(engine, std::move(record->conditions), kind, EventForm::kObject);
}

}  // namespace

PyObject* engine_wait_channel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_engine_method<3>(self, kWaitChannel, args, nargs, kwnames,
                                [&](auto& slots, const Engine& engine) -> PyObject* {
    auto channel = str_argument(slots[0], "channel");
    if (!channel) return nullptr;
    auto min = u64_argument(slots[1], "min");
    if (!min) return nullptr;
    // The default stays 0 when max is absent or None, since unless_none yields null for None; for
    // example wait_channel("jobs", 3) waits with min 3 and max 0.
    std::optional<uint64_t> max = uint64_t{0};  // absent: take exactly `min` values
    if (PyObject* given = unless_none(slots[2])) max = u64_argument(given, "max");
    // Only a given max that fails u64_argument can leave this empty, with that call's exception
    // already set.
    if (!max) return nullptr;
    return engine_wait_channel_impl(engine, std::move(*channel), *min, *max);
  });
}

PyObject* engine_wait_timer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_engine_method<1>(self, kWaitTimer, args, nargs, kwnames,
                                [&](auto& slots, const Engine& engine) -> PyObject* {
    // f64_argument rejects a value that does not convert to a double, with the exception set
    // before any wait starts.
    auto seconds = f64_argument(slots[0], "seconds");
    if (!seconds) return nullptr;
    return engine_wait_timer_impl(engine, *seconds);
  });
}

PyObject* engine_wait_any_of_obj(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_engine_method<1>(self, kWaitAnyOfObj, args, nargs, kwnames,
                                [&](auto& slots, const Engine& engine) -> PyObject* {
    // The payload is not type-checked here: any Python value is passed on, and its conversion to a
    // record decides.
    return engine_wait_combined_obj_impl(engine, slots[0], WaitKind::kAnyOf);
  });
}

PyObject* engine_wait_all_of_obj(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_engine_method<1>(self, kWaitAllOfObj, args, nargs, kwnames,
                                [&](auto& slots, const Engine& engine) -> PyObject* {
    return engine_wait_combined_obj_impl(engine, slots[0], WaitKind::kAllOf);
  });
}

PyObject* engine_wait_any_of_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_engine_method<1>(self, kWaitAnyOfJson, args, nargs, kwnames,
                                [&](auto& slots, const Engine& engine) -> PyObject* {
    // This entry takes the record as JSON text, so a non-str argument fails before parsing, and
    // the result comes back as text too.
    auto json = str_argument(slots[0], "any_of_json");
    if (!json) return nullptr;
    return engine_wait_combined_json_impl(engine, *json, WaitKind::kAnyOf);
  });
}

PyObject* engine_wait_all_of_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_engine_method<1>(self, kWaitAllOfJson, args, nargs, kwnames,
                                [&](auto& slots, const Engine& engine) -> PyObject* {
    auto json = str_argument(slots[0], "all_of_json");
    if (!json) return nullptr;
    return engine_wait_combined_json_impl(engine, *json, WaitKind::kAllOf);
  });
}

PyObject* engine_wait_condition_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_engine_method<1>(self, kWaitConditionJson, args, nargs, kwnames,
                                [&](auto& slots, const Engine& engine) -> PyObject* {
    // The whole condition arrives as one JSON string and is parsed in the impl, where a parse
    // error gets its own prefix.
    auto json = str_argument(slots[0], "cond_json");
    if (!json) return nullptr;
    return engine_wait_condition_json_impl(engine, *json);
  });
}

}  // namespace flowloom::python
