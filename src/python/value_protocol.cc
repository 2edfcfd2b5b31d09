/*
 * Translates between the engine's JSON values and the Python values a flowloom callback receives
 * and returns. value_argument builds the callback's argument, turning an encoded resume pair into
 * the package's Resumed type, and read_value_result sorts a callback's return into completion,
 * suspension or failure. A dict result is split into an update map (read_update, through encode)
 * and a send list (read_sends, read_send, read_join, through encode_value). Failures come back as
 * Error messages, and when JSON encoding caused one, the exception is moved into `raised`.
 */
#include "value_protocol.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arguments.h"
#include "convert.h"
#include "engine/waits/wait_records.h"
#include "errors.h"

namespace flowloom::python {
namespace {

// Together these two keys mark a resume pair: an argument object holding exactly these two members
// and nothing else becomes Resumed(arg, event), while an object with a third member is passed
// through as a plain dict.
constexpr char kResumeArg[] = "__fl_resume_arg__";
constexpr char kResumeEvent[] = "__fl_resume_event__";

// json.dumps(object), or the failure "<what> cannot be encoded as JSON:
// <exception text>" with the exception in `raised`.
Result<std::string> encode(PyObject* object, const std::string& what, PyRef& raised) {
  std::optional<std::string> text = py_json_dumps(object);
  if (!text) return Error{what + " cannot be encoded as JSON: " + take_exception_text(raised)};
  return std::move(*text);
}

// Encodes and then reparses, so the caller gets the engine's Json form of the value; a failure at
// either step is prefixed with `what`.
Result<Json> encode_value(PyObject* object, const std::string& what, PyRef& raised) {
  auto text = encode(object, what, raised);
  if (!text) return std::move(text).take_error();
  auto value = parse_json(*text);
  if (!value) return Error{what + " is not valid JSON: " + value.error()};
  return value;
}

Result<UpdateMap> read_update(PyObject* update, const ValueHooks& hooks, PyRef& raised) {
  // None means no update, so the map is empty.
  if (update == Py_None) return UpdateMap{};
  if (!PyDict_Check(update)) return Error{"\"update\" must be a dict of field names to values"};
  UpdateMap map;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(update, &position, &key, &value)) {
    // string_value fails for keys that are not str and for str keys holding a lone surrogate; its
    // exception is cleared, and PyUnicode_Check picks which message to give.
    std::optional<std::string> field = string_value(key);
    if (!field) {
      PyErr_Clear();
      if (PyUnicode_Check(key)) {
        return Error{"\"update\" must be a dict of field names to values: a key is a str that is not valid UTF-8 "
                     "(it holds a lone surrogate)"};
      }
      return Error{"\"update\" must be a dict of field names to values: a key is not a str"};
    }
    // Compared by identity with the package's DELETE object. It is stored as empty text, which
    // means removal, whereas None encodes as "null" and is stored as a value.
    if (value == hooks.delete_marker.get()) {
      map.emplace_back(std::move(*field), std::string());  // NullText::kStores: the empty text removes
      continue;
    }
    auto text = encode(value, "the value of field `" + *field + "`", raised);
    if (!text) return std::move(text).take_error();
    map.emplace_back(std::move(*field), std::move(*text));
  }
  return map;
}

// A flowloom.Join: a send of `arg` to `node` that joins `count` sends with
// `key` (the package checked the attributes' types when it made it).
Result<NodeSend> read_join(PyObject* join, PyRef& raised) {
  // Each attribute is read only if the previous one succeeded, so the first failing lookup's
  // exception is the one reported below.
  PyRef node = PyRef::steal(PyObject_GetAttrString(join, "node"));
  PyRef key = node ? PyRef::steal(PyObject_GetAttrString(join, "key")) : PyRef();
  PyRef count = key ? PyRef::steal(PyObject_GetAttrString(join, "count")) : PyRef();
  PyRef arg = count ? PyRef::steal(PyObject_GetAttrString(join, "arg")) : PyRef();
  if (!arg) return Error{"reading a join failed: " + take_exception_text(raised)};
  std::optional<std::string> node_name = string_value(node.get());
  std::optional<std::string> key_text = string_value(key.get());
  // A count that is not an int ends up below 1 and fails. So does one too large for long long,
  // where PyLong_AsLongLong gives -1 and sets an error that is cleared below. Example: count 0
  // fails, count 3 gives SendJoin with 3.
  const long long count_value = PyLong_Check(count.get()) ? PyLong_AsLongLong(count.get()) : 0;
  if (!node_name || !key_text || key_text->empty() || count_value < 1) {
    PyErr_Clear();
    return Error{"a join has a node (str), a key (a str that is not empty) and a count (an int of at least 1)"};
  }
  auto value = encode_value(arg.get(), "the argument sent to `" + *node_name + "`", raised);
  if (!value) return std::move(value).take_error();
  return NodeSend{std::move(*node_name), std::move(value).value(),
                  SendJoin{std::move(*key_text), static_cast<uint64_t>(count_value)}};
}

Result<NodeSend> read_send(PyObject* item, const ValueHooks& hooks, PyRef& raised) {
  // Joins are checked first; a result below zero means the instance check itself raised.
  const int joins = PyObject_IsInstance(item, hooks.join_type.get());
  if (joins < 0) return Error{"reading a send failed: " + take_exception_text(raised)};
  if (joins) return read_join(item, raised);
  // A bare str is a send with no argument: "review" gives NodeSend{"review", Json()}.
  if (std::optional<std::string> node = PyUnicode_Check(item) ? string_value(item) : std::nullopt) {
    return NodeSend{std::move(*node), Json()};
  }
  PyErr_Clear();
  // A str is itself a sequence, so it is excluded here. Any other sequence is turned into a tuple
  // and must hold exactly two items: ("a", {"x": 1}) sends {"x": 1} to `a`, while ("a",) fails.
  PyRef pair = PyRef::steal(PySequence_Check(item) && !PyUnicode_Check(item) ? PySequence_Tuple(item) : nullptr);
  if (!pair || PyTuple_GET_SIZE(pair.get()) != 2) {
    PyErr_Clear();
    return Error{"each send must be a (node, arg) pair, a node name or a flowloom.join(...)"};
  }
  std::optional<std::string> node = string_value(PyTuple_GET_ITEM(pair.get(), 0));
  if (!node) {
    PyErr_Clear();
    if (PyUnicode_Check(PyTuple_GET_ITEM(pair.get(), 0))) {
      return Error{"the node of a send is a str that is not valid UTF-8 (it holds a lone surrogate)"};
    }
    return Error{"the node of a send must be a str"};
  }
  auto arg = encode_value(PyTuple_GET_ITEM(pair.get(), 1), "the argument sent to `" + *node + "`", raised);
  if (!arg) return std::move(arg).take_error();
  return NodeSend{std::move(*node), std::move(arg).value()};
}

Result<std::vector<NodeSend>> read_sends(PyObject* sends, const ValueHooks& hooks, PyRef& raised) {
  if (sends == Py_None) return std::vector<NodeSend>{};
  // These are rejected first because PySequence_Tuple would split a str into characters and turn a
  // dict into a tuple of its keys.
  if (PyUnicode_Check(sends) || PyDict_Check(sends)) return Error{"\"sends\" must be a list of sends"};
  // PySequence_Tuple takes any iterable, so lists, tuples and generators are all accepted; a
  // generator is consumed.
  PyRef items = PyRef::steal(PySequence_Tuple(sends));
  if (!items) {
    PyErr_Clear();
    return Error{"\"sends\" must be a list of sends"};
  }
  std::vector<NodeSend> out;
  out.reserve(static_cast<std::size_t>(PyTuple_GET_SIZE(items.get())));
  // The first send that fails ends the read, and only its error is returned.
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
    auto send = read_send(PyTuple_GET_ITEM(items.get(), i), hooks, raised);
    if (!send) return std::move(send).take_error();
    out.push_back(std::move(send).value());
  }
  return out;
}

