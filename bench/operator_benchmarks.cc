/*
 * Measures what operating a store costs: it fills a fresh store with ended one-node runs, times
 * three kinds of page queries over them, then times a purge while a durable chain runs beside it.
 * The chain's longest pause between nodes is compared with and without the purge. The live chain
 * is scoped so its run is waited for and freed before the engine is.
 */
#include "operator_benchmarks.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace flowloom::bench {
namespace {

using nlohmann::json;

constexpr int kPageRepeats = 20;

// Fills the store with `count` ended runs of one node each, `batch` at once.
void fill_with_ended_runs(rc_engine* engine, int count) {
  // Every node returns this fixed envelope with no sends, so a run whose entry and finish are both
  // "a" ends after one node.
  NodeBody done = [](std::string_view, std::string_view) {
    return std::string(R"({"ok":true,"payload":{"update":{"done":"true"},"sends":[]}})");
  };
  // Runs start 200 at a time and all are waited for before the next batch; a count of 450 gives
  // batches of 200, 200 and 50.
  constexpr int kBatch = 200;
  for (int first = 0; first < count; first += kBatch) {
    std::vector<rc_run*> runs;
    for (int i = first; i < std::min(first + kBatch, count); ++i) {
      const std::string request = json{{"id", "ended-" + std::to_string(i)}, {"entry", "a"}, {"finish", "a"}}.dump();
      runs.push_back(rc_run_start_json(engine, request.c_str(), &done, call_node_body));
    }
    for (rc_run* run : runs) {
      expect_ok(take(rc_run_wait_json(run, -1)), "an ended run");
      rc_run_free(run);
    }
  }
}

// The page is checked only after its time is taken, so parsing the response stays out of the
// median.
double page_ms(rc_engine* engine, const std::string& query) {
  std::vector<double> ms;
  for (int i = 0; i < kPageRepeats; ++i) {
    const Clock::time_point start = Clock::now();
    const std::string page = take(rc_engine_runs_json(engine, query.c_str()));
    ms.push_back(micros_since(start) / 1000);
    expect_ok(page, "a page of runs");
  }
  return median(ms);
}

// A durable chain that goes on until told to stop, noting when each node
// ran: its longest pause between two nodes, over a window, is what a purge
// beside it delays a live run by.
class LiveChain {
 public:
  explicit LiveChain(rc_engine* engine) {
    // The body captures this, and run_ is given the address of body_, so a LiveChain must stay
    // where it was built while its run lives.
    body_ = [this](std::string_view, std::string_view) {
      note();
      // Once stop_ is set, the node sends nothing more, so the chain stops and the destructor's
      // wait can return.
      const bool more = !stop_.load();
      return json{{"ok", true},
                  {"payload",
                   {{"update", {{"n", "1"}}},
                    {"sends", more ? json::array({{{"node", "step"}}}) : json::array()}}}}
          .dump();
    };
    run_ = rc_run_start_json(engine, R"({"entry":"step","finish":"end"})", &body_, call_node_body);
  }
  ~LiveChain() {
    stop_ = true;
    expect_ok(take(rc_run_wait_json(run_, -1)), "the live chain");
    rc_run_free(run_);
  }
  // The longest pause between nodes since the last call.
  double longest_gap_ms() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(longest_ms_, 0);
  }

 private:
  void note() {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mu_);
    // The first call finds last_ at its default value and only records the time.
    if (last_ != Clock::time_point()) longest_ms_ = std::max(longest_ms_, micros_between(last_, now) / 1000);
    last_ = now;
  }

  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Clock::time_point last_;
  double longest_ms_ = 0;
  NodeBody body_;
  rc_run* run_ = nullptr;
};

}  // namespace

OperatorFigures bench_operators(const Sizes& sizes) {
  OperatorFigures figures;
  figures.stored_runs = sizes.operated_runs;
  StoreFolder folder;
  rc_engine* engine = open_store(folder.url());
  fill_with_ended_runs(engine, figures.stored_runs);
  figures.first_page_ms = page_ms(engine, R"({"limit":100})");
  // The run halfway through the fill, such as ended-5000 of 10000, is the cursor for a page deep
  // in the store.
  const std::string middle = "ended-" + std::to_string(figures.stored_runs / 2);
  figures.deep_page_ms = page_ms(engine, json{{"limit", 100}, {"after", middle}}.dump());
  figures.failed_page_ms = page_ms(engine, R"({"limit":100,"status":"failed"})");
  {
    LiveChain live(engine);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)live.longest_gap_ms();  // its start
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    figures.quiet_gap_ms = live.longest_gap_ms();
    const Clock::time_point start = Clock::now();
    const json purged = json::parse(take(rc_engine_purge_runs_json(engine, nullptr)));
    figures.purge_seconds = micros_since(start) / 1e6;
    figures.purge_gap_ms = live.longest_gap_ms();
    // Throws unless the purge reports removing exactly the filled runs; a missing "removed" field
    // reads as -1 and fails too.
    if (purged.value("removed", -1) != figures.stored_runs) throw std::runtime_error("purge: " + purged.dump());
  }
  rc_engine_free(engine);
  return figures;
}

}  // namespace flowloom::bench
