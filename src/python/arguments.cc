/*
 * Binds Python call arguments to a fixed parameter list and converts bound objects to C++ values,
 * raising TypeErrors worded like the interpreter's. Both binders clear the slots, place
 * positionals first, then place keywords by a linear name search, and finally check the required
 * prefix, so a keyword that repeats a positional is caught as a duplicate. The converters reword
 * only an exact TypeError with the parameter name.
 */
#include "arguments.h"

#include <vector>

#include "errors.h"
#include "py_ref.h"

namespace flowloom::python {
namespace {

// Returns a new reference to a str holding `message`, or null with an error set.
PyObject* message_object(const std::string& message) {
  // The "replace" error handler turns invalid UTF-8 bytes into U+FFFD instead of failing.
  return PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
}

void raise_type_error(const std::string& message) {
  // If building the str fails, the decoding error stays set in place of the TypeError.
  if (PyRef text = PyRef::steal(message_object(message))) PyErr_SetObject(PyExc_TypeError, text.get());
}

std::string quoted(const char* name) { return std::string("'") + name + "'"; }

// 'a'; 'a' and 'b'; 'a', 'b' and 'c'.
std::string join_names(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Separator before name i: " and " before the last name, ", " otherwise; for three names, i=1
    // adds ", " and i=2 adds " and ".
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += quoted(names[i]);
  }
  return out;
}

bool too_many_positional(const Parameters& p, std::size_t given) {
  std::string message = std::string(p.function) + " takes ";
  // For example, with required 1, count 2 and given 3 the message is "f takes from 1 to 2
  // positional arguments but 3 were given".
  if (p.required != p.count) message += "from " + std::to_string(p.required) + " to ";
  message += std::to_string(p.count) + " positional arguments but " + std::to_string(given) +
             (given == 1 ? " was" : " were") + " given";
  raise_type_error(message);
  // Always returns false, so the binders can return its result directly.
  return false;
}

// Places one keyword argument; false with TypeError for an unknown or
// duplicate name.
bool bind_keyword(const Parameters& p, PyObject* name, PyObject* value, PyObject** slots) {
  for (std::size_t i = 0; i < p.count; ++i) {
    // A non-str keyword name never matches and is reported as '?'.
    if (PyUnicode_Check(name) && PyUnicode_EqualToUTF8(name, p.names[i])) {
      // A non-null slot means a positional or an earlier keyword has already filled it.
      if (slots[i] != nullptr) {
        raise_type_error(std::string(p.function) + " got multiple values for argument " + quoted(p.names[i]));
        return false;
      }
      slots[i] = value;
      return true;
    }
  }
  const std::string shown = PyUnicode_Check(name) ? str_to_utf8(name) : "?";
  raise_type_error(std::string(p.function) + " got an unexpected keyword argument " + quoted(shown.c_str()));
  return false;
}

bool check_required(const Parameters& p, PyObject** slots) {
  std::vector<const char*> missing;
  // Only the first `required` slots are checked; defaulted slots may stay null.
  for (std::size_t i = 0; i < p.required; ++i) {
    if (slots[i] == nullptr) missing.push_back(p.names[i]);
  }
  if (missing.empty()) return true;
  raise_type_error(std::string(p.function) + " missing " + std::to_string(missing.size()) +
                   " required positional argument" + (missing.size() == 1 ? "" : "s") + ": " +
                   join_names(missing));
  return false;
}

// Replaces a pending TypeError (exactly that type) by "argument '<name>':
// <message>", carrying over its cause. Other errors stay as they are.
void reword_type_error(const char* name) {
  // Compared by identity, so TypeError subclasses and other errors pass through unchanged.
  if (PyErr_Occurred() != PyExc_TypeError) return;
  PyRef original = PyRef::steal(PyErr_GetRaisedException());
  PyRef text = PyRef::steal(PyObject_Str(original.get()));
  const std::string message = text ? str_to_utf8(text.get()) : "<exception str() failed>";
  // str() of the exception failed; that error is discarded so the fallback text can be used.
  if (!text) PyErr_Clear();
  PyRef text_object = PyRef::steal(message_object(std::string("argument ") + quoted(name) + ": " + message));
  if (!text_object) return;  // the failure to build it is the error now
  PyRef reworded = PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, text_object.get()));
  if (!reworded) return;
  // GetCause returns a new reference that SetCause takes over, so the cause moves to the new
  // exception without an extra reference.
  PyException_SetCause(reworded.get(), PyException_GetCause(original.get()));
  PyErr_SetRaisedException(reworded.release());
}

}  // namespace

bool bind_fastcall(const Parameters& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** slots) {
  for (std::size_t i = 0; i < p.count; ++i) slots[i] = nullptr;
  const auto positional = static_cast<std::size_t>(nargs);
  if (positional > p.count) return too_many_positional(p, positional);
  for (std::size_t i = 0; i < positional; ++i) slots[i] = args[i];
  // Keyword values follow the positionals in args, so the value for kwnames[k] is args[nargs + k].
  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    if (!bind_keyword(p, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], slots)) return false;
  }
  return check_required(p, slots);
}

bool bind_tuple(const Parameters& p, PyObject* args, PyObject* kwargs, PyObject** slots) {
  for (std::size_t i = 0; i < p.count; ++i) slots[i] = nullptr;
  const auto positional = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
  if (positional > p.count) return too_many_positional(p, positional);
  for (std::size_t i = 0; i < positional; ++i) slots[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    // Keywords are visited in the dict's insertion order, so the first bad name is the one
    // reported.
    while (PyDict_Next(kwargs, &position, &name, &value)) {
      if (!bind_keyword(p, name, value, slots)) return false;
    }
  }
  return check_required(p, slots);
}

std::string not_a_string_message(PyObject* object) {
  std::string type_name;
  if (PyRef qualname = PyRef::steal(PyType_GetQualName(Py_TYPE(object)))) {
    type_name = str_to_utf8(qualname.get());
  } else {
    PyErr_Clear();
    type_name = Py_TYPE(object)->tp_name;
  }
  return "'" + type_name + "' object cannot be converted to 'PyString'";
}

std::optional<std::string> string_value(PyObject* object) {
  if (!PyUnicode_Check(object)) {
    raise_type_error(not_a_string_message(object));
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  // Lone surrogates make the encoding fail with the interpreter's error already set.
  if (data == nullptr) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(size));
}

std::optional<std::string> str_argument(PyObject* object, const char* name) {
  std::optional<std::string> value = string_value(object);
  if (!value) reword_type_error(name);
  return value;
}

std::optional<uint64_t> u64_argument(PyObject* object, const char* name) {
  // Accepts int and objects with __index__; a float raises TypeError, which is reworded here.
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) {
    reword_type_error(name);
    return std::nullopt;
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // -1 cast to unsigned is also the largest valid value, so only a pending error marks failure; a
  // negative or too-large int raises OverflowError, which keeps its own text.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    reword_type_error(name);
    return std::nullopt;
  }
  return static_cast<uint64_t>(value);
}

std::optional<double> f64_argument(PyObject* object, const char* name) {
  const double value = PyFloat_AsDouble(object);
  // -1.0 is a legal float, so the pending-error check decides.
  if (value == -1.0 && PyErr_Occurred()) {
    reword_type_error(name);
    return std::nullopt;
  }
  return value;
}

}  // namespace flowloom::python
