// Durable runs through the C interface: a store outlives the engines on it.
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "engine/testing/c_api_test_support.h"
#include "engine/testing/hang_bound.h"
#include "flowloom_tarn_core.h"

namespace {

using nlohmann::json;
using namespace flowloom::c_api_testing;
using flowloom::testing::hang_bound;

// The hang bound in seconds, as a double, for the C functions' timeout arguments.
double bound_seconds() { return std::chrono::duration<double>(hang_bound()).count(); }

// A node answer that suspends the node until the condition holds.
std::string suspend(const json& condition) {
  return json{{"ok", true}, {"suspend", {{"kind", "condition"}, {"condition", condition}}}}.dump();
}

// A condition met by one value on the named channel.
json channel(const std::string& name) { return {{"kind", "channel"}, {"channel", name}, {"min", 1}}; }

// A store file in a folder of its own, removed after the test.
class CApiStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/flowloom-store-test-XXXXXX";
    folder_ = mkdtemp(pattern);
    path_ = folder_ + "/runs.db";
    url_ = "sqlite:///" + path_;
  }
  // remove_all also removes any side files that the database left beside runs.db.
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // An engine on the store, freed by the caller.
  rc_engine* open() {
    rc_engine* engine = nullptr;
    // Opening is expected to succeed; the caller frees the engine.
    const std::string answer = take(rc_engine_open_store_json(url_.c_str(), &engine));
    EXPECT_EQ(answer, R"({"ok":true})");
    return engine;
  }
  // Waits up to the hang bound, then frees the run, so callers must not use the handle afterwards.
  static json finish(rc_run* run) {
    json answer = json::parse(take(rc_run_wait_json(run, bound_seconds())));
    rc_run_free(run);
    return answer;
  }
  static json unfinished(rc_engine* engine) { return json::parse(take(rc_engine_unfinished_runs_json(engine))); }
  // Until the store's only run waits.
  static void wait_until_waiting(rc_engine* engine) {
    const auto until = std::chrono::steady_clock::now() + hang_bound();
    for (;;) {
      const json runs = unfinished(engine)["runs"];
      if (runs.size() == 1 && runs[0]["status"] == "waiting") return;
      ASSERT_LT(std::chrono::steady_clock::now(), until);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::string folder_, path_, url_;
};

// A graph of every kind of step: a fan-out of writers under one lock whose
// updates a reducer adds up, then an approval on a channel, then the end.
Handler approval_graph() {
  return [](const std::string& node, const json& arg, const json&) -> std::string {
    if (node == "start") {
      json sends = json::array();
      for (int i = 1; i <= 5; ++i) sends.push_back({{"node", "add"}, {"arg", i}});
      sends.push_back({{"node", "ask"}, {"arg", "order-17"}});
      return completed({{"total", "0"}}, sends);
    }
    // Each add writes only its own arg; the reducer, not the node, sums them.
    if (node == "add") return completed({{"total", arg.dump()}});
    if (node == "ask") {
      // The first call's arg is the string "order-17", not an object, so ask suspends; a resumed
      // call gets an object holding the event.
      if (!arg.is_object() || !arg.contains("__fl_resume_event__")) return suspend(channel("approvals"));
      return completed({{"approved", arg["__fl_resume_event__"]["value"].dump()}}, json::array({{{"node", "end"}}}));
    }
    return completed({{"done", "true"}});
  };
}

// The fixed id lets later calls resume, list, cancel and purge the run by name; locks ties the add
// node to total, and reducers sums total with add.
const json kApprovalRequest = {{"id", "order-17"},
                               {"entry", "start"},
                               {"finish", "end"},
                               {"state", {{"total", 0}}},
                               {"locks", {{"add", {"total"}}}},
                               {"reducers", {{"total", "add"}}}};

TEST_F(CApiStore, ARunLeftWaitingIsResumedByAnotherEngineAndTakesItsValueOnce) {
  Handler graph = approval_graph();
  rc_engine* first = open();
  // Publishing fails until the channel is added to the store.
  EXPECT_EQ(take(rc_publish_json(first, "approvals", "1")), R"({"ok":false,"error":"Unknown channel `approvals`"})");
  EXPECT_EQ(take(rc_add_async_channel(first, "approvals")), R"({"ok":true})");
  // rc_run_start_json gives back a handle without waiting for the run to end.
  rc_run* run = rc_run_start_json(first, kApprovalRequest.dump().c_str(), &graph, call_handler);
  // It runs until the approval, then waits in the store.
  wait_until_waiting(first);
  EXPECT_EQ(unfinished(first)["runs"],
            json::parse(R"([{"id":"order-17","status":"waiting","waiting_on":["approvals"]}])"));
  // After a detach, waiting on the handle reports that the run now waits in the store for an
  // engine to resume it.
  EXPECT_EQ(take(rc_run_detach_json(run)), R"({"ok":true})");
  EXPECT_EQ(finish(run)["error"], "run detached: it goes on when an engine on its store resumes it");
  rc_engine_free(first);

  struct stat file;
  ASSERT_EQ(stat(path_.c_str(), &file), 0);
  // The store file is readable and writable by its owner only.
  EXPECT_EQ(file.st_mode & 0777, 0600u);

  rc_engine* second = open();
  // A second handle on the same file stands in for another process publishing.
  rc_engine* publisher = open();  // another engine on the file, as another process would be
  // The resumed run takes the first published value; the second stays queued on the channel.
  run = rc_run_resume_json(second, R"({"id":"order-17"})", &graph, call_handler);
  EXPECT_EQ(take(rc_publish_json(publisher, "approvals", R"({"by":"ana"})")), R"({"ok":true})");
  EXPECT_EQ(take(rc_publish_json(publisher, "approvals", "2")), R"({"ok":true})");
  const json outcome = finish(run);
  // total is "15", the reduced sum of 1 to 5 on top of the initial 0.
  EXPECT_EQ(outcome, json::parse(R"({"ok":true,"done":true,"state":{"approved":"{\"by\":\"ana\"}","done":"true",
                                     "total":"15"}})"));
  EXPECT_EQ(unfinished(second)["runs"], json::array());
  // The second value is still queued: a new run takes it.
  Handler take_one = [](const std::string&, const json& arg, const json&) -> std::string {
    if (!arg.is_object()) return suspend(channel("approvals"));
    return completed({{"got", arg["__fl_resume_event__"]["value"].dump()}});
  };
  run = rc_run_start_json(second, R"({"entry":"a","finish":"a"})", &take_one, call_handler);
  EXPECT_EQ(finish(run)["state"], json::parse(R"({"got":"2"})"));
  // An ended run is not resumed, and the id stays taken.
  run = rc_run_resume_json(second, R"({"id":"order-17"})", &graph, call_handler);
  EXPECT_EQ(finish(run)["error"], "run `order-17` has ended");
  run = rc_run_start_json(second, kApprovalRequest.dump().c_str(), &graph, call_handler);
  EXPECT_EQ(finish(run)["error"], "a run with id `order-17` exists already");
  rc_engine_free(publisher);
  rc_engine_free(second);
}

TEST_F(CApiStore, OneEngineDrivesARunWhileItsLeaseHolds) {
  Handler graph = approval_graph();
  rc_engine* owner = open();
  rc_engine* other = open();
  ASSERT_EQ(take(rc_add_async_channel(owner, "approvals")), R"({"ok":true})");
  rc_run* run = rc_run_start_json(owner, kApprovalRequest.dump().c_str(), &graph, call_handler);
  // While the owner's lease holds, another engine's resume is refused with code run_held, naming
  // the owner's pid and host.
  rc_run* second = rc_run_resume_json(other, R"({"id":"order-17"})", &graph, call_handler);
  char host[256] = {};
  // The buffer is zeroed and gethostname may fill at most 255 bytes, so host always ends with a
  // NUL.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const json refused = finish(second);
  // The message goes on with the lease's seconds left, which vary, so only its start is compared.
  const std::string held_by = "run `order-17` is driven by another engine (pid " + std::to_string(getpid()) + " on " +
                              host + "), whose lease has not expired (";  // then its seconds left
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with(held_by)) << refused;
  EXPECT_EQ(refused["code"], "run_held");
  const json record = json::parse(take(rc_engine_run_json(other, "order-17")))["run"];
  EXPECT_EQ(record["owner"], "pid " + std::to_string(getpid()) + " on " + host);
  // Just after start, more than 14 seconds of the lease remain.
  EXPECT_GT(record["lease_left"].get<double>(), 14.0);
  second = rc_run_resume_json(owner, R"({"id":"order-17"})", &graph, call_handler);
  // Resuming on the owning engine is refused with a message of its own.
  EXPECT_EQ(finish(second)["error"], "run `order-17` is driven by this engine already");
  rc_run_cancel(run);
  EXPECT_EQ(finish(run)["error"], "run cancelled");
  // A cancelled run has ended, so it no longer counts as unfinished.
  EXPECT_EQ(unfinished(other)["runs"], json::array());  // a cancelled run has ended
  rc_engine_free(other);
  rc_engine_free(owner);
}

