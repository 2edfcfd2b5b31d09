#include "engine/host/host_calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "engine/host/engine.h"
#include "engine/waits/channel_registry.h"

namespace flowloom {
namespace {

// Suspends every node on channel "never" (nobody publishes there).
class SuspendingExecutor final : public NodeExecutor {
 public:
  NodeOutcome execute(const std::string& node, const Json&, const StateSnapshot&, NodeStartGate& start) override {
    if (!start.open()) return node_not_started(node);
    ++calls;
    return NodeSuspended{WaitCondition{ChannelCondition{"never", 1, 0}}};
  }
  std::atomic<int> calls{0};
};

RunRequest request_for(std::shared_ptr<NodeExecutor> executor, std::optional<std::string> stream_mode) {
  RunRequest request;
  request.entry = "a";
  request.finish = "a";
  request.state = Json::object();
  request.stream_mode = std::move(stream_mode);
  request.executor = std::move(executor);
  return request;
}

// Every blocking host call stops with "interrupted" once its check answers
// true, and leaves the engine as it was before the call: the run's streams
// are closed, a wait takes no value, a receive takes no event.
TEST(HostCalls, AnInterruptedCallStopsAndTakesNothing) {
  struct Case {
    const char* name;
    std::function<Status(const Engine&, const InterruptCheck&)> call;
    std::function<void(const Engine&)> check_after;
  } cases[] = {
      {"run",
       [](const Engine& engine, const InterruptCheck& interrupted) -> Status {
         auto executor = std::make_shared<SuspendingExecutor>();
         Result<Json> result = run_graph_to_end(engine, request_for(executor, "custom"), interrupted);
         EXPECT_EQ(executor->calls.load(), 1);
         if (!result) return Error{result.error()};
         return Status::success();
       },
       [](const Engine& engine) { EXPECT_EQ(engine.find_stream("s"), nullptr) << "streams closed"; }},
      {"wait",
       [](const Engine& engine, const InterruptCheck& interrupted) -> Status {
         Result<WaitEvent> event = wait_for(engine, {ChannelCondition{"c", 2, 0}}, WaitKind::kAllOf, interrupted);
         if (!event) return Error{event.error()};
         return Status::success();
       },
       [](const Engine& engine) { EXPECT_EQ(engine.wait_parts().channels->test_queued("c"), 1u); }},
      {"receive",
       [](const Engine& engine, const InterruptCheck& interrupted) -> Status {
         EXPECT_TRUE(engine.start_stream("custom").ok());
         auto event = receive_stream_event(engine, "s", interrupted);
         if (!event) return Error{event.error()};
         return Status::success();
       },
       [](const Engine& engine) {
         engine.send_custom_stream_event("s", Json(7));
         auto event = receive_stream_event(engine, "s");
         ASSERT_TRUE(event.ok());
         EXPECT_EQ(event.value(), Json(7)) << "the first event sent after the call";
       }},
  };
  for (const Case& c : cases) {
    Engine engine = Engine::create();
    engine.add_async_channel("never");
    engine.add_async_channel("c");
    ASSERT_TRUE(engine.publish_json("c", Json(1)).ok());
    ASSERT_TRUE(engine.add_custom_output_stream("s").ok());
    std::atomic<int> polls{0};
    // Answers true from its third poll on: the call is blocked by then.
    InterruptCheck interrupted = [&polls] { return ++polls >= 3; };
    Status status = c.call(engine, interrupted);
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.error(), kInterruptedMessage) << c.name;
    EXPECT_EQ(polls.load(), 3) << c.name << ": not polled again once it answered true";
    c.check_after(engine);
  }
}

// A run's stream mode starts before the run and is closed after it; one that
// cannot start fails the call before any node runs.
TEST(HostCalls, ARunStartsItsStreamModeFirst) {
  Engine engine = Engine::create();
  auto executor = std::make_shared<SuspendingExecutor>();
  Result<Json> refused = run_graph_to_end(engine, request_for(executor, "everything"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "unsupported stream_mode `everything`, only `custom` is supported");
  EXPECT_EQ(executor->calls.load(), 0);
}

}  // namespace
}  // namespace flowloom
