// Crash test of durable runs. A child process drives a run on a store and is
// killed with SIGKILL at a random moment; a second child resumes the run to
// its end. Every resumed run must end with the state of a run never
// interrupted, and of the three values published for its two approvals,
// each must have been delivered exactly once or still be queued. The lease
// is the default one (15 s): the killed owner's run is free because its
// process is gone, and the harness prints how long after the kill the
// second child's resume was accepted.
//
//   store_crash <kills> [seed]      the harness
//   store_crash prepare <store>     makes the store, its channels and values
//   store_crash drive <store>       starts the run, or resumes it, to its end
//
// The run holds a fan-out of writers under one lock whose updates a reducer
// adds up, a node that fails once per process and is retried, a chain, two
// nodes suspended on a channel and one on a timer.
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "flowloom_tarn_core.h"

extern char** environ;

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kChain = 20;
constexpr char kRunId[] = "crash";

// What the run's final state must hold, whatever was interrupted.
const json kExpected = {{"started", "true"}, {"total", "28"}, {"chain", std::to_string(kChain)}, {"napped", "true"}};

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "store_crash: %s\n", message.c_str());
  std::exit(1);
}

std::string take(char* response) {
  std::string text = response == nullptr ? "" : response;
  rc_string_free(response);
  return text;
}

void expect_ok(char* response, const char* what) {
  const std::string text = take(response);
  if (text != R"({"ok":true})") fail(std::string(what) + ": " + text);
}

char* copy(const json& envelope) {
  const std::string text = envelope.dump();
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

json completed(const json& update, const json& sends = json::array()) {
  return {{"ok", true}, {"payload", {{"update", update}, {"sends", sends}}}};
}

json suspend(const json& condition) {
  return {{"ok", true}, {"suspend", {{"kind", "condition"}, {"condition", condition}}}};
}

std::mutex flaky_mu;
std::set<std::string> flaky_failed;  // the args of this process's first failures

char* node_callback(void*, const char* node_text, const char* arg_text, const char*) {
  const std::string node = node_text;
  const json arg = json::parse(arg_text);
  const bool resumed = arg.is_object() && arg.contains("__fl_resume_event__");
  if (node == "start") {
    json sends = json::array();
    for (int i = 1; i <= 6; ++i) sends.push_back({{"node", "add"}, {"arg", i}});
    for (const char* next : {"flaky", "approve_a", "approve_b", "nap"}) sends.push_back({{"node", next}, {"arg", 7}});
    sends.push_back({{"node", "chain"}, {"arg", 0}});
    return copy(completed({{"started", "true"}, {"total", "0"}}, sends));
  }
  if (node == "add") return copy(completed({{"total", arg.dump()}}));
  if (node == "flaky") {
    std::lock_guard<std::mutex> lock(flaky_mu);
    if (flaky_failed.insert(arg.dump()).second) return copy(json{{"ok", false}, {"error", "flaky"}});
    return copy(completed({{"total", "7"}}));
  }
  if (node == "approve_a" || node == "approve_b") {
    if (!resumed) return copy(suspend({{"kind", "channel"}, {"channel", "approvals"}, {"min", 1}}));
    return copy(completed({{node, arg["__fl_resume_event__"]["value"].dump()}}));
  }
  if (node == "nap") {
    if (!resumed) return copy(suspend({{"kind", "timer"}, {"seconds", 0.01}}));
    return copy(completed({{"napped", "true"}}));
  }
  const int n = arg.get<int>();  // chain
  if (n >= kChain) return copy(completed(json::object()));
  return copy(completed({{"chain", std::to_string(n + 1)}}, json::array({{{"node", "chain"}, {"arg", n + 1}}})));
}

rc_engine* open_store(const std::string& path) {
  rc_engine* engine = nullptr;
  expect_ok(rc_engine_open_store_json(("sqlite:///" + path).c_str(), &engine), "open");
  return engine;
}

int prepare(const std::string& path) {
  rc_engine* engine = open_store(path);
  expect_ok(rc_add_async_channel(engine, "approvals"), "add channel");
  for (const char* value : {"1", "2", "3"}) expect_ok(rc_publish_json(engine, "approvals", value), "publish");
  rc_engine_free(engine);
  return 0;
}

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch()).count();
}

// Starts the run, or resumes it, again while another engine holds it; a
// run that has already ended is left alone. When a resume takes the run,
// the wall-clock time it began is written to "<store>.resumed".
int drive(const std::string& path) {
  rc_engine* engine = open_store(path);
  const json request = {{"id", kRunId},
                        {"entry", "start"},
                        {"finish", "end"},
                        {"locks", {{"add", {"total"}}, {"flaky", {"total"}}}},
                        {"reducers", {{"total", "add"}}},
                        {"retry", {{"flaky", {{"attempts", 3}, {"initial", 0.001}, {"jitter", false}}}}}};
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    const json unfinished = json::parse(take(rc_engine_unfinished_runs_json(engine)));
    rc_run* run = nullptr;
    const int64_t began_ms = wall_ms();
    const bool resuming = !unfinished["runs"].empty();
    if (resuming) {
      run = rc_run_resume_json(engine, R"({"id":"crash"})", nullptr, node_callback);
    } else {
      run = rc_run_start_json(engine, request.dump().c_str(), nullptr, node_callback);
    }
    const json outcome = json::parse(take(rc_run_wait_json(run, 60)));
    rc_run_free(run);
    if (outcome["ok"] == true) {
      if (resuming) {
        std::FILE* file = std::fopen((path + ".resumed").c_str(), "w");
        if (file == nullptr) fail("cannot write the resume's time");
        std::fprintf(file, "%lld\n", static_cast<long long>(began_ms));
        std::fclose(file);
      }
      break;
    }
    const std::string error = outcome.value("error", "");
    if (error == "a run with id `crash` exists already" || error == "run `crash` has ended") break;
    if (outcome.value("code", "") != "run_held" || Clock::now() > give_up) fail(error);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  rc_engine_free(engine);
  return 0;
}

