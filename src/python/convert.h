// Conversion between Python objects and the engine's JSON values.
//
// The binding never walks Python containers itself: objects become JSON text
// through the interpreter's json.dumps (default settings) and that text is
// read by the engine's strict parser, straight into the record the caller
// needs; JSON values go back as compact text through json.loads. All
// functions require the interpreter lock.
#ifndef FLOWLOOM_PYTHON_CONVERT_H_
#define FLOWLOOM_PYTHON_CONVERT_H_

#include "python_api.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/graph/graph_state.h"
#include "engine/json/json.h"
#include "errors.h"
#include "py_ref.h"

namespace flowloom::python {

// json.dumps(object) as UTF-8 text, or nullopt with the exception set (a
// non-str result raises TypeError).
std::optional<std::string> py_json_dumps(PyObject* object);

// json.loads(text): a new reference, or empty with the exception set.
PyRef py_json_loads(std::string_view text);

// Compact text of `value`, then json.loads. Empty with the exception set.
PyRef json_to_py(const Json& value);

// The Python value of a JSON text, as json.loads makes it: strings without
// escapes, small integers and the three literals directly, anything else
// through json.loads. Empty with the exception set.
PyRef json_text_to_py(std::string_view text);

// How a callback sees a field: its JSON text as a str, or the Python value
// that json.loads makes of it.
enum class FieldForm { kText, kValue };

// A new dict from field name to field (in `form`, in the map's order), or
// empty with the exception set.
PyRef state_to_dict(const FieldMap& fields, FieldForm form);

// Brings `dict` (made by state_to_dict from an earlier state) up to `fields`
// for the field names in `changed`: each is set to its new field, or removed
// when `fields` no longer has it. False with the exception set on failure
// (`dict` is then partly updated).
bool update_state_dict(PyObject* dict, const FieldMap& fields, const std::vector<std::string>& changed,
                       FieldForm form);

// For methods: json.dumps(object), then `parse` on the text. A json.dumps
// exception propagates; a parse failure raises ValueError("<context><err>").
// Returns nullopt with an exception set on failure.
template <class Parse>
auto py_to_record(PyObject* object, Parse&& parse, std::string_view context)
    -> std::optional<std::decay_t<decltype(parse(std::string_view()).value())>> {
  std::optional<std::string> text = py_json_dumps(object);
  if (!text) return std::nullopt;
  auto parsed = parse(std::string_view(*text));
  if (!parsed) {
    raise_value_error(std::string(context) + parsed.error());
    return std::nullopt;
  }
  return std::move(parsed).value();
}

}  // namespace flowloom::python

#endif  // FLOWLOOM_PYTHON_CONVERT_H_
