// Durable runs at the engine's door: what a store's failure leaves behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/host/engine.h"
#include "engine/host/run_handle.h"
#include "engine/host/run_request.h"
#include "engine/testing/hang_bound.h"

namespace flowloom {
namespace {

// A chain of `length` nodes, each adding a field of `bytes` bytes.
class GrowingChain final : public NodeExecutor {
 public:
  GrowingChain(int length, std::size_t bytes) : length_(length), bytes_(bytes) {}
  // Writes field f<n> holding bytes_ x characters, sets last to n, and sends step n+1 until n
  // reaches length_. A chain started at 1 therefore ends with length_ f fields plus last.
  NodeOutcome execute(const std::string&, const Json& arg, const StateSnapshot&, NodeStartGate& start) override {
    // When the start gate is closed, the node returns the not-started outcome without writing
    // anything.
    if (!start.open()) return node_not_started("step");
    const int n = arg.get<int>();
    NodeCompleted done;
    done.update.emplace_back("f" + std::to_string(n), to_json_text(Json(std::string(bytes_, 'x'))));
    done.update.emplace_back("last", std::to_string(n));
    if (n < length_) done.sends.push_back(NodeSend{"step", Json(n + 1)});
    return done;
  }

 private:
  const int length_;
  const std::size_t bytes_;
};

// Waits up to the hang bound, so a run that is still going by then becomes an error instead of
// blocking the test.
Result<Json> run_to_end(const std::shared_ptr<RunHandle>& run) {
  std::optional<Result<Json>> outcome = run->wait(std::chrono::duration<double>(testing::hang_bound()).count());
  if (!outcome) return Error{"the run did not end"};
  return *outcome;
}

// A 400-step chain with 2000-byte fields writes about 800 KB, far more than a cap of 64 pages of 4
// KiB. The run must fail with the full-disk error yet stay recorded as running. It is then resumed
// on an uncapped engine until it completes.
TEST(DurableRun, AFullStoreFailsTheRunWholeAndItIsResumedOnceThereIsRoom) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "flowloom-durable-full-test";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "runs.db").string();
  const std::string url = "sqlite:///" + path;
  auto chain = std::make_shared<GrowingChain>(400, 2000);
  setenv("FLOWLOOM_STORE_LEASE_MS", "100", 1);  // the failed engine's lease passes soon
  {
    Result<Engine> cramped = Engine::open_store(url, 64);  // 64 pages of 4 KiB: full long before the end
    ASSERT_TRUE(cramped) << cramped.error();
    Result<RunRequest> request = parse_run_request(R"({"id":"big","entry":"step","finish":"end","input":1})");
    request->executor = chain;
    Result<Json> outcome = run_to_end(RunHandle::start(*cramped, std::move(request)));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "store " + path + ": database or disk is full");
    Result<std::vector<UnfinishedRun>> left = cramped->unfinished_runs();
    ASSERT_TRUE(left) << left.error();
    EXPECT_EQ(*left, (std::vector<UnfinishedRun>{{"big", "running", {}}}));
  }
  Result<Engine> roomy = Engine::open_store(url);
  unsetenv("FLOWLOOM_STORE_LEASE_MS");
  ASSERT_TRUE(roomy) << roomy.error();
  const auto until = std::chrono::steady_clock::now() + testing::hang_bound();
  // Resuming is refused while the failed engine's lease still holds. The loop retries every 20 ms
  // until the resume succeeds or the hang bound passes.
  for (;;) {
    Result<RunRequest> resume = parse_resume_request(R"({"id":"big"})");
    resume->executor = chain;
    Result<Json> outcome = run_to_end(RunHandle::resume(*roomy, std::move(resume)));
    if (outcome) {
      // Field values come back as texts, so last compares equal to the string "400".
      EXPECT_EQ((*outcome)["last"], "400");
      EXPECT_EQ(outcome->size(), 401u);  // every field, each written once
      break;
    }
    ASSERT_NE(outcome.error().find("whose lease has not expired"), std::string::npos) << outcome.error();
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace flowloom
