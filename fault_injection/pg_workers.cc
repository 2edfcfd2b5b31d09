// Workers on a PostgreSQL store, killed. Three worker processes serve runs
// that one process enqueued, each of which waits for an approval on a
// channel of its own, which a publisher process sends; one worker is
// killed with SIGKILL halfway through, and another's database session is
// ended by the server (pg_terminate_backend) without killing it. Every run
// must end exactly once, with the state of an uninterrupted run, and every
// approval must have been delivered to its run and taken from its channel;
// the worker whose session ended must hold its owner's lock again. The
// lease is the default one (15 s): the harness prints how long the killed
// worker's runs waited before other workers drove them.
//
//   pg_workers [runs]          the harness (the database from PG* variables)
//   pg_workers worker          serves runs until its standard input closes
//   pg_workers publish <runs>  publishes every run's approval
#include <libpq-fe.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "flowloom_tarn_core.h"

extern char** environ;

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char kStoreUrl[] = "postgresql://";  // everything from the PG* variables
constexpr int kWorkers = 3;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "pg_workers: %s\n", message.c_str());
  std::exit(1);
}

std::string take(char* response) {
  std::string text = response == nullptr ? "" : response;
  rc_string_free(response);
  return text;
}

json expect_ok(char* response, const std::string& what) {
  const json answer = json::parse(take(response));
  if (answer["ok"] != true) fail(what + ": " + answer.dump());
  return answer;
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

std::string channel_of(int run) { return "approval/" + std::to_string(run); }
std::string approval_of(int run) { return std::to_string(run * 7 + 1); }

// start waits for its run's approval; ship and done follow. Each adds one
// to `count` (a reducer), so a merge made twice would show.
char* node_callback(void*, const char* node_text, const char* arg_text, const char*) {
  const std::string node = node_text;
  const json arg = json::parse(arg_text);
  if (node == "start") {
    if (!arg.is_object() || !arg.contains("__fl_resume_event__")) {
      return copy({{"ok", true},
                   {"suspend",
                    {{"kind", "condition"},
                     {"condition", {{"kind", "channel"}, {"channel", channel_of(arg.get<int>())}, {"min", 1}}}}}});
    }
    return copy(completed({{"count", "1"}, {"approval", arg["__fl_resume_event__"]["value"].dump()}},
                          json::array({{{"node", "ship"}, {"arg", arg["__fl_resume_arg__"]}}})));
  }
  if (node == "ship") {
    return copy(completed({{"count", "1"}, {"shipped", "true"}}, json::array({{{"node", "done"}, {"arg", arg}}})));
  }
  return copy(completed({{"count", "1"}}));
}

rc_engine* open_store() {
  rc_engine* engine = nullptr;
  expect_ok(rc_engine_open_store_json(kStoreUrl, &engine), "open the store");
  return engine;
}

int serve() {
  rc_engine* engine = open_store();
  rc_worker* worker = nullptr;
  expect_ok(rc_worker_start_json(engine, nullptr, nullptr, node_callback, &worker), "start a worker");
  char buffer[64];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  expect_ok(rc_worker_stop_json(worker, R"({"hand_back":true})"), "stop the worker");
  rc_worker_free(worker);
  rc_engine_free(engine);
  return 0;
}

int publish(int runs) {
  rc_engine* engine = open_store();
  for (int run = 0; run < runs; ++run) {
    expect_ok(rc_publish_json(engine, channel_of(run).c_str(), approval_of(run).c_str()), "publish");
    std::this_thread::sleep_for(std::chrono::milliseconds(4));  // approvals come over a few seconds
  }
  rc_engine_free(engine);
  return 0;
}

struct Child {
  pid_t pid = 0;
  int input = -1;  // the write end of its standard input, or -1
};

Child spawn(const std::vector<std::string>& mode, bool with_input) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::string> args = {self};
  args.insert(args.end(), mode.begin(), mode.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipe_fds[2] = {-1, -1};
  if (with_input) {
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail("cannot make a pipe");
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  }
  Child child;
  if (posix_spawn(&child.pid, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) fail("cannot spawn");
  posix_spawn_file_actions_destroy(&actions);
  if (with_input) {
    ::close(pipe_fds[0]);
    child.input = pipe_fds[1];
  }
  return child;
}

void wait_for_success(pid_t pid, const std::string& what) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(what + " failed");
}

std::size_t unfinished(rc_engine* engine) {
  return expect_ok(rc_engine_unfinished_runs_json(engine), "list unfinished runs")["runs"].size();
}

// The first column of the rows of `sql`, read directly.
std::vector<std::string> column(const std::string& sql) {
  PGconn* db = PQconnectdb("");
  if (PQstatus(db) != CONNECTION_OK) fail(std::string("cannot read the store: ") + PQerrorMessage(db));
  PGresult* result = PQexec(db, sql.c_str());
  if (PQresultStatus(result) != PGRES_TUPLES_OK) fail(std::string("query failed: ") + PQerrorMessage(db));
  std::vector<std::string> values;
  for (int row = 0; row < PQntuples(result); ++row) values.emplace_back(PQgetvalue(result, row, 0));
  PQclear(result);
  PQfinish(db);
  return values;
}

// The store's count of `sql` (a SELECT count(*)), read directly.
long long count(const std::string& sql) { return std::atoll(column(sql).at(0).c_str()); }

// The owner of the engine of process `pid`, from its registration.
std::string owner_of(pid_t pid) {
  const std::vector<std::string> owners =
      column("SELECT owner FROM flowloom.owners WHERE pid = " + std::to_string(pid));
  if (owners.size() != 1) fail("worker " + std::to_string(pid) + " is not registered once as an owner");
  return owners[0];
}

// The backend holding the owner lock of the engine of process `pid`.
constexpr char kOwnerSessions[] =
    " FROM pg_locks l JOIN flowloom.owners o ON (l.classid::bigint << 32) | l.objid::bigint = o.lock_key"
    " WHERE l.locktype = 'advisory' AND l.objsubid = 1 AND l.granted AND o.pid = ";

// Waits until the runs `owner` drove as it died are driven by others (or
// have ended), and returns how long each waited, in ms.
std::vector<double> takeover_times(const std::string& owner, Clock::time_point killed) {
  const std::string still_held = "SELECT id FROM flowloom.runs WHERE status = 'running' AND (owner = '" + owner +
                                 "' OR owner IS NULL)";
  std::vector<std::string> waiting = column(still_held);
  std::vector<double> times;
  while (!waiting.empty()) {
    if (Clock::now() - killed > std::chrono::minutes(1)) fail("the killed worker's runs were never taken over");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::vector<std::string> now = column(still_held);
    const double waited = std::chrono::duration<double, std::milli>(Clock::now() - killed).count();
    for (const std::string& id : waiting) {
      if (std::find(now.begin(), now.end(), id) == now.end()) times.push_back(waited);
    }
    waiting = now;
  }
  std::sort(times.begin(), times.end());
  return times;
}

int harness(int runs) {
  rc_engine* engine = open_store();
  if (unfinished(engine) != 0) fail("the store is not empty");
  const Clock::time_point started = Clock::now();
  for (int run = 0; run < runs; ++run) {
    expect_ok(rc_add_async_channel(engine, channel_of(run).c_str()), "add a channel");
    const json request = {{"id", "order-" + std::to_string(run)}, {"entry", "start"},
                          {"finish", "done"},                       {"input", run},
                          {"state", {{"count", 0}}},                {"reducers", {{"count", "add"}}}};
    expect_ok(rc_run_enqueue_json(engine, request.dump().c_str()), "enqueue");
  }
  std::vector<Child> workers;
  for (int i = 0; i < kWorkers; ++i) workers.push_back(spawn({"worker"}, true));
  const Child publisher = spawn({"publish", std::to_string(runs)}, false);
  bool killed = false;
  bool cut_off = false;
  std::vector<double> takeover_ms;
  const Clock::time_point give_up = Clock::now() + std::chrono::minutes(5);
  for (std::size_t left = unfinished(engine); left > 0; left = unfinished(engine)) {
    if (!killed && left <= static_cast<std::size_t>(runs) / 2) {
      const std::string owner = owner_of(workers[0].pid);
      ::kill(workers[0].pid, SIGKILL);
      int status = 0;
      waitpid(workers[0].pid, &status, 0);
      killed = true;
      takeover_ms = takeover_times(owner, Clock::now());
      std::printf("pg_workers: killed worker 1 with %zu of %d runs left; its %zu runs were driven again after"
                  " %.0f ms (median), %.0f ms (last)\n",
                  left, runs, takeover_ms.size(), takeover_ms.empty() ? 0.0 : takeover_ms[takeover_ms.size() / 2],
                  takeover_ms.empty() ? 0.0 : takeover_ms.back());
      std::fflush(stdout);
    } else if (killed && !cut_off && left <= static_cast<std::size_t>(runs) / 4) {
      const std::string sessions = "SELECT pg_terminate_backend(l.pid)" + std::string(kOwnerSessions) +
                                   std::to_string(workers[1].pid);
      if (column(sessions) != std::vector<std::string>{"t"}) fail("worker 2's owner session was not found");
      cut_off = true;
      std::printf("pg_workers: ended worker 2's owner session with %zu of %d runs left\n", left, runs);
      std::fflush(stdout);
    }
    if (Clock::now() > give_up) fail(std::to_string(left) + " runs never ended");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (!cut_off) fail("the runs ended before worker 2's session could be ended");
  // Worker 2 noticed, and holds its owner's lock again on a new session.
  const Clock::time_point relocked_by = Clock::now() + std::chrono::seconds(10);
  while (count("SELECT count(*)" + std::string(kOwnerSessions) + std::to_string(workers[1].pid)) != 1) {
    if (Clock::now() > relocked_by) fail("worker 2 never held its owner's lock again");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  wait_for_success(publisher.pid, "the publisher");
  for (int i = 1; i < kWorkers; ++i) {
    ::close(workers[i].input);
    wait_for_success(workers[i].pid, "worker " + std::to_string(i + 1));
  }
  ::close(workers[0].input);
  if (!killed) fail("the runs ended before a worker could be killed");
  for (int run = 0; run < runs; ++run) {
    const std::string id = "order-" + std::to_string(run);
    const json record = expect_ok(rc_engine_run_json(engine, id.c_str()), "read " + id)["run"];
    const json expected = {{"count", "3"}, {"approval", approval_of(run)}, {"shipped", "true"}};
    if (record["status"] != "finished" || record["outcome"] != expected) {
      fail(id + " did not end as it should: " + record.dump());
    }
  }
  if (count("SELECT count(*) FROM flowloom.channel_values") != 0) fail("approvals were left in their channels");
  if (count("SELECT count(*) FROM flowloom.runs WHERE status <> 'finished' OR owner IS NOT NULL") != 0) {
    fail("a run was left unfinished or owned");
  }
  rc_engine_free(engine);
  std::printf("pg_workers: %d runs by %d workers (one killed) in %.1f s: each ended once, as it should\n", runs,
              kWorkers, seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "worker") == 0) return serve();
  if (argc == 3 && std::strcmp(argv[1], "publish") == 0) return publish(std::atoi(argv[2]));
  return harness(argc > 1 ? std::atoi(argv[1]) : 1000);
}
