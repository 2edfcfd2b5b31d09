// flowloom_pg_bench: figures of the PostgreSQL store, run by `make bench`
// on a private cluster (scripts/pg_private_cluster.sh). Prints figures; no
// timing assertions.
//
//   flowloom_pg_bench [--smoke]   the figures (--smoke: tiny sizes, checks only)
//   flowloom_pg_bench worker      serves runs until its standard input closes;
//                                 writes the monotonic time (ns) of each
//                                 resumed "pong" node to standard output
//
// - Workers: runs (a chain of kChain nodes each) enqueued before 1, 2 and 4
//   worker processes start; runs and nodes per second until every run has
//   ended, and the CPU time the workers and the server spent per node.
// - Publish -> resume: a run waits in a worker process; this process
//   publishes; the time until the resumed node runs there.
// - Cost per node: one chain of nodes in this process, in memory, on a
//   SQLite store and on the PostgreSQL store.
#include <fcntl.h>
#include <libpq-fe.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "flowloom_tarn_core.h"
#include "takeover/owner_takeover.h"

// Passed to posix_spawn so each worker process inherits this process's environment, including the
// PG* variables that kStoreUrl relies on.
extern char** environ;

namespace {

using nlohmann::json;
using flowloom::bench::measure_takeover;
using flowloom::bench::TakeoverFigures;
using Clock = std::chrono::steady_clock;

constexpr char kStoreUrl[] = "postgresql://";  // everything from the PG* variables
// Nodes per run in the throughput figures: input 5 makes "step" run with 5, 4, 3, 2 and 1, and the
// last sends nothing.
constexpr int kChain = 5;

// Full-size defaults; the smoke sizes in main give the fields in this order: repeats, runs, pings,
// chain_nodes, stopped_seconds, waiting_runs.
struct Sizes {
  int repeats = 3;
  int runs = 3000;
  int pings = 50;
  int chain_nodes = 1000;
  double stopped_seconds = 3;
  int waiting_runs = 200;
};

// Copies an engine response into a std::string and then hands the buffer back to rc_string_free; a
// null response becomes an empty string.
std::string take(char* response) {
  std::string text = response == nullptr ? "" : response;
  rc_string_free(response);
  return text;
}

// Takes ownership of the response through take; text that is not JSON makes json::parse throw, and
// any answer whose "ok" is not true throws with the whole answer in the message.
json expect_ok(char* response, const std::string& what) {
  const json answer = json::parse(take(response));
  if (answer["ok"] != true) throw std::runtime_error(what + ": " + answer.dump());
  return answer;
}

// The callback's reply must be a malloc'd, NUL-terminated C string, so the dump is copied with its
// terminator.
char* copy(const json& envelope) {
  const std::string text = envelope.dump();
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// CLOCK_MONOTONIC is one clock for the whole machine, so a stamp written by a worker process can
// be subtracted from one taken here.
int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// "step" counts down a chain; "ping" waits on its channel and, resumed,
// tells the time on standard output.
char* node_callback(void*, const char* node_text, const char* arg_text, const char*) {
  // Any node name other than "ping" is treated as "step", whose arg must be an integer.
  const std::string node = node_text;
  const json arg = json::parse(arg_text);
  if (node == "ping") {
    // A first call carries the run's input, not an object, and suspends on a channel named from
    // it: input 7 dumps as "7" and waits on "ping/7", the channel the measurements add. A call
    // with an object arg is taken as the resume.
    if (!arg.is_object()) {
      return copy({{"ok", true},
                   {"suspend",
                    {{"kind", "condition"},
                     {"condition", {{"kind", "channel"}, {"channel", "ping/" + arg.dump()}, {"min", 1}}}}}});
    }
    const std::string line = std::to_string(monotonic_ns()) + "\n";
    // The stamp goes out in one write so the reader sees whole lines; a failed write aborts the
    // worker, which makes the reader's read fail.
    if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) std::abort();
    return copy({{"ok", true}, {"payload", {{"update", json::object()}, {"sends", json::array()}}}});
  }
  const int left = arg.get<int>();
  json sends = json::array();
  // A node with left 1 sends nothing, which ends the chain.
  if (left > 1) sends.push_back({{"node", "step"}, {"arg", left - 1}});
  return copy({{"ok", true}, {"payload", {{"update", {{"left", std::to_string(left)}}}, {"sends", sends}}}});
}

rc_engine* open_store(const std::string& url) {
  rc_engine* engine = nullptr;
  // Throws if the store cannot be opened; otherwise the engine belongs to the caller, who frees it
  // with rc_engine_free.
  expect_ok(rc_engine_open_store_json(url.c_str(), &engine), "open " + url);
  return engine;
}

int serve() {
  rc_engine* engine = open_store(kStoreUrl);
  rc_worker* worker = nullptr;
  expect_ok(rc_worker_start_json(engine, nullptr, nullptr, node_callback, &worker), "start a worker");
  char buffer[64];
  // Blocks until the parent closes the pipe (read returns 0) or a read fails; the bytes themselves
  // are ignored.
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  // A clean stop returns 0, which stop() requires; an exception here is not caught by main, so the
  // process ends abnormally and stop() reports a failed worker.
  expect_ok(rc_worker_stop_json(worker, nullptr), "stop the worker");
  rc_worker_free(worker);
  rc_engine_free(engine);
  return 0;
}

// A worker process: its standard input (closed to stop it) and output.
struct WorkerProcess {
  pid_t pid = 0;
  int input = -1;
  int output = -1;
};

WorkerProcess spawn_worker() {
  // The worker is this same binary, run again with the "worker" argument.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string mode = "worker";
  char* argv[] = {const_cast<char*>(self.c_str()), mode.data(), nullptr};
  int in[2];
  int out[2];
  // O_CLOEXEC keeps every pipe end out of exec'd children except the two dup2 installs as the
  // child's standard input and output, so one worker never holds another's pipes open.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("cannot make pipes");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  WorkerProcess worker;
  if (posix_spawn(&worker.pid, self.c_str(), &actions, nullptr, argv, environ) != 0) {
    throw std::runtime_error("cannot spawn a worker");
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  worker.input = in[1];
  worker.output = out[0];
  return worker;
}

// Closing the input makes serve() leave its loop; waitpid then blocks until the worker has stopped
// its engine and exited.
void stop(const WorkerProcess& worker) {
  ::close(worker.input);
  int status = 0;
  waitpid(worker.pid, &status, 0);
  ::close(worker.output);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("a worker failed");
}

// The server, outside every engine: resets the store and counts.
class Server {
 public:
  // An empty conninfo lets libpq take host, database and user from the PG* variables and its
  // defaults, the same as kStoreUrl.
  Server() : db_(PQconnectdb("")) {
    if (PQstatus(db_) != CONNECTION_OK) throw std::runtime_error(std::string("no server: ") + PQerrorMessage(db_));
    // Discards server notices, such as the one DROP SCHEMA IF EXISTS sends when the schema is
    // absent.
    PQsetNoticeProcessor(db_, [](void*, const char*) {}, nullptr);
  }
  ~Server() { PQfinish(db_); }
  // Returns the first column of the first row as an integer, or 0 when there are no rows, as for a
  // command; any other result status throws with libpq's message.
  long long number(const char* sql) {
    PGresult* result = PQexec(db_, sql);
    if (PQresultStatus(result) != PGRES_TUPLES_OK && PQresultStatus(result) != PGRES_COMMAND_OK) {
      const std::string message = PQerrorMessage(db_);
      PQclear(result);
      throw std::runtime_error("query failed: " + message);
    }
    const long long n = PQntuples(result) > 0 ? std::atoll(PQgetvalue(result, 0, 0)) : 0;
    PQclear(result);
    return n;
  }
  // Every measurement calls this before opening its engine, so none starts with the rows of an
  // earlier one.
  void reset() { number("DROP SCHEMA IF EXISTS flowloom CASCADE"); }
  // CPU seconds the server's processes have spent (from /proc, as the
  // cluster runs on this machine).
  static double cpu_seconds();
  // Sends `signal` to every process of the server (SIGSTOP, SIGCONT).
  static void signal_all(int signal);

 private:
  PGconn* db_;
};

// Calls `visit(pid, stat line)` for every process of the server.
template <class Visit>
void for_each_server_process(Visit visit) {
  // Only numeric entries of /proc are processes; one that exits between the listing and fopen is
  // skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    FILE* stat = std::fopen((entry.path() / "stat").c_str(), "r");
    if (stat == nullptr) continue;
    char line[1024];
    const bool read = std::fgets(line, sizeof line, stat) != nullptr;
    std::fclose(stat);
    // The command name in a stat line is in parentheses, so only processes named exactly postgres
    // are visited.
    if (read && std::strstr(line, "(postgres)") != nullptr) visit(static_cast<pid_t>(std::atoi(name.c_str())), line);
  }
}

double Server::cpu_seconds() {
  double total = 0;
  const long ticks = sysconf(_SC_CLK_TCK);
  for_each_server_process([&](pid_t, const char* line) {
    // The command name may itself hold spaces or parentheses, so parsing starts after its last ')'
    // and rest + 2 skips the ") " that follows.
    const char* rest = std::strrchr(line, ')');
    unsigned long utime = 0, stime = 0;
    // Fields after the name: state ppid pgrp session tty tpgid flags minflt
    // cminflt majflt cmajflt utime stime.
    if (std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) == 2) {
      // utime and stime are in clock ticks: 250 ticks at 100 ticks per second add 2.5 s.
      total += static_cast<double>(utime + stime) / static_cast<double>(ticks);
    }
  });
  return total;
}

