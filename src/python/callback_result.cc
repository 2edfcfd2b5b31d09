/*
 * Turns the dict a Python node callback returned into a NodeOutcome: a present suspend key yields
 * NodeSuspended and ignores the other keys; otherwise an optional update and a required sends list
 * yield NodeCompleted. Each value is serialised with json.dumps and re-parsed by the engine's
 * parsers, and each Python failure becomes an Error text through take_exception_text.
 */
#include "callback_result.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/json/json.h"
#include "engine/waits/wait_records.h"
#include "arguments.h"
#include "convert.h"
#include "errors.h"
#include "py_ref.h"

namespace flowloom::python {
namespace {

// The value of `key` in `dict` (a new reference), empty when absent;
// "failed to read <what>: <exception text>" when the lookup raises.
Result<PyRef> lookup(PyObject* dict, const char* key, std::string_view what) {
  PyObject* value = nullptr;
  // A negative result means the lookup raised; a zero result leaves value null, so an absent key
  // yields an empty PyRef rather than an error.
  if (PyDict_GetItemStringRef(dict, key, &value) < 0) {
    return Error{"failed to read " + std::string(what) + ": " + take_exception_text()};
  }
  return PyRef::steal(value);
}

// json.dumps(object); "failed to encode <what>: <exception text>".
Result<std::string> encode(PyObject* object, std::string_view what) {
  std::optional<std::string> text = py_json_dumps(object);
  if (!text) return Error{"failed to encode " + std::string(what) + ": " + take_exception_text()};
  return std::move(*text);
}

Result<UpdateMap> parse_update(std::string_view text) {
  auto doc = parse_source(text);
  if (!doc) return std::move(doc).take_error();
  // The parsed document is decoded as a string map starting from its root.
  return decode_string_map(*doc, doc->root());
}

Result<NodeOutcome> read_suspend(PyObject* suspend) {
  auto text = encode(suspend, "suspend payload");
  if (!text) return std::move(text).take_error();
  auto request = parse_wait_request(*text);
  if (!request) return Error{"invalid suspend payload: " + request.error()};
  return NodeOutcome{NodeSuspended{std::move(request).value()}};
}

Result<UpdateMap> read_update(PyObject* result) {
  auto update = lookup(result, "update", "update");
  if (!update) return std::move(update).take_error();
  // An absent key and None both mean an empty update.
  if (!*update || update->get() == Py_None) return UpdateMap{};
  auto text = encode(update->get(), "update");
  if (!text) return std::move(text).take_error();
  auto map = parse_update(*text);
  if (!map) return Error{"update must be dict[str,str]: " + map.error()};
  return map;
}

Result<NodeSend> read_send(PyObject* item) {
  if (!PyDict_Check(item)) return Error{"send item must be a dict"};
  auto node = lookup(item, "node", "send.node");
  if (!node) return std::move(node).take_error();
  if (!*node) return Error{"send.node is required"};
  std::optional<std::string> name = string_value(node->get());
  // string_value left a TypeError or encoding error set; take_exception_text turns it into the
  // message.
  if (!name) return Error{"send.node must be string: " + take_exception_text()};
  auto arg = lookup(item, "arg", "send.arg");
  if (!arg) return std::move(arg).take_error();
  // A missing arg gives a default Json(); an explicit None is encoded and parsed like any other
  // value.
  if (!*arg) return NodeSend{std::move(*name), Json()};
  auto text = encode(arg->get(), "send.arg");
  if (!text) return std::move(text).take_error();
  auto value = parse_json(*text);
  if (!value) return Error{"send.arg must be valid JSON value: " + value.error()};
  return NodeSend{std::move(*name), std::move(value).value()};
}

// Reads the sends in list order. Converting an element may run Python code
// that shrinks the list, so every index is checked against its current size.
Result<std::vector<NodeSend>> read_sends(PyObject* list) {
  const Py_ssize_t length = PyList_GET_SIZE(list);
  std::vector<NodeSend> sends;
  sends.reserve(static_cast<std::size_t>(length));
  // The bound is the starting length, so items appended meanwhile are not read; for example, a
  // length of 3 that shrinks to 1 after item 0 ends the loop at i=1.
  for (Py_ssize_t i = 0; i < length && i < PyList_GET_SIZE(list); ++i) {
    // Holding a new reference keeps the item alive even if the list drops it during conversion.
    PyRef item = PyRef::steal(PyList_GetItemRef(list, i));
    if (!item) return Error{"failed to read sends: " + take_exception_text()};
    auto send = read_send(item.get());
    if (!send) return std::move(send).take_error();
    sends.push_back(std::move(send).value());
  }
  return sends;
}

}  // namespace

Result<NodeOutcome> read_callback_result(PyObject* result) {
  if (!PyDict_Check(result)) return Error{"payload must be a dict"};
  auto suspend = lookup(result, "suspend", "suspend");
  if (!suspend) return std::move(suspend).take_error();
  // Presence alone decides: a suspend key set to None still goes to read_suspend.
  if (*suspend) return read_suspend(suspend->get());
  auto update = read_update(result);
  if (!update) return std::move(update).take_error();
  auto sends = lookup(result, "sends", "sends");
  if (!sends) return std::move(sends).take_error();
  // sends is required even when an update is given; an empty list is accepted.
  if (!*sends) return Error{"missing sends"};
  if (!PyList_Check(sends->get())) return Error{"sends must be a list"};
  auto list = read_sends(sends->get());
  if (!list) return std::move(list).take_error();
  return NodeOutcome{NodeCompleted{std::move(update).value(), std::move(list).value()}};
}

}  // namespace flowloom::python
