// Channel methods: add_async_channel, publish_obj. Neither blocks.
#include <string>

#include "engine/host/engine.h"
#include "convert.h"
#include "engine_object.h"
#include "errors.h"
#include "method_support.h"
#include "methods.h"

namespace flowloom::python {
namespace {

// Binding order of the one parameter; the trailing 1, 1 follows the same pattern as every table
// here, where the last number counts the leading parameters that must be given, so "name" is
// required.
constexpr const char* kAddAsyncChannelNames[] = {"name"};
constexpr Parameters kAddAsyncChannel{"PyTarnEngine.add_async_channel()", kAddAsyncChannelNames, 1, 1};

constexpr const char* kPublishObjNames[] = {"channel", "value"};
constexpr Parameters kPublishObj{"PyTarnEngine.publish_obj()", kPublishObjNames, 2, 2};

// Any failing Status from add_channel becomes ValueError carrying the engine's message; on success
// the caller gets a new reference to None.
PyObject* engine_add_async_channel_impl(const Engine& engine, const std::string& name) {
  // Fails only on an engine on a store whose write fails.
  if (Status added = engine.add_channel(name); !added) return raise_value_error(added.error());
  return none();
}

PyObject* engine_publish_obj_impl(const Engine& engine, const std::string& channel, PyObject* value) {
  // Conversion runs before the engine is touched, so an unconvertible value raises with this
  // prefix and nothing is published.
  auto json = py_to_record(value, parse_json, "Invalid Python JSON value: ");
  if (!json) return nullptr;
  // The converted record is moved into publish_json; a rejected publish becomes ValueError through
  // none_or_value_error.
  return none_or_value_error(engine.publish_json(channel, std::move(*json)));
}

}  // namespace

PyObject* engine_add_async_channel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_engine_method<1>(self, kAddAsyncChannel, args, nargs, kwnames,
                                [&](auto& slots, const Engine& engine) -> PyObject* {
    auto name = str_argument(slots[0], "name");
    if (!name) return nullptr;
    return engine_add_async_channel_impl(engine, *name);
  });
}

PyObject* engine_publish_obj(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_engine_method<2>(self, kPublishObj, args, nargs, kwnames,
                                [&](auto& slots, const Engine& engine) -> PyObject* {
    // A non-str channel fails here; the value stays a borrowed object of any type and only its
    // conversion decides whether it is accepted.
    auto channel = str_argument(slots[0], "channel");
    if (!channel) return nullptr;
    return engine_publish_obj_impl(engine, *channel, slots[1]);
  });
}

}  // namespace flowloom::python