TEST_F(CApiStore, ValuesANodeNeverHadGoBackWhenItsRunEnds) {
  // ask suspends on the approval, then hold takes the lock they share and
  // keeps it until the test lets go: the approval resumes ask, which waits
  // for the lock, and the run is cancelled before ask ever runs again.
  std::promise<void> let_go;
  // A shared_future is copied into the handler so every call to hold can wait on it.
  std::shared_future<void> released = let_go.get_future().share();
  Handler graph = [released](const std::string& node, const json& arg, const json&) -> std::string {
    // start sends both ask and hold, and the request locks both on field x.
    if (node == "start") return completed({}, json::array({{{"node", "ask"}}, {{"node", "hold"}}}));
    if (node == "hold") {
      // Blocks this callback, and with it the lock on x, until the test calls let_go.
      released.wait();
      return completed({});
    }
    if (!arg.is_object()) return suspend(channel("approvals"));
    return completed({{"approved", "true"}});
  };
  rc_engine* engine = open();
  ASSERT_EQ(take(rc_add_async_channel(engine, "approvals")), R"({"ok":true})");
  // Asking for node events makes rc_run_next_event_json report node starts and deferrals.
  const json request = {{"entry", "start"}, {"finish", "end"}, {"locks", {{"ask", {"x"}}, {"hold", {"x"}}}},
                        {"events", {"nodes"}}};
  rc_run* run = rc_run_start_json(engine, request.dump().c_str(), &graph, call_handler);
  std::string last;
  // Reads events until one matches kind and node; an ASSERT failure returns only from this lambda.
  auto until = [&](const std::string& kind, const std::string& node) {
    for (;;) {
      const json answer = json::parse(take(rc_run_next_event_json(run, bound_seconds())));
      ASSERT_TRUE(answer.contains("event") && answer["event"].is_object()) << answer.dump();
      if (answer["event"]["kind"] == kind && answer["event"].value("node", "") == node) return;
    }
  };
  // hold has started, so it holds the lock on x.
  until("node_started", "hold");
  ASSERT_EQ(take(rc_publish_json(engine, "approvals", "7")), R"({"ok":true})");
  // ask is resumed with the value 7 but deferred behind hold's lock.
  until("node_deferred", "ask");  // resumed, with the value, behind the lock
  // Cancelling before releasing hold means ask never runs with the value; let_go then lets the
  // blocked callback return.
  rc_run_cancel(run);
  let_go.set_value();
  EXPECT_EQ(finish(run)["error"], "run cancelled");
  Handler take_one = [](const std::string&, const json& arg, const json&) -> std::string {
    if (!arg.is_object()) return suspend(channel("approvals"));
    return completed({{"got", arg["__fl_resume_event__"]["value"].dump()}});
  };
  run = rc_run_start_json(engine, R"({"entry":"a","finish":"a"})", &take_one, call_handler);
  // The new run receives 7, so the value ask never used went back to the channel.
  EXPECT_EQ(finish(run)["state"], json::parse(R"({"got":"7"})"));
  rc_engine_free(engine);
}