void Server::signal_all(int signal) {
  for_each_server_process([&](pid_t pid, const char*) { ::kill(pid, signal); });
}

double children_cpu_seconds() {
  rusage usage{};
  // RUSAGE_CHILDREN counts only children that have ended and been waited for, which is why
  // run_workers reads it after stop() has reaped every worker.
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Throughput {
  double runs_per_second;
  double nodes_per_second;
  double worker_cpu_us_per_node;
  double server_cpu_us_per_node;
};

// Enqueues every run before any worker starts, so the timed span covers only driving them; the
// queue fills without being drained.
Throughput run_workers(int workers, int runs) {
  Server server;
  server.reset();
  rc_engine* engine = open_store(kStoreUrl);
  for (int run = 0; run < runs; ++run) {
    const json request = {{"entry", "step"}, {"finish", "end"}, {"input", kChain}};
    expect_ok(rc_run_enqueue_json(engine, request.dump().c_str()), "enqueue");
  }
  const double cpu_before = children_cpu_seconds();
  const double server_before = Server::cpu_seconds();
  const Clock::time_point started = Clock::now();
  std::vector<WorkerProcess> processes;
  for (int i = 0; i < workers; ++i) processes.push_back(spawn_worker());
  // Polls every 20 ms until no run has status 'running', so the end of the span is known only to
  // within about 20 ms.
  while (server.number("SELECT count(*) FROM flowloom.runs WHERE status = 'running'") > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  // Server CPU is read before the workers stop, so their shutdown stays out of it; worker CPU is
  // read only after they are reaped.
  const double server_cpu = Server::cpu_seconds() - server_before;
  for (const WorkerProcess& process : processes) stop(process);
  // Every run must have finished; any other status throws.
  if (server.number("SELECT count(*) FROM flowloom.runs WHERE status <> 'finished'") != 0) {
    throw std::runtime_error("a run did not finish");
  }
  rc_engine_free(engine);
  // With 3000 runs of kChain nodes, each per-node figure divides by 15000.
  const double nodes = static_cast<double>(runs) * kChain;
  return {runs / seconds, nodes / seconds, (children_cpu_seconds() - cpu_before) * 1e6 / nodes,
          server_cpu * 1e6 / nodes};
}

// A worker process SIGKILLed while it drives `runs` waiting runs beside
// another worker: ms until the other drives all of them.
double worker_takeover_ms(int runs) {
  Server server;
  server.reset();
  rc_engine* engine = open_store(kStoreUrl);
  for (int run = 0; run < runs; ++run) {
    // Run i waits on channel "ping/i", which nothing publishes, so each run stays waiting in
    // whichever worker took it.
    expect_ok(rc_add_async_channel(engine, ("ping/" + std::to_string(run)).c_str()), "add a channel");
    const json request = {{"entry", "ping"}, {"finish", "ping"}, {"input", run}};
    expect_ok(rc_run_enqueue_json(engine, request.dump().c_str()), "enqueue");
  }
  const WorkerProcess doomed = spawn_worker();
  const WorkerProcess survivor = spawn_worker();
  // One 60 s deadline covers both the wait for the runs to settle and the takeover.
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(60);
  const std::string waiting = "SELECT count(*) FROM flowloom.run_rows WHERE state = 1";
  const std::string doomed_runs = "SELECT count(*) FROM flowloom.runs r JOIN flowloom.owners o ON r.owner = o.owner"
                                  " WHERE o.pid = " + std::to_string(doomed.pid);
  // Waits until every run is waiting and the doomed worker owns at least one, so the kill always
  // leaves runs to be taken over.
  while (server.number(waiting.c_str()) < runs || server.number(doomed_runs.c_str()) == 0) {
    if (Clock::now() > give_up) throw std::runtime_error("the runs never waited in both workers");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(doomed.pid, SIGKILL);
  int status = 0;
  // Reaps the killed worker before the clock starts, so the time counts from when the process is
  // known to be gone.
  waitpid(doomed.pid, &status, 0);
  ::close(doomed.input);
  ::close(doomed.output);
  const Clock::time_point killed = Clock::now();
  const std::string survivors_runs = "SELECT count(*) FROM flowloom.runs r JOIN flowloom.owners o ON r.owner = o.owner"
                                     " WHERE o.pid = " + std::to_string(survivor.pid);
  // The figure ends when the survivor owns all the runs, including the ones it already held.
  while (server.number(survivors_runs.c_str()) < runs) {
    if (Clock::now() > give_up) throw std::runtime_error("the killed worker's runs were never taken over");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double taken = std::chrono::duration<double, std::milli>(Clock::now() - killed).count();
  // Only the time counts here (workers stopping cleanly are measured
  // above): the survivor goes as the doomed one did.
  ::kill(survivor.pid, SIGKILL);
  waitpid(survivor.pid, &status, 0);
  ::close(survivor.input);
  ::close(survivor.output);
  rc_engine_free(engine);
  return taken;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // Takes the upper middle for an even count: four values give index 2. An empty vector gives 0.
  return values.empty() ? 0 : values[values.size() / 2];
}

// Publish -> the resumed node in a worker process, in ms: every sample.
std::vector<double> publish_to_resume(int pings) {
  Server server;
  server.reset();
  rc_engine* engine = open_store(kStoreUrl);
  const WorkerProcess worker = spawn_worker();
  std::vector<double> samples;
  // Bytes read past a newline are kept here for the next sample.
  std::string pending;
  // Pings go one at a time: each run is enqueued, waits, is published to and is read back before
  // the next one starts.
  for (int ping = 0; ping < pings; ++ping) {
    const std::string channel = "ping/" + std::to_string(ping);
    expect_ok(rc_add_async_channel(engine, channel.c_str()), "add a channel");
    const json request = {{"id", "ping-" + std::to_string(ping)}, {"entry", "ping"}, {"finish", "ping"},
                          {"input", ping}};
    expect_ok(rc_run_enqueue_json(engine, request.dump().c_str()), "enqueue");
    // Until the worker has committed the run's suspension.
    const std::string waiting = "SELECT count(*) FROM flowloom.run_rows WHERE run = 'ping-" + std::to_string(ping) +
                                "' AND state = 1";
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(30);
    while (server.number(waiting.c_str()) == 0) {
      if (Clock::now() > give_up) throw std::runtime_error("the run never waited");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Gives the worker time to finish committing the suspension, so the publish is not measured
    // against a worker that is still busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the worker is idle again
    const int64_t published = monotonic_ns();
    expect_ok(rc_publish_json(engine, channel.c_str(), "1"), "publish");
    // Reads until at least one whole line has arrived, since a pipe read may return part of a
    // line; end-of-file or an error throws.
    while (pending.find('\n') == std::string::npos) {
      char buffer[256];
      const ssize_t size = ::read(worker.output, buffer, sizeof buffer);
      if (size <= 0) throw std::runtime_error("the worker stopped telling");
      pending.append(buffer, static_cast<std::size_t>(size));
    }
    const std::size_t end = pending.find('\n');
    // Each sample is the worker's stamp minus this process's publish stamp, in ms.
    samples.push_back(static_cast<double>(std::atoll(pending.substr(0, end).c_str()) - published) / 1e6);
    pending.erase(0, end + 1);
  }
  stop(worker);
  rc_engine_free(engine);
  return samples;
}

// The worst wall time, in ms, of 20-node chains run one after another on
// `engine` for `seconds`.
double worst_chain_ms(rc_engine* engine, double seconds) {
  const json request = {{"entry", "step"}, {"finish", "end"}, {"input", 20}};
  const Clock::time_point until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds));
  double worst = 0;
  // A chain started just before the deadline still runs to its end and counts; with seconds at 0
  // none may run and the figure is 0.
  while (Clock::now() < until) {
    const Clock::time_point started = Clock::now();
    // Runs a 20-node "step" chain on the engine directly: input "20" gives 20 nodes, as with
    // kChain.
    const json outcome = json::parse(take(rc_run_graph_json(engine, "step", "end", "{}", "20", nullptr, nullptr,
                                                            nullptr, node_callback)));
    if (outcome["ok"] != true) throw std::runtime_error("an in-memory chain failed: " + outcome.dump());
    worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  return worst;
}

// In-memory runs beside durable runs of the same process, while the server
// runs and while it is stopped (SIGSTOP): the worst 20-node run of each.
void in_memory_beside_a_stopped_server(double seconds) {
  rc_engine* postgres = open_store(kStoreUrl);
  rc_engine* memory = rc_engine_new();
  std::vector<rc_run*> durable;
  for (int i = 0; i < 8; ++i) {
    // Each durable chain starts at 1000000 nodes, so it keeps the PostgreSQL engine busy for the
    // whole measurement and is cancelled afterwards.
    durable.push_back(rc_run_start_json(postgres, R"({"entry":"step","finish":"end","input":1000000})", nullptr,
                                        node_callback));
  }
  const double running = worst_chain_ms(memory, seconds);
  // Freezes every postgres process, so the durable chains block on the server while the in-memory
  // chains go on.
  Server::signal_all(SIGSTOP);
  double stopped = 0;
  try {
    stopped = worst_chain_ms(memory, seconds);
  } catch (...) {
    Server::signal_all(SIGCONT);
    throw;
  }
  Server::signal_all(SIGCONT);
  for (rc_run* run : durable) rc_run_cancel(run);
  for (rc_run* run : durable) rc_run_free(run);
  rc_engine_free(memory);
  rc_engine_free(postgres);
  std::printf("  worst in-memory 20-node run beside 8 durable chains: server running %.2f ms, server stopped "
              "(SIGSTOP) %.2f ms: %.2fx\n",
              running, stopped, stopped / running);
}

// One chain of `nodes` nodes on `engine`, in µs per node.
double chain_micros_per_node(rc_engine* engine, int nodes) {
  const json request = {{"entry", "step"}, {"finish", "end"}, {"input", nodes}};
  const Clock::time_point started = Clock::now();
  // The time includes starting the run and waiting for its end: 1000 nodes in 50 ms give 50 µs per
  // node.
  rc_run* run = rc_run_start_json(engine, request.dump().c_str(), nullptr, node_callback);
  const json outcome = json::parse(take(rc_run_wait_json(run, -1)));
  rc_run_free(run);
  if (outcome["ok"] != true) throw std::runtime_error("the chain failed: " + outcome.dump());
  return std::chrono::duration<double, std::micro>(Clock::now() - started).count() / nodes;
}

int run_all(const Sizes& sizes, bool smoke) {
  const char* fsync = std::getenv("FLOWLOOM_PG_FSYNC");
  std::printf("PostgreSQL store (a private server on this machine, fsync %s)\n", fsync != nullptr ? fsync : "off");
  // Worker counts take turns, so that a noisy moment spreads over all of
  // them; each reports the median of its repeats.
  const std::vector<int> counts = {1, 2, 4};
  std::vector<std::vector<Throughput>> measured(counts.size());
  // Each repeat runs 1, 2 and 4 workers in turn, so measured[i] collects the repeats for
  // counts[i].
  for (int repeat = 0; repeat < sizes.repeats; ++repeat) {
    for (std::size_t i = 0; i < counts.size(); ++i) measured[i].push_back(run_workers(counts[i], sizes.runs));
  }
  std::vector<double> nodes_per_second;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    std::vector<Throughput>& t = measured[i];
    std::sort(t.begin(), t.end(),
              [](const Throughput& a, const Throughput& b) { return a.nodes_per_second < b.nodes_per_second; });
    // After sorting by nodes per second, the middle entry supplies all its figures, and the front
    // and back give the range.
    const Throughput& mid = t[t.size() / 2];
    nodes_per_second.push_back(mid.nodes_per_second);
    std::printf("  %d worker%s, %d runs of %d nodes: %6.0f runs/s %7.0f nodes/s (%.0f-%.0f)  CPU per node: "
                "workers %.0f us, server %.0f us\n",
                counts[i], counts[i] == 1 ? " " : "s", sizes.runs, kChain, mid.runs_per_second, mid.nodes_per_second,
                t.front().nodes_per_second, t.back().nodes_per_second, mid.worker_cpu_us_per_node,
                mid.server_cpu_us_per_node);
  }
  // Indexes 2 and 0 are 4 and 1 workers, in the order of counts.
  std::printf("  4 workers / 1 worker: %.2fx (medians of %d)\n", nodes_per_second[2] / nodes_per_second[0],
              sizes.repeats);

  std::vector<double> samples = publish_to_resume(sizes.pings);
  std::vector<double> sorted = samples;
  std::sort(sorted.begin(), sorted.end());
  std::printf("  publish -> resumed node in a worker process: median %.2f ms, p90 %.2f ms, max %.2f ms (%zu)\n",
              median(samples), sorted[sorted.size() * 9 / 10], sorted.back(), sorted.size());

  Server server;
  // Clears the PostgreSQL store before the per-node costs; the SQLite file goes in a fresh folder
  // named after this process.
  server.reset();
  rc_engine* memory = rc_engine_new();
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("flowloom-pg-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  rc_engine* sqlite = open_store("sqlite:///" + (folder / "runs.db").string());
  rc_engine* postgres = open_store(kStoreUrl);
  const double in_memory = chain_micros_per_node(memory, sizes.chain_nodes);
  const double on_sqlite = chain_micros_per_node(sqlite, sizes.chain_nodes);
  const double on_postgres = chain_micros_per_node(postgres, sizes.chain_nodes);
  std::printf("  one chain of %d nodes, per node: in memory %.1f us, SQLite %.1f us, PostgreSQL %.1f us "
              "(%.1fx SQLite's)\n",
              sizes.chain_nodes, in_memory, on_sqlite, on_postgres, on_postgres / on_sqlite);
  rc_engine_free(postgres);
  rc_engine_free(sqlite);
  rc_engine_free(memory);
  std::filesystem::remove_all(folder);
  in_memory_beside_a_stopped_server(sizes.stopped_seconds);
  // measure_takeover is given the same store URL and the repeat count, and it reports the median,
  // the worst and the number of samples.
  const TakeoverFigures takeover = measure_takeover(kStoreUrl, sizes.repeats);
  std::printf("  owner SIGKILLed -> another process's resume accepted: %.1f ms median, %.1f ms worst of %d"
              " (lease 15 s)\n", takeover.median_ms, takeover.worst_ms, takeover.samples);
  std::vector<double> worker_ms;
  // The repeats run one after another, each on a reset store with its own two workers.
  for (int repeat = 0; repeat < sizes.repeats; ++repeat) worker_ms.push_back(worker_takeover_ms(sizes.waiting_runs));
  std::sort(worker_ms.begin(), worker_ms.end());
  std::printf("  worker SIGKILLed beside another, %d waiting runs -> the other drives them all: %.0f ms median, %.0f"
              " ms worst of %d (lease 15 s)\n",
              sizes.waiting_runs, median(worker_ms), worker_ms.back(), sizes.repeats);
  if (smoke) std::printf("smoke: every figure's runs ended as they should\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "worker") == 0) return serve();
  // A fourth form takes two arguments and returns what hold_run returns.
  if (argc == 4 && std::strcmp(argv[1], "hold") == 0) return flowloom::bench::hold_run(argv[2], argv[3]);
  const bool smoke = argc == 2 && std::strcmp(argv[1], "--smoke") == 0;
  if (argc > 2 || (argc == 2 && !smoke)) {
    std::fprintf(stderr, "usage: %s [--smoke]\n", argv[0]);
    return 2;
  }
  try {
    // Smoke sizes are one repeat, 20 runs, 3 pings, 20-node chains, 0.5 s per stopped-server
    // window and 20 waiting runs.
    return run_all(smoke ? Sizes{1, 20, 3, 20, 0.5, 20} : Sizes{}, smoke);
  } catch (const std::exception& e) {
    // Any exception from the figures ends with status 1; a usage error returns 2.
    std::fprintf(stderr, "flowloom_pg_bench: %s\n", e.what());
    return 1;
  }
}