// The failure of a result with a key other than "update" and "sends",
// naming the first such key.
Error unknown_key(PyObject* result) {
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // Called once the dict already holds more entries than the known keys found. If the walk finds
  // no other key, the dict must have changed since that count.
  for (Py_ssize_t position = 0; PyDict_Next(result, &position, &key, &value);) {
    if (PyUnicode_Check(key) &&
        (PyUnicode_CompareWithASCIIString(key, "update") == 0 || PyUnicode_CompareWithASCIIString(key, "sends") == 0)) {
      continue;
    }
    // Str keys are shown as they are and other keys through repr, so the key 5 shows as `5`; if
    // that conversion fails, the name is "?".
    PyRef shown = PyRef::steal(PyUnicode_Check(key) ? PyObject_Str(key) : PyObject_Repr(key));
    std::optional<std::string> text = shown ? string_value(shown.get()) : std::nullopt;
    PyErr_Clear();
    return Error{"the result has the key `" + text.value_or("?") +
                 "`: a result's keys are \"update\" and \"sends\""};
  }
  return Error{"the result changed while it was read"};
}

// The member `key` of `dict` (a new reference, empty when absent); a lookup
// that raises is a failure.
Result<PyRef> member(PyObject* dict, const char* key) {
  PyObject* value = nullptr;
  // The call returns -1 when the lookup raises, and leaves `value` null when the key is absent,
  // which gives an empty PyRef.
  if (PyDict_GetItemStringRef(dict, key, &value) < 0) {
    return Error{"reading \"" + std::string(key) + "\" failed: " + take_exception_text()};
  }
  return PyRef::steal(value);
}

}  // namespace

