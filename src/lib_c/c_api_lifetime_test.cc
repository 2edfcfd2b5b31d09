// An engine handle freed while calls that were given it still block: each
// call ends as it would have, with its own answer.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "engine/testing/c_api_test_support.h"
#include "engine/testing/hang_bound.h"
#include "flowloom_tarn_core.h"

namespace {

using nlohmann::json;
using namespace flowloom::c_api_testing;
using flowloom::testing::hang_bound;

enum class FreedBy { kAnotherThread, kTheRunsOwnCallback };

// A run blocked in its first callback while the handle is freed, by another
// thread or by that callback itself: the run goes on through its second
// node and answers with its whole state.
TEST(CApiLifetime, ARunBlockedInRcRunGraphJsonEndsWithItsStateWhenItsEngineIsFreed) {
  for (const FreedBy freed_by : {FreedBy::kAnotherThread, FreedBy::kTheRunsOwnCallback}) {
    SCOPED_TRACE(freed_by == FreedBy::kAnotherThread ? "another thread" : "the run's own callback");
    rc_engine* engine = rc_engine_new();
    std::promise<void> entered, freed;
    std::shared_future<void> freed_future = freed.get_future().share();
    Handler handler = [&](const std::string& node, const json&, const json&) -> std::string {
      if (node == "first") {
        if (freed_by == FreedBy::kTheRunsOwnCallback) {
          rc_engine_free(engine);
        } else {
          entered.set_value();
          EXPECT_EQ(freed_future.wait_for(hang_bound()), std::future_status::ready);
        }
        return completed({{"first", "1"}}, json::array({{{"node", "second"}}}));
      }
      return completed({{"second", "2"}});
    };
    std::thread freer([&] {
      if (freed_by != FreedBy::kAnotherThread) return;
      entered.get_future().wait();
      rc_engine_free(engine);
      freed.set_value();
    });
    // Streams on: the run's end closes the engine's output streams.
    const std::string answer = take(rc_run_graph_json(engine, "first", "second", "{}", "null", "custom", nullptr,
                                                      &handler, call_handler));
    freer.join();
    EXPECT_EQ(answer, R"({"ok":true,"state":{"first":"1","second":"2"}})");
  }
}

// A wait blocked on a timer while another thread frees the handle ends
// with the timer's event. The wait's log line says that it has begun (the
// host may free a handle only once its calls have entered).
TEST(CApiLifetime, AWaitEndsWithItsEventWhenItsEngineIsFreedMeanwhile) {
  std::promise<void> began;
  auto on_line = [](void* user_data, const char* line) {
    if (std::string(line).find("wait_for_any_of_async") != std::string::npos) {
      try {
        static_cast<std::promise<void>*>(user_data)->set_value();
      } catch (const std::future_error&) {  // a later line
      }
    }
  };
  ASSERT_EQ(take(rc_set_log_callback(on_line, &began)), R"({"ok":true})");
  rc_engine* engine = rc_engine_new();
  ASSERT_EQ(take(rc_add_async_channel(engine, "never")), R"({"ok":true})");
  const json any_of = {{"conditions",
                        {{{"kind", "channel"}, {"channel", "never"}, {"min", 1}},
                         {{"kind", "timer"}, {"seconds", 0.2}}}}};
  std::future<std::string> waited =
      std::async(std::launch::async, [&] { return take(rc_wait_any_of_json(engine, any_of.dump().c_str())); });
  ASSERT_EQ(began.get_future().wait_for(hang_bound()), std::future_status::ready);
  rc_engine_free(engine);
  ASSERT_EQ(waited.wait_for(hang_bound()), std::future_status::ready);
  const json answer = json::parse(waited.get());
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_NE(answer["event"].dump().find("timer"), std::string::npos) << answer.dump();
  ASSERT_EQ(take(rc_set_log_callback(nullptr, nullptr)), R"({"ok":true})");
}

}  // namespace
