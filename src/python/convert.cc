/*
 * Turns engine JSON and state fields into Python objects through the interpreter's json module,
 * whose dumps and loads functions come from module state. json_text_to_py answers plain strings,
 * short integers and the three literals directly and sends everything else to json.loads.
 * state_to_dict builds a callback's view of the state once; update_state_dict then patches that
 * dict for just the changed names.
 */
#include "convert.h"

#include "arguments.h"
#include "module_state.h"

namespace flowloom::python {
namespace {

PyObject* new_str(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyRef field_object(const FieldValue& field, FieldForm form) {
  if (form == FieldForm::kValue) return json_text_to_py(field.text());
  return PyRef::steal(new_str(field.text()));
}

}  // namespace

std::optional<std::string> py_json_dumps(PyObject* object) {
  PyRef text = PyRef::steal(PyObject_CallOneArg(module_state()->json_dumps, object));
  if (!text) return std::nullopt;
  return string_value(text.get());
}

PyRef py_json_loads(std::string_view text) {
  PyRef argument = PyRef::steal(new_str(text));
  if (!argument) return {};
  return PyRef::steal(PyObject_CallOneArg(module_state()->json_loads, argument.get()));
}

PyRef json_to_py(const Json& value) { return py_json_loads(to_json_text(value)); }

PyRef json_text_to_py(std::string_view text) {
  const std::size_t n = text.size();
  // Without a backslash, the body between the quotes is the string itself, so "\"ab\"" becomes the
  // str ab.
  if (n >= 2 && text.front() == '"' && text.back() == '"' && text.find('\\', 1) == std::string_view::npos) {
    PyRef str = PyRef::steal(new_str(text.substr(1, n - 2)));
    if (str) return str;
    PyErr_Clear();  // not UTF-8: json.loads says why
  } else if (text == "true" || text == "false" || text == "null") {
    return PyRef::borrow(text == "true" ? Py_True : text == "false" ? Py_False : Py_None);
  } else if (n > 0 && n <= 18) {
    std::size_t digits = text.front() == '-' ? 1 : 0;
    // Rejects a leading zero as JSON does: "0" and "-0" pass, "007" goes to json.loads, which
    // raises, and a lone "-" fails the digits < n test.
    bool integer = digits < n && (text[digits] != '0' || n == digits + 1);
    for (std::size_t i = digits; i < n && integer; ++i) integer = text[i] >= '0' && text[i] <= '9';
    if (integer) {
      long long value = 0;
      for (std::size_t i = digits; i < n; ++i) value = value * 10 + (text[i] - '0');
      return PyRef::steal(PyLong_FromLongLong(digits == 1 ? -value : value));
    }
  }
  return py_json_loads(text);
}

PyRef state_to_dict(const FieldMap& fields, FieldForm form) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  for (const auto& [name, value] : fields) {
    PyRef key = PyRef::steal(new_str(name));
    if (!key) return {};
    PyRef field = field_object(*value, form);
    // On any failure the partly filled dict is released and nothing is returned, with the
    // exception set.
    if (!field || PyDict_SetItem(dict.get(), key.get(), field.get()) < 0) return {};
  }
  return dict;
}

bool update_state_dict(PyObject* dict, const FieldMap& fields, const std::vector<std::string>& changed,
                       FieldForm form) {
  for (const std::string& name : changed) {
    PyRef key = PyRef::steal(new_str(name));
    if (!key) return false;
    auto it = fields.find(name);
    // A changed name missing from fields was deleted from the state.
    if (it == fields.end()) {
      if (PyDict_DelItem(dict, key.get()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return false;
        PyErr_Clear();  // removed again after it was added and removed before
      }
      continue;
    }
    PyRef field = field_object(*it->second, form);
    if (!field || PyDict_SetItem(dict, key.get(), field.get()) < 0) return false;
  }
  return true;
}

}  // namespace flowloom::python
