/*
 * Maps failures to Python exceptions and renders exceptions as UTF-8 text for the engine. Messages
 * go through a replacing UTF-8 decode, so raising never fails with a second error. str_to_utf8
 * substitutes U+FFFD for lone surrogates. traceback_text and take_exception_text both leave the
 * interpreter's error state in a known shape afterwards.
 */
#include "errors.h"

#include "engine/base/utf8_text.h"
#include "module_state.h"
#include "py_ref.h"

namespace flowloom::python {
namespace {

// A code point in this range cannot be encoded as UTF-8.
bool is_surrogate(Py_UCS4 c) { return c >= 0xD800 && c <= 0xDFFF; }

// Sets `type(message)`; invalid UTF-8 in the message (never expected) is
// replaced rather than turned into a second error.
PyObject* raise_with_message(PyObject* type, std::string_view message) {
  PyRef text = PyRef::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

}  // namespace

PyObject* raise_value_error(std::string_view message) { return raise_with_message(PyExc_ValueError, message); }

PyObject* raise_fault(std::string_view message) {
  const ModuleState* state = module_state();
  // Falls back to SystemError when module_state() yields null.
  return raise_with_message(state != nullptr ? state->fault_type : PyExc_SystemError, message);
}

std::string str_to_utf8(PyObject* text) {
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(text, &size)) return std::string(data, static_cast<std::size_t>(size));
  PyErr_Clear();  // lone surrogates: encode code point by code point
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  std::string out;
  // Each code point needs at least one byte, so length is a lower bound on the output size.
  out.reserve(static_cast<std::size_t>(length));
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    append_utf8(out, is_surrogate(c) ? kReplacementCharacter : static_cast<char32_t>(c));
  }
  return out;
}

std::string traceback_text(PyObject* exception) {
  // Sets aside any pending exception, since the calls below may raise and the PyErr_Clear would
  // lose it; it is put back at the end.
  PyRef pending = PyRef::steal(PyErr_GetRaisedException());
  std::string text;
  PyRef module = PyRef::steal(PyImport_ImportModule("traceback"));
  // Each step runs only if the one before succeeded; a failure anywhere leaves text empty.
  PyRef lines = module ? PyRef::steal(PyObject_CallMethod(module.get(), "format_exception", "O", exception)) : PyRef();
  PyRef empty = lines ? PyRef::steal(PyUnicode_FromString("")) : PyRef();
  PyRef joined = empty ? PyRef::steal(PyUnicode_Join(empty.get(), lines.get())) : PyRef();
  if (joined) text = str_to_utf8(joined.get());
  PyErr_Clear();
  PyErr_SetRaisedException(pending.release());
  return text;
}

std::string take_exception_text() {
  PyRef exception;
  return take_exception_text(exception);
}

std::string take_exception_text(PyRef& exception) {
  exception = PyRef::steal(PyErr_GetRaisedException());
  if (!exception) return "SystemError: no exception set";
  std::string type_name;
  // If the qualified name cannot be had, the raw tp_name is used instead.
  if (PyRef qualname = PyRef::steal(PyType_GetQualName(Py_TYPE(exception.get())))) {
    type_name = str_to_utf8(qualname.get());
  } else {
    PyErr_Clear();
    type_name = Py_TYPE(exception.get())->tp_name;
  }
  PyRef text = PyRef::steal(PyObject_Str(exception.get()));
  if (!text) {
    PyErr_Clear();
    return type_name + ": <exception str() failed>";
  }
  return type_name + ": " + str_to_utf8(text.get());
}

}  // namespace flowloom::python
