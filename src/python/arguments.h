// Argument binding and conversion for PyTarnEngine's constructor and methods.
//
// Binding fills one slot per parameter with a borrowed reference (null when
// not given) and reports failures as TypeError with the interpreter-style
// texts ("<f> missing 1 required positional argument: 'min'", ...).
// Conversions turn a bound object into a C++ value; a TypeError they raise is
// reworded as "argument '<name>': <message>", any other error propagates.
// All functions require the interpreter lock; they return false / nullopt
// with an exception set on failure.
#ifndef FLOWLOOM_PYTHON_ARGUMENTS_H_
#define FLOWLOOM_PYTHON_ARGUMENTS_H_

#include "python_api.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace flowloom::python {

// The parameters of one callable, all positional-or-keyword, required first.
struct Parameters {
  const char* function;      // "PyTarnEngine.wait_channel()"
  const char* const* names;  // `count` names in order
  std::size_t count;
  std::size_t required;      // the first `required` names have no default
};

// Binds a vectorcall argument list (`nargs` positional values followed by
// one value per name in `kwnames`) into `slots[0..count)`.
bool bind_fastcall(const Parameters& parameters, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** slots);

// Binds a tuple of positional values and an optional dict of keywords.
bool bind_tuple(const Parameters& parameters, PyObject* args, PyObject* kwargs, PyObject** slots);

// A defaulted parameter given as None counts as absent: returns null for
// null or None, the object otherwise.
inline PyObject* unless_none(PyObject* object) { return object == Py_None ? nullptr : object; }

// "'<type qualname>' object cannot be converted to 'PyString'".
std::string not_a_string_message(PyObject* object);

// The UTF-8 text of a str (or subclass). A non-str raises TypeError with
// not_a_string_message(); lone surrogates raise the interpreter's
// UnicodeEncodeError. No rewording.
std::optional<std::string> string_value(PyObject* object);

// Parameter conversions, with the TypeError rewording.
std::optional<std::string> str_argument(PyObject* object, const char* name);
std::optional<uint64_t> u64_argument(PyObject* object, const char* name);
std::optional<double> f64_argument(PyObject* object, const char* name);

}  // namespace flowloom::python

#endif  // FLOWLOOM_PYTHON_ARGUMENTS_H_
