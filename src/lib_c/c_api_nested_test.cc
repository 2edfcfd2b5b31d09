// Blocking engine calls made from inside node callbacks: the node pool runs
// stand-in threads while callbacks are blocked, so none of these shapes can
// starve it, whatever its size (CTest also runs this suite with a pool of
// one thread).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/testing/c_api_test_support.h"
#include "flowloom_tarn_core.h"

namespace {

using nlohmann::json;

using namespace flowloom::c_api_testing;

using Handler = std::function<std::string(const std::string& node, const json& arg)>;

// Adapts a C node callback to a `Handler`: `user_data` must point at a live `Handler`, `arg` is
// parsed as JSON, the state is ignored, and the returned string is malloc-copied for the engine.
char* call_handler(void* user_data, const char* node, const char* arg, const char* /*state*/) {
  return malloc_copy((*static_cast<Handler*>(user_data))(node, json::parse(arg)));
}

// Builds a completed envelope. A null update, such as the one `completed({})` passes, becomes
// `{}`, so the payload always has an object update and a sends array.
std::string completed(const json& update, const json& sends = json::array()) {
  return json{{"ok", true}, {"payload", {{"update", update.is_null() ? json::object() : update}, {"sends", sends}}}}.dump();
}

// Runs a graph on `engine` from "{}" state and "null" input, with no stream mode and no locks,
// blocking until it answers.
json run(rc_engine* engine, const char* entry, const char* finish, Handler& handler) {
  return json::parse(
      take(rc_run_graph_json(engine, entry, finish, "{}", "null", nullptr, nullptr, &handler, call_handler)));
}

using CApiNested = EngineTest;

// "entry" sends two "nest" nodes. Each runs a whole nested graph on the same engine from inside
// its callback, so both outer nodes block in the pool at once.
TEST_F(CApiNested, ParallelNodesEachRunANestedGraph) {
  Handler inner = [](const std::string&, const json&) { return completed({{"inner", "true"}}); };
  rc_engine* engine = engine_;
  Handler outer = [&](const std::string& node, const json&) {
    if (node == "entry") return completed({}, json::array({{{"node", "nest"}}, {{"node", "nest"}}}));
    json nested = run(engine, "i", "i", inner);
    EXPECT_EQ(nested["ok"], true) << nested;
    return completed({{"nested", nested["ok"] == true ? "true" : "false"}});
  };
  json reply = run(engine_, "entry", "none", outer);
  ASSERT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(reply["state"]["nested"], "true");
}

// Two waiters block in rc_wait_any_of_json while the publisher still has to run, so the publisher
// must get a thread.
TEST_F(CApiNested, WaitingNodesLetTheNodeThatPublishesRun) {
  ASSERT_EQ(take(rc_add_async_channel(engine_, "c")), R"({"ok":true})");
  rc_engine* engine = engine_;
  Handler handler = [&](const std::string& node, const json&) {
    if (node == "entry") {
      return completed({}, json::array({{{"node", "waiter"}}, {{"node", "waiter"}}, {{"node", "publisher"}}}));
    }
    if (node == "publisher") {
      // Publishes twice so that each of the two waiters can take one value.
      for (int i = 0; i < 2; ++i) EXPECT_EQ(take(rc_publish_json(engine, "c", "1")), R"({"ok":true})");
      return completed({});
    }
    json event = json::parse(take(rc_wait_any_of_json(
        engine, R"({"conditions":[{"kind":"channel","channel":"c","min":1},{"kind":"timer","seconds":60}]})")));
    // The 60-second timer only fires if the publisher never ran, so "channel" shows that the
    // waiters did not starve it.
    EXPECT_EQ(event["event"]["condition"], "channel") << event;
    return completed({});
  };
  json reply = run(engine_, "entry", "none", handler);
  EXPECT_EQ(reply["ok"], true) << reply;
}

}  // namespace
