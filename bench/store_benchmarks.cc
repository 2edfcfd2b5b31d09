#include "store_benchmarks.h"

#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace flowloom::bench {
namespace {

using nlohmann::json;

// The bytes each node of the chains writes: one field of this many
// characters, the same field each time, so that the state (which every
// callback of the C host receives whole) keeps its size (and the job that
// sends the next node).
constexpr std::size_t kFieldBytes = 100;

int64_t monotonic_nanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The floor: a plain loop of one SQLite transaction per node, in the
// store's journal mode and synchronous setting, writing a node's bytes.
double floor_micros_per_node(const std::string& path, int nodes) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open the floor's file");
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
               "CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT) WITHOUT ROWID", nullptr, nullptr, nullptr);
  sqlite3_stmt* put = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv (key, value) VALUES (?1, ?2)", -1, &put, nullptr);
  const std::string value(kFieldBytes + 2, 'x');
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < nodes; ++i) {
    const std::string key = "field";
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_text(put, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(put, 2, value.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(put) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_reset(put);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  const double micros = micros_since(start) / nodes;
  sqlite3_finalize(put);
  sqlite3_close(db);
  return micros;
}

// A chain of `nodes` nodes, each writing the field of kFieldBytes characters.
NodeBody chain_body(int nodes) {
  return [nodes](std::string_view, std::string_view arg) {
    const int n = std::stoi(std::string(arg));
    json update = {{"field", json(std::string(kFieldBytes, 'x')).dump()}};
    json sends = n < nodes ? json::array({{{"node", "step"}, {"arg", n + 1}}}) : json::array();
    return json{{"ok", true}, {"payload", {{"update", update}, {"sends", sends}}}}.dump();
  };
}

// Starts `runs` chains of `nodes` nodes at once and waits for them all;
// returns the wall time in microseconds.
double run_chains(rc_engine* engine, int runs, int nodes, ProcessTimes* spent) {
  NodeBody body = chain_body(nodes);
  const ProcessTimes before = process_times();
  const Clock::time_point start = Clock::now();
  std::vector<rc_run*> started;
  for (int i = 0; i < runs; ++i) {
    started.push_back(rc_run_start_json(engine, R"({"entry":"step","finish":"end","input":1})", &body,
                                        call_node_body));
  }
  for (rc_run* run : started) {
    expect_ok(take(rc_run_wait_json(run, -1)), "durable chain");
    rc_run_free(run);
  }
  const double micros = micros_since(start);
  const ProcessTimes after = process_times();
  spent->context_switches = after.context_switches - before.context_switches;
  spent->cpu_seconds = after.cpu_seconds - before.cpu_seconds;
  return micros;
}

// Waits on "ping" in a loop; each resume records how long after its
// publication (a CLOCK_MONOTONIC time, shared by the processes of one
// machine) the node ran.
struct PingLatencies {
  std::mutex mu;
  std::vector<double> micros;
  int wanted = 0;
};

char* ping_node(void* user_data, const char*, const char* arg_text, const char*) {
  auto& latencies = *static_cast<PingLatencies*>(user_data);
  const json arg = json::parse(arg_text);
  std::string envelope;
  const json wait = {{"ok", true},
                     {"suspend", {{"kind", "condition"},
                                  {"condition", {{"kind", "channel"}, {"channel", "ping"}, {"min", 1}}}}}};
  if (!arg.is_object()) {
    envelope = wait.dump();
  } else {
    const int64_t published = arg["__fl_resume_event__"]["value"].get<int64_t>();
    const double micros = static_cast<double>(monotonic_nanos() - published) / 1000;
    std::lock_guard<std::mutex> lock(latencies.mu);
    latencies.micros.push_back(micros);
    envelope = static_cast<int>(latencies.micros.size()) < latencies.wanted
                   ? wait.dump()
                   : json{{"ok", true}, {"payload", {{"update", json::object()}, {"sends", json::array()}}}}.dump();
  }
  char* out = static_cast<char*>(std::malloc(envelope.size() + 1));
  std::copy(envelope.c_str(), envelope.c_str() + envelope.size() + 1, out);
  return out;
}

double cross_process_latency_millis(const std::string& url, int samples) {
  rc_engine* engine = open_store(url);
  expect_ok(take(rc_add_async_channel(engine, "ping")), "add channel");
  PingLatencies latencies;
  latencies.wanted = samples;
  rc_run* run = rc_run_start_json(engine, R"({"entry":"ping","finish":"end"})", &latencies, ping_node);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::string> args = {self, "--publish", url, std::to_string(samples)};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t publisher = 0;
  if (posix_spawn(&publisher, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start the publishing process");
  }
  expect_ok(take(rc_run_wait_json(run, 120)), "ping run");
  rc_run_free(run);
  int status = 0;
  waitpid(publisher, &status, 0);
  rc_engine_free(engine);
  return median(latencies.micros) / 1000;
}

// One chain's nodes per second, and `runs` chains' at once, on a store of
// its own (`suffix`: the URL's query), medians of `rounds` turns.
StoreFigures::Concurrency concurrency(const std::string& suffix, int runs, int nodes_per_run, int chain_nodes,
                                     int rounds) {
  StoreFolder folder;
  rc_engine* engine = open_store(folder.url() + suffix);
  ProcessTimes spent;
  run_chains(engine, 1, 10, &spent);
  std::vector<double> one, many;
  for (int round = 0; round < rounds; ++round) {
    one.push_back(chain_nodes / (run_chains(engine, 1, chain_nodes, &spent) / 1e6));
    many.push_back(runs * nodes_per_run / (run_chains(engine, runs, nodes_per_run, &spent) / 1e6));
  }
  rc_engine_free(engine);
  return StoreFigures::Concurrency{median(one), median(many)};
}

}  // namespace

int publish_pings(const std::string& url, int count) {
  rc_engine* engine = open_store(url);
  for (int i = 0; i < count; ++i) {
    // Apart enough that the waiting node suspends again in between.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string value = std::to_string(monotonic_nanos());
    expect_ok(take(rc_publish_json(engine, "ping", value.c_str())), "publish");
  }
  rc_engine_free(engine);
  return 0;
}

StoreFigures bench_store(const Sizes& sizes) {
  StoreFigures figures;
  figures.chain_nodes = sizes.chain_nodes;
  // Floor and chain take turns, each on a new file, and the medians count:
  // the machine's writeback of one file's pages lands on whatever runs next.
  std::vector<double> floors, chains, switches, cpu, without_history, cpu_without_history;
  for (int round = 0; round < std::max(sizes.repeats, 3); ++round) {
    {
      StoreFolder folder;
      floors.push_back(floor_micros_per_node(folder.path(), sizes.chain_nodes));
    }
    StoreFolder folder;
    rc_engine* engine = open_store(folder.url());
    ProcessTimes spent;
    run_chains(engine, 1, 10, &spent);  // warms the store's statements
    chains.push_back(run_chains(engine, 1, sizes.chain_nodes, &spent) / sizes.chain_nodes);
    switches.push_back(static_cast<double>(spent.context_switches) / sizes.chain_nodes);
    cpu.push_back(spent.cpu_seconds * 1e6 / sizes.chain_nodes);
    rc_engine_free(engine);
    StoreFolder plain_folder;
    rc_engine* plain = open_store(plain_folder.url() + "?history=off");
    run_chains(plain, 1, 10, &spent);
    without_history.push_back(run_chains(plain, 1, sizes.chain_nodes, &spent) / sizes.chain_nodes);
    cpu_without_history.push_back(spent.cpu_seconds * 1e6 / sizes.chain_nodes);
    rc_engine_free(plain);
  }
  figures.chain_without_history_micros_per_node = median(without_history);
  figures.chain_without_history_cpu_micros_per_node = median(cpu_without_history);
  figures.floor_micros_per_node = median(floors);
  figures.chain_micros_per_node = median(chains);
  figures.chain_switches_per_node = median(switches);
  figures.chain_cpu_micros_per_node = median(cpu);
  figures.runs = sizes.durable_runs;
  figures.nodes_per_run = std::max(sizes.chain_nodes / 20, 10);
  const int rounds = std::max(sizes.repeats, 3);
  figures.normal = concurrency("", figures.runs, figures.nodes_per_run, sizes.chain_nodes, rounds);
  figures.full = concurrency("?synchronous=full", figures.runs, std::max(figures.nodes_per_run / 2, 4),
                             std::max(sizes.chain_nodes / 10, 10), rounds);
  {
    StoreFolder folder;
    rc_engine* engine = open_store(folder.url());
    const ProcessTimes before = process_times();
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(sizes.latency_samples > 100 ? 1 : 0) +
                                std::chrono::milliseconds(100));
    figures.idle_percent =
        100.0 * (process_times().cpu_seconds - before.cpu_seconds) / (micros_since(start) / 1e6);
    rc_engine_free(engine);
  }
  {
    StoreFolder folder;
    figures.latency_samples = std::max(sizes.latency_samples / 20, 3);
    figures.publish_to_resume_millis = cross_process_latency_millis(folder.url(), figures.latency_samples);
  }
  return figures;
}

}  // namespace flowloom::bench
