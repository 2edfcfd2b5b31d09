// The error mapping at the Python boundary.
//
// Contract failures (engine messages and the binding's own) become
// ValueError with exactly the message; exceptions raised by the interpreter
// propagate unchanged; internal failures (a C++ exception reaching a method:
// a broken invariant, a failed lock) become the fault exception, derived
// from BaseException; memory exhaustion ends the process. All functions
// require the interpreter lock.
#ifndef FLOWLOOM_PYTHON_ERRORS_H_
#define FLOWLOOM_PYTHON_ERRORS_H_

#include "engine/base/forced_unwind.h"
#include "engine/base/internal_failure.h"
#include "python_api.h"
#include "py_ref.h"

#include <cxxabi.h>

#include <exception>
#include <new>
#include <string>
#include <string_view>

namespace flowloom::python {

// Sets ValueError(message). Returns null, for `return raise_value_error(..)`.
PyObject* raise_value_error(std::string_view message);

// Sets the fault exception with `message`. Returns null.
PyObject* raise_fault(std::string_view message);

// The UTF-8 form of a str; a lone surrogate, which UTF-8 cannot carry,
// becomes U+FFFD. Never raises; leaves no exception set.
std::string str_to_utf8(PyObject* text);

// Renders the current exception as "<type qualname>: <str(exception)>"
// (or "<type qualname>: <exception str() failed>") and clears it, leaving
// no exception set. Assumes an exception is set.
std::string take_exception_text();
// The same, handing the exception object over in `exception`.
std::string take_exception_text(PyRef& exception);

// The exception's traceback as the traceback module formats it ("" when it
// cannot be formatted). Requires the interpreter lock; never raises,
// leaves the current exception as it was.
std::string traceback_text(PyObject* exception);

// Runs a method body. A C++ exception leaving it never reaches the
// interpreter: it becomes the fault exception (memory exhaustion aborts). A
// forced unwind (the interpreter ending this thread at exit) passes through,
// so this is not noexcept.
template <class Fn>
FLOWLOOM_LETS_FORCED_UNWIND_PASS PyObject* guarded_call(Fn&& fn) {
  LibraryWork work;
  try {
    return fn();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    fatal_internal_failure("flowloom_tarn_core: memory exhausted");

  } catch (const std::exception& failure) {
    return raise_fault(failure.what());
  } catch (...) {
    return raise_fault("unknown internal failure");
  }
}

}  // namespace flowloom::python

#endif  // FLOWLOOM_PYTHON_ERRORS_H_
