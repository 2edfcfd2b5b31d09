#include "python/convert.h"

#include "python/arguments.h"
#include "python/module_state.h"

namespace flowloom::python {
namespace {

PyObject* new_str(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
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

PyRef state_to_dict(const FieldMap& fields) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  for (const auto& [name, text] : fields) {
    PyRef key = PyRef::steal(new_str(name));
    if (!key) return {};
    PyRef value = PyRef::steal(new_str(*text));
    if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return {};
  }
  return dict;
}

}  // namespace flowloom::python