PyRef value_argument(const Json& arg, const ValueHooks& hooks) {
  // Only an object with exactly these two members is a resume pair.
  if (arg.is_object() && arg.size() == 2 && arg.contains(kResumeArg) && arg.contains(kResumeEvent)) {
    PyRef earlier = json_to_py(arg[kResumeArg]);
    // On a failed conversion the result is empty and the exception stays set, as the header
    // promises for this function.
    if (!earlier) return {};
    PyRef event = json_to_py(arg[kResumeEvent]);
    if (!event) return {};
    return PyRef::steal(PyObject_CallFunctionObjArgs(hooks.resumed_type.get(), earlier.get(), event.get(), nullptr));
  }
  return json_to_py(arg);
}

Result<NodeOutcome> read_value_result(PyObject* result, const ValueHooks& hooks, PyRef& raised) {
  // None means completion with no update and no sends.
  if (result == Py_None) return NodeOutcome{NodeCompleted{}};
  const int suspended = PyObject_IsInstance(result, hooks.suspend_type.get());
  if (suspended < 0) return Error{"reading the result failed: " + take_exception_text()};
  if (suspended) {
    // The wait request is sent through JSON text so that parse_wait_request can check it in the
    // dialect that allows signals.
    PyRef wait = PyRef::steal(PyObject_GetAttrString(result, "wait"));
    if (!wait) return Error{"reading the suspension failed: " + take_exception_text()};
    auto text = encode(wait.get(), "the wait request", raised);
    if (!text) return std::move(text).take_error();
    auto request = parse_wait_request(*text, WaitDialect::kWithSignals);
    if (!request) return Error{"invalid wait request: " + request.error()};
    return NodeOutcome{NodeSuspended{std::move(request).value()}};
  }
  if (!PyDict_Check(result)) {
    return Error{"a callback returns None, a dict with \"update\" and \"sends\", or flowloom.suspend(...)"};
  }
  // An absent "update" gives an empty PyRef, which leaves the map empty; only a lookup that raises
  // is an error.
  auto update = member(result, "update");
  if (!update) return std::move(update).take_error();
  UpdateMap map;
  if (*update) {
    auto read = read_update(update->get(), hooks, raised);
    if (!read) return std::move(read).take_error();
    map = std::move(read).value();
  }
  auto sends = member(result, "sends");
  if (!sends) return std::move(sends).take_error();
  std::vector<NodeSend> list;
  if (*sends) {
    auto read = read_sends(sends->get(), hooks, raised);
    if (!read) return std::move(read).take_error();
    list = std::move(read).value();
  }
  // Counts the known keys that are present. If the dict is larger, it has some other key. Example:
  // {"update": {}, "extra": 1} has size 2 but known 1, so the error names `extra`. Update and
  // sends are read first, so their errors take precedence.
  const Py_ssize_t known = (*update ? 1 : 0) + (*sends ? 1 : 0);
  if (PyDict_GET_SIZE(result) > known) return unknown_key(result);
  // NullText::kStores goes with the empty-text removal made in read_update, keeping a JSON null as
  // a stored value.
  return NodeOutcome{NodeCompleted{std::move(map), std::move(list), NullText::kStores}};
}

}  // namespace flowloom::python