TEST_F(CApiStore, ARunOutlivesTheEngineHandleThatStartedIt) {
  Handler graph = approval_graph();
  rc_engine* engine = open();
  ASSERT_EQ(take(rc_add_async_channel(engine, "approvals")), R"({"ok":true})");
  rc_run* run = rc_run_start_json(engine, kApprovalRequest.dump().c_str(), &graph, call_handler);
  wait_until_waiting(engine);
  // Freeing the handle does not end the run, which still waits in the store.
  rc_engine_free(engine);
  // Another engine's publish reaches the run only through the file: the
  // run's own engine still hears it, although its handle is gone.
  rc_engine* publisher = open();
  // This publish reaches the run only through the store file.
  EXPECT_EQ(take(rc_publish_json(publisher, "approvals", "true")), R"({"ok":true})");
  EXPECT_EQ(finish(run)["state"]["approved"], "true");
  rc_engine_free(publisher);
}

TEST_F(CApiStore, ATimerKeepsItsTimeWhileNoEngineDrivesTheRun) {
  Handler sleeper = [](const std::string&, const json& arg, const json&) -> std::string {
    // The first call suspends on a 0.5-second timer; the resumed call records the timer event.
    if (!arg.is_object()) return suspend({{"kind", "timer"}, {"seconds", 0.5}});
    return completed({{"woke", arg["__fl_resume_event__"].dump()}});
  };
  rc_engine* first = open();
  rc_run* run = rc_run_start_json(first, R"({"id":"nap","entry":"a","finish":"a"})", &sleeper, call_handler);
  wait_until_waiting(first);
  // After detaching and freeing the run and the engine, no engine drives the run.
  EXPECT_EQ(take(rc_run_detach_json(run)), R"({"ok":true})");
  rc_run_free(run);
  rc_engine_free(first);
  // 600 ms is longer than the 500 ms timer.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the timer passes meanwhile
  rc_engine* second = open();
  const auto resumed = std::chrono::steady_clock::now();
  run = rc_run_resume_json(second, R"({"id":"nap"})", &sleeper, call_handler);
  EXPECT_EQ(finish(run)["state"], json::parse(R"({"woke":"{\"condition\":\"timer\",\"seconds\":0.5}"})"));
  // It fired at once, not after a timer started anew.
  EXPECT_LT(std::chrono::steady_clock::now() - resumed, std::chrono::milliseconds(450));
  rc_engine_free(second);
}

TEST_F(CApiStore, RefusalsNameTheirCause) {
  rc_engine* engine = nullptr;
  // An unknown URL scheme is an invalid request, and engine stays null.
  EXPECT_EQ(take(rc_engine_open_store_json("mysql://x", &engine)),
            R"x({"ok":false,"error":"invalid store URL: unknown scheme `mysql` (sqlite or postgresql)",)x"
            R"x("code":"invalid_request"})x");
  EXPECT_EQ(engine, nullptr);
  {
    std::ofstream junk(path_);
    // 8192 bytes of x at the path stand where a store file should be.
    junk << std::string(8192, 'x');
  }
  const std::string damaged = take(rc_engine_open_store_json(url_.c_str(), &engine));
  // Only this part of the message is checked, so find is used instead of equality.
  EXPECT_NE(damaged.find("store " + path_ + ": not a store, or a damaged one"), std::string::npos) << damaged;
  std::filesystem::remove(path_);

  engine = open();
  Handler none = [](const std::string&, const json&, const json&) { return completed({}); };
  // An engine on a store refuses in-memory runs through rc_run_graph_json.
  const std::string in_memory_only =
      take(rc_run_graph_json(engine, "a", "a", "{}", "null", nullptr, nullptr, &none, call_handler));
  EXPECT_EQ(json::parse(in_memory_only)["error"],
            "this engine keeps its channels and runs in a store: start runs with a run handle, whose suspended "
            "nodes wait on the store's channels");
  rc_run* run = rc_run_resume_json(engine, R"({"id":"nope"})", &none, call_handler);
  EXPECT_EQ(finish(run)["error"], "no run `nope` in the store");
  // stream_mode is refused for durable runs.
  run = rc_run_start_json(engine, R"({"entry":"a","finish":"a","stream_mode":"updates"})", &none, call_handler);
  EXPECT_EQ(finish(run)["error"], "invalid run request: `stream_mode` is for runs in memory (a durable run may go on "
                                  "in another process)");
  run = rc_run_start_json(engine, R"({"id":"quick","entry":"a","finish":"a"})", &none, call_handler);
  // The run has finished, so the detach below is refused with code run_ended.
  ASSERT_EQ(json::parse(take(rc_run_wait_json(run, bound_seconds())))["ok"], true);
  EXPECT_EQ(take(rc_run_detach_json(run)),
            R"({"ok":false,"error":"run `quick` was not detached: it had finished","code":"run_ended"})");
  rc_run_free(run);
  rc_engine_free(engine);

  // An engine from rc_engine_new keeps its runs in memory, so listing unfinished runs and
  // detaching are refused.
  rc_engine* memory = rc_engine_new();
  EXPECT_EQ(json::parse(take(rc_engine_unfinished_runs_json(memory)))["error"],
            "this engine keeps its runs in memory: open it on a store for durable runs");
  run = rc_run_start_json(memory, R"({"entry":"a","finish":"a"})", &none, call_handler);
  EXPECT_EQ(take(rc_run_detach_json(run)),
            R"({"ok":false,"error":"this run is not durable: only runs of an engine on a store detach",)"
            R"("code":"invalid_request"})");
  rc_run_free(run);
  rc_engine_free(memory);
}

// A detach asked for by the run's own callback is refused and changes
// nothing: the run goes on to its end, attached.
TEST_F(CApiStore, ACallbackCannotDetachItsOwnRunAndSaysSo) {
  rc_engine* engine = open();
  // Atomic because the callback thread polls it while this thread stores the handle it gets from
  // the start call.
  std::atomic<rc_run*> self{nullptr};
  std::string answer;
  Handler handler = [&](const std::string& node, const json&, const json&) -> std::string {
    if (node == "first") {
      const auto until = std::chrono::steady_clock::now() + hang_bound();
      while (self.load() == nullptr && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      // The refused detach leaves the run attached, and it goes on to second.
      answer = take(rc_run_detach_json(self.load()));
      return completed({{"first", "1"}}, json::array({{{"node", "second"}}}));
    }
    return completed({{"second", "2"}});
  };
  self = rc_run_start_json(engine, R"({"id":"self","entry":"first","finish":"second"})", &handler, call_handler);
  EXPECT_EQ(finish(self.load()), json::parse(R"({"ok":true,"done":true,"state":{"first":"1","second":"2"}})"));
  EXPECT_EQ(json::parse(answer)["error"],
            "a run's callback cannot detach its own run (the callback's own step would be lost): detach it from "
            "outside its callbacks");
  // The stored record shows the run reached its end.
  EXPECT_EQ(json::parse(take(rc_engine_run_json(engine, "self")))["run"]["status"], "finished");
  rc_engine_free(engine);
}

// A store file removed, or replaced, while an engine has it open: the first
// write that could never be read back fails, naming the store, and so does
// every later use; a new file at the path is a new store.
TEST_F(CApiStore, AStoreFileRemovedOrReplacedWhileOpenFailsClearlyInsteadOfLosingWrites) {
  const std::string gone = "store " + path_ + ": the database file was removed or replaced while open";
  // Each case opens a fresh store on the path, and the loop cleans up after it.
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "removed");
    rc_engine* engine = open();
    ASSERT_EQ(take(rc_add_async_channel(engine, "c")), R"({"ok":true})");
    ASSERT_EQ(take(rc_publish_json(engine, "c", "1")), R"({"ok":true})");
    // Removes the database with its write-ahead log and shared-memory files.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_ + suffix);
    // In the replaced case an empty file takes the old one's place.
    if (replaced) std::ofstream(path_) << "";
    EXPECT_EQ(json::parse(take(rc_publish_json(engine, "c", "2")))["error"], gone);
    // The failure sticks: a later publish fails with the same message.
    EXPECT_EQ(json::parse(take(rc_publish_json(engine, "c", "3")))["error"], gone);
    // User data is null; the run is expected to fail on the store before any node runs.
    rc_run* run = rc_run_start_json(engine, R"({"entry":"a","finish":"a"})", nullptr, call_handler);
    EXPECT_EQ(finish(run)["error"], gone);
    rc_engine_free(engine);

    // The path holds a store again, without what the lost file held.
    engine = open();
    // Opening again makes a new store, which lacks the old channel.
    EXPECT_EQ(json::parse(take(rc_publish_json(engine, "c", "4")))["error"], "Unknown channel `c`");
    rc_engine_free(engine);
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_ + suffix);
  }
}

