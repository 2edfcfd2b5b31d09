// Many nodes suspended on one channel at once: what a waiting node costs in
// memory and threads, and how fast publishes resume them.
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "graph_benchmarks.h"

namespace flowloom::bench {
namespace {

constexpr const char* kReleaseChannel = "release";
constexpr std::chrono::seconds kHangBound{120};
// Time given to the run loop, after the last callback returned, to start the
// waits of the last suspended nodes before memory and threads are read.
constexpr std::chrono::milliseconds kSettleTime{300};

// Node counters; the body runs on several node threads at once.
struct SleeperCounts {
  std::atomic<int> suspended{0};
  std::atomic<int> resumed{0};
};

// "entry" sends `nodes` sleepers; a sleeper suspends on the release channel
// and completes once resumed (its argument then holds the resume event).
NodeBody sleeper_body(int nodes, SleeperCounts& counts) {
  return [nodes, &counts](std::string_view node, std::string_view arg) -> std::string {
    if (node == "entry") {
      std::string sends;
      for (int i = 0; i < nodes; ++i) sends += std::string(i > 0 ? "," : "") + R"({"node":"sleeper","arg":)" + std::to_string(i) + "}";
      return R"({"ok":true,"payload":{"sends":[)" + sends + "]}}";
    }
    if (arg.find("__fl_resume_event__") != std::string_view::npos) {
      counts.resumed.fetch_add(1, std::memory_order_relaxed);
      return R"({"ok":true,"payload":{}})";
    }
    counts.suspended.fetch_add(1, std::memory_order_relaxed);
    return R"({"ok":true,"suspend":{"kind":"condition","condition":{"kind":"channel","channel":")" +
           std::string(kReleaseChannel) + R"(","min":1}}})";
  };
}

// Polls until `counter` reaches `target` or the hang bound passes.
bool wait_for_count(const std::atomic<int>& counter, int target) {
  Clock::time_point deadline = Clock::now() + kHangBound;
  while (counter.load(std::memory_order_relaxed) < target) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Publishes `count` values; returns the first failure's response, or "".
// Never throws, so the caller always gets to join its runner thread.
std::string publish_releases(rc_engine* engine, int count) {
  std::string first_failure;
  for (int i = 0; i < count; ++i) {
    std::string response = take(rc_publish_json(engine, kReleaseChannel, "true"));
    if (first_failure.empty() && response != R"({"ok":true})") first_failure = response;
  }
  return first_failure;
}

}  // namespace

SuspendedFigures bench_suspended(const Sizes& sizes) {
  SuspendedFigures figures;
  figures.nodes = sizes.suspended_nodes;
  rc_engine* engine = rc_engine_new();
  expect_ok(take(rc_add_async_channel(engine, kReleaseChannel)), "add channel");
  SleeperCounts counts;
  NodeBody body = sleeper_body(figures.nodes, counts);
  figures.threads_before = thread_count();
  std::size_t resident_before = resident_bytes();

  std::string answer;
  std::thread runner([&] { answer = run_graph(engine, "entry", "none", "{}", "null", nullptr, body); });
  bool all_suspended = wait_for_count(counts.suspended, figures.nodes);
  std::this_thread::sleep_for(kSettleTime);
  figures.threads_while_waiting = thread_count();
  figures.bytes_per_suspended_node =
      (static_cast<double>(resident_bytes()) - static_cast<double>(resident_before)) / figures.nodes;

  Clock::time_point start = Clock::now();
  // One value per sleeper, also when not all were counted: a sleeper that
  // suspends later finds its value queued, so the run always ends.
  std::string publish_failure = publish_releases(engine, figures.nodes);
  runner.join();
  figures.micros_per_resume = micros_since(start) / figures.nodes;
  rc_engine_free(engine);

  if (!publish_failure.empty()) throw std::runtime_error("publish failed: " + publish_failure);
  if (!all_suspended) throw std::runtime_error("nodes did not all suspend within the hang bound");
  expect_ok(answer, "suspended run");
  if (counts.resumed.load() != figures.nodes) {
    throw std::runtime_error("resumed " + std::to_string(counts.resumed.load()) + " of " +
                             std::to_string(figures.nodes) + " nodes");
  }
  return figures;
}

}  // namespace flowloom::bench