pid_t spawn(const std::string& mode, const std::string& path) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::string> args = {self, mode, path};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) fail("cannot spawn a child");
  return pid;
}

void wait_for_success(pid_t pid, const char* what) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail(std::string(what) + " failed");
  }
}

// One SQL query's rows, each a list of texts.
std::vector<std::vector<std::string>> query(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) fail("cannot read the store");
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  std::vector<std::vector<std::string>> rows;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    std::vector<std::string>& row = rows.emplace_back();
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
      row.emplace_back(text == nullptr ? "" : text);
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

// Checks the store after the run's end; `kill` names the case in failures.
void check_store(const std::string& path, const std::string& kill) {
  const auto run = query(path, "SELECT status, outcome FROM runs");
  if (run.size() != 1 || run[0][0] != "finished") fail(kill + ": the run did not finish");
  json state = json::parse(run[0][1]);
  std::set<std::string> values;
  for (const char* approval : {"approve_a", "approve_b"}) {
    if (!state.contains(approval)) fail(kill + ": " + approval + " has no value: " + state.dump());
    values.insert(state[approval].get<std::string>());
    state.erase(approval);
  }
  if (state != kExpected) fail(kill + ": final state " + state.dump() + ", not " + kExpected.dump());
  for (const auto& row : query(path, "SELECT value FROM channel_values")) values.insert(row[0]);
  const std::set<std::string> published = {"1", "2", "3"};
  if (values != published || query(path, "SELECT value FROM channel_values").size() != 1) {
    fail(kill + ": the channel's values were not each delivered once or left queued");
  }
}

int harness(int kills, unsigned seed) {
  std::mt19937 random(seed);
  const std::string root = std::filesystem::temp_directory_path() / ("flowloom-crash-" + std::to_string(getpid()));
  std::filesystem::create_directories(root);
  // The first run goes uninterrupted: it sets the range of kill times.
  double longest_us = 0;
  std::map<std::string, int> killed_at;  // what the store held at each kill
  std::vector<double> takeover_ms;       // kill -> the next process's resume, where it had a run to resume
  for (int kill = 0; kill <= kills; ++kill) {
    const std::string path = root + "/store-" + std::to_string(kill) + ".db";
    wait_for_success(spawn("prepare", path), "prepare");
    const Clock::time_point started = Clock::now();
    const pid_t driver = spawn("drive", path);
    if (kill > 0) {
      std::uniform_real_distribution<double> delay(0, longest_us);
      std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(delay(random))));
      ::kill(driver, SIGKILL);
      int status = 0;
      waitpid(driver, &status, 0);
      const int64_t killed_ms = wall_ms();
      const auto run = query(path, "SELECT status FROM runs");
      ++killed_at[run.empty() ? "before the run began" : "with the run " + run[0][0]];
      wait_for_success(spawn("drive", path), "resume");
      if (std::FILE* file = std::fopen((path + ".resumed").c_str(), "r")) {
        long long resumed_ms = 0;
        if (std::fscanf(file, "%lld", &resumed_ms) == 1) takeover_ms.push_back(static_cast<double>(resumed_ms - killed_ms));
        std::fclose(file);
      }
    } else {
      wait_for_success(driver, "uninterrupted run");
      longest_us = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
    }
    check_store(path, kill == 0 ? "uninterrupted" : "kill " + std::to_string(kill));
    for (const char* suffix : {"", "-wal", "-shm", "-owners", ".resumed"}) std::filesystem::remove(path + suffix);
  }
  std::filesystem::remove_all(root);
  std::printf("store_crash: %d kills (seed %u, kill times up to %.1f ms): every run resumed to the same state\n",
              kills, seed, longest_us / 1000);
  for (const auto& [when, count] : killed_at) std::printf("  %4d killed %s\n", count, when.c_str());
  if (!takeover_ms.empty()) {
    std::sort(takeover_ms.begin(), takeover_ms.end());
    std::printf("  owner killed -> another process's resume began (process start included): %.0f ms median, %.0f ms"
                " worst of %zu (lease 15 s)\n",
                takeover_ms[takeover_ms.size() / 2], takeover_ms.back(), takeover_ms.size());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "prepare") == 0) return prepare(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "drive") == 0) return drive(argv[2]);
  if (argc < 2) fail("usage: store_crash <kills> [seed]");
  const unsigned seed = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : std::random_device()();
  return harness(std::atoi(argv[1]), seed);
}