// An operator lists a run, reads its history, cancels it, retries it and
// sees it finish; every refusal has its code.
TEST_F(CApiStore, OperatorsListCancelAndRetryRunsByIdWithCodedRefusals) {
  rc_engine* engine = open();
  ASSERT_EQ(take(rc_add_async_channel(engine, "approvals")), R"({"ok":true})");
  Handler graph = approval_graph();
  rc_run* run = rc_run_start_json(engine, kApprovalRequest.dump().c_str(), &graph, call_handler);
  wait_until_waiting(engine);
  EXPECT_EQ(take(rc_run_detach_json(run)), R"({"ok":true})");
  rc_run_free(run);

  // A status filter and a limit select one page of runs.
  const json page = json::parse(take(rc_engine_runs_json(engine, R"({"status":["waiting"],"limit":10})")));
  ASSERT_EQ(page["runs"].size(), 1u) << page;
  const json& listed = page["runs"][0];
  EXPECT_EQ(listed["id"], "order-17");
  // A listed run carries no state.
  EXPECT_FALSE(listed.contains("state"));
  EXPECT_EQ(listed["waiting_on"], json::parse(R"([{"node":"ask","channels":["approvals"],"signals":[],"due":null}])"));
  // A null query lists every run.
  EXPECT_EQ(json::parse(take(rc_engine_runs_json(engine, nullptr)))["runs"].size(), 1u);
  const json history = json::parse(take(rc_engine_run_history_json(engine, "order-17")))["history"];
  // The first entry is start; the rest are compared as counts because their order is not fixed.
  ASSERT_EQ(history.size(), 7u) << history;  // start, five adds, the suspended ask, in the order they ended
  EXPECT_EQ(history[0]["node"], "start");
  std::multiset<std::string> ended;
  for (const json& entry : history) ended.insert(entry["node"].get<std::string>() + " " + entry["outcome"].get<std::string>());
  EXPECT_EQ(ended.count("add completed"), 5u);
  EXPECT_EQ(ended.count("ask suspended"), 1u);

  EXPECT_EQ(take(rc_engine_cancel_run_json(engine, "order-17")), R"({"ok":true,"status":"cancelled"})");
  json record = json::parse(take(rc_engine_run_json(engine, "order-17")))["run"];
  EXPECT_EQ(record["status"], "cancelled");
  // The record keeps the last committed state, where total is the number 15.
  EXPECT_EQ(record["state"]["total"], 15);  // its last committed state
  EXPECT_EQ(record["failure"], json::parse(R"({"code":"cancelled","message":"run cancelled"})"));
  // A cancelled run can be retried, then resumed and finished with a publish.
  EXPECT_EQ(take(rc_engine_retry_run_json(engine, "order-17")), R"({"ok":true})");
  run = rc_run_resume_json(engine, R"({"id":"order-17"})", &graph, call_handler);
  ASSERT_EQ(take(rc_publish_json(engine, "approvals", "true")), R"({"ok":true})");
  EXPECT_EQ(finish(run)["ok"], true);

  // Each answer is computed in table order when the table is built, after the retried run
  // finished.
  struct Refusal {
    const char* what;
    std::string answer;
    const char* code;
  } refusals[] = {
      {"a query that is not JSON", take(rc_engine_runs_json(engine, "[")), "invalid_request"},
      {"an unknown status", take(rc_engine_runs_json(engine, R"({"status":"done"})")), "invalid_request"},
      {"an unknown member", take(rc_engine_runs_json(engine, R"({"owner":"x"})")), "invalid_request"},
      {"an unknown run's history", take(rc_engine_run_history_json(engine, "nope")), "not_found"},
      {"a finished run's cancel", take(rc_engine_cancel_run_json(engine, "order-17")), "run_ended"},
      {"a finished run's retry", take(rc_engine_retry_run_json(engine, "order-17")), "invalid_request"},
      {"an unknown run's retry", take(rc_engine_retry_run_json(engine, "nope")), "not_found"},
      {"a null id", take(rc_engine_cancel_run_json(engine, nullptr)), "invalid_request"},
      {"a purge of live runs", take(rc_engine_purge_runs_json(engine, R"({"status":"running"})")), "invalid_request"},
      {"a purge's unknown member", take(rc_engine_purge_runs_json(engine, R"({"before":1})")), "invalid_request"},
      {"an unknown channel's removal", take(rc_engine_remove_channel_json(engine, "nope")), "not_found"},
  };
  for (const Refusal& r : refusals) {
    const json answer = json::parse(r.answer);
    EXPECT_EQ(answer["ok"], false) << r.what;
    EXPECT_EQ(answer.value("code", ""), r.code) << r.what << ": " << r.answer;
  }
  EXPECT_EQ(json::parse(take(rc_engine_channels_json(engine))),
            json::parse(R"({"ok":true,"channels":[{"name":"approvals","queued":0,"waiting_runs":0}]})"));
  // No failed run exists, so nothing is purged.
  EXPECT_EQ(take(rc_engine_purge_runs_json(engine, R"({"status":["failed"],"ended_before":1e12})")),
            R"({"ok":true,"removed":0})");
  // With no options the finished run is purged, leaving the list empty.
  EXPECT_EQ(take(rc_engine_purge_runs_json(engine, nullptr)), R"({"ok":true,"removed":1})");
  EXPECT_EQ(json::parse(take(rc_engine_runs_json(engine, nullptr)))["runs"], json::array());
  EXPECT_EQ(take(rc_engine_remove_channel_json(engine, "approvals")), R"({"ok":true})");
  rc_engine_free(engine);
}

}  // namespace
