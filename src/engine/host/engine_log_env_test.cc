// Runs with DEBUG=1 (see CMakeLists.txt): the engine's own diagnostic lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "engine/graph/run_loop.h"
#include "engine/host/engine.h"
#include "engine/runtime/block_on.h"
#include "engine/runtime/run_loop_pool.h"
#include "engine/testing/pool_test_support.h"
#include "engine/waits/wait_evaluation.h"

namespace flowloom {
namespace {

// True when some captured line equals line exactly.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}

// Expects exactly these lines, in this order, from creating an engine, adding a channel,
// publishing to it and running one single-condition channel wait. The thread name in the second
// brackets shows which calls ran on the run-loop thread.
TEST(EngineLogTest, ChannelAndSingleConditionWaitLines) {
  testing::FdCapture out(STDOUT_FILENO);
  Engine engine = Engine::create();
  engine.add_async_channel("jobs");
  ASSERT_TRUE(engine.publish_json("jobs", 1).ok());
  // A request's wait, started on a run-loop thread as a suspended node's is.
  std::promise<Result<WaitEvent>> outcome;
  // The wait's result crosses threads through a promise, so the test thread blocks on the future
  // until the run loop delivers it.
  asio::post(run_loop_context(), [&] {
    start_wait(wait_steps_for(engine.wait_parts(), WaitRequest{WaitCondition{ChannelCondition{"jobs", 1, 0}}}, nullptr),
               [&](Result<WaitEvent> event) { outcome.set_value(std::move(event)); });
  });
  Result<WaitEvent> event = outcome.get_future().get();
  ASSERT_TRUE(event.ok());
  const std::vector<std::string> lines = testing::lines_of(out.text());
  const std::vector<std::string> expected = {
      "[vuviruza-rizaz][unnamed] Engine::new()",
      "[vuviruza-rizaz][unnamed] Engine::add_async_channel(name=jobs)",
      "[vuviruza-rizaz][unnamed] Engine::publish_json(channel=jobs)",
      "[vuviruza-rizaz][flowloom-runloop] Engine::_wait_request_async(single_condition=Channel { channel: \"jobs\", "
      "min: 1, max: 0 })",
      "[vuviruza-rizaz][flowloom-runloop] Engine::wait_for_any_of_async(conditions=1)",
  };
  EXPECT_EQ(lines, expected);
}

// Node start completes with two sends to w; every other node completes with nothing.
class SendTwice final : public NodeExecutor {
 public:
  NodeOutcome execute(const std::string& node, const Json&, const StateSnapshot&, NodeStartGate& start) override {
    if (!start.open()) return node_not_started(node);
    if (node == "start") return NodeCompleted{{}, {{"w", 1}, {"w", 2}}};
    return NodeCompleted{};
  }
};

// Both sends to w need locks a and b"q, so they conflict. The log line shows one of them queued,
// with the requested lock names printed as an escaped list.
TEST(EngineLogTest, LockConflictLine) {
  auto table = parse_node_lock_table(R"({"w":["a","b\"q"]})");
  ASSERT_TRUE(table.ok());
  Engine engine = Engine::create();
  testing::FdCapture out(STDOUT_FILENO);
  RunInputs inputs{"start", "none", Json::object(), nullptr,
                   std::make_shared<const NodeLockTable>(std::move(table).value()), std::make_shared<SendTwice>(),
                   engine.run_parts()};
  ASSERT_TRUE(block_on(run_graph(std::move(inputs))).ok());
  const std::vector<std::string> lines = testing::lines_of(out.text());
  EXPECT_TRUE(has_line(lines, R"([vuviruza-rizaz][flowloom-runloop] enqueue node=w due to lock conflict (requested=["a", "b\"q"]))"))
      << out.text();
}

}  // namespace
}  // namespace flowloom
