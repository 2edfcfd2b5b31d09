// flowloom_bench: prints what the C host pays per node execution and per
// channel operation, each next to a floor measured in the same run.
// Usage: flowloom_bench [--smoke]   (--smoke: tiny sizes, checks only)
// Figures are printed, never judged: the program fails only when a run or
// call gives a wrong answer.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

#include "graph_benchmarks.h"
#include "host_benchmarks.h"
#include "operator_benchmarks.h"
#include "run_handle_benchmarks.h"
#include "store_benchmarks.h"
#include "takeover/owner_takeover.h"

namespace flowloom::bench {
namespace {

// x floor is engine time over floor time. cpu/wall is whole-process CPU per node over wall time
// per node, so 3.00 means three cores were busy on average.
void print_graphs(const std::vector<GraphFigures>& rows) {
  std::printf("\n%-52s %9s %9s %7s %9s %9s %8s  %s\n", "graph run (per node)", "engine us", "floor us", "x floor",
              "switches", "cpu us", "cpu/wall", "floor");
  for (const GraphFigures& row : rows) {
    std::printf("%-52s %9.2f %9.2f %7.2f %9.2f %9.2f %8.2f  %s\n", row.name.c_str(), row.micros_per_node,
                row.floor_micros_per_node, row.micros_per_node / row.floor_micros_per_node, row.switches_per_node,
                row.cpu_micros_per_node, row.cpu_micros_per_node / row.micros_per_node, row.floor_name.c_str());
  }
}

// Each row runs its benchmark just before printing, so rows appear one at a time.
void print_hand_offs(const Sizes& sizes) {
  std::printf("\n%-66s %10s\n", "hand-offs and channels", "us");
  auto row = [](const char* name, double micros) { std::printf("%-66s %10.2f\n", name, micros); };
  row("round trip, mutex + condition variable (parked threads)", bench_floor_round_trip(sizes));
  row("round trip, two threads spinning on one atomic", bench_spinning_round_trip(sizes));
  // The 20 us delay here and the 300 us delay in the next row separate a waiter that has just
  // started waiting from one that has waited longer than the engine spins.
  row("rc_publish_json -> return of a waiting rc_wait_any_of_json (20 us)",
      bench_publish_to_wait_latency(sizes, std::chrono::microseconds(20)));
  row("rc_publish_json -> return of a parked rc_wait_any_of_json (300 us)",
      bench_publish_to_wait_latency(sizes, std::chrono::microseconds(300)));
  row("rc_publish_json, nobody waiting (per publish)", bench_publish_throughput(sizes));
}

void print_suspended(const SuspendedFigures& figures) {
  std::printf("\nsuspended nodes\n");
  std::printf("  resume of one of %d suspended nodes: %.2f us per publish\n", figures.nodes,
              figures.micros_per_resume);
  std::printf("  %d nodes suspended at once: RSS growth %.0f bytes per suspended node\n", figures.nodes,
              figures.bytes_per_suspended_node);
  std::printf("  process threads: %d before the run, %d while all %d nodes wait"
              " (one more: the host thread blocked in rc_run_graph_json)\n",
              figures.threads_before, figures.threads_while_waiting, figures.nodes);
}

void print_run_handles(const RunHandleFigures& f) {
  const std::string title = "run handles, chain of " + std::to_string(f.chain_nodes) + " nodes";
  std::printf("\n%-52s %9s %9s %7s %9s\n", title.c_str(), "us/node", "floor us", "x floor", "cpu us");
  // The first row is the reference for every x floor ratio, so rows must not be empty.
  const double floor = f.rows.front().micros_per_node;
  for (const RunHandleFigures::Row& row : f.rows) {
    std::printf("%-52s %9.2f %9.2f %7.2f %9.2f\n", row.name.c_str(), row.micros_per_node, floor,
                row.micros_per_node / floor, row.cpu_micros_per_node);
  }
  std::printf("cancel of a %d-node chain -> \"run cancelled\": %.2f ms median, %.2f ms worst\n",
              f.cancelled_chain_nodes, f.cancel_millis, f.cancel_millis_max);
}

void print_store(const StoreFigures& f) {
  std::printf("\n%-52s %9s %9s %7s %9s %9s\n", "durable runs on a SQLite store (per node)", "us", "floor us",
              "x floor", "switches", "cpu us");
  std::printf("%-52s %9.2f %9.2f %7.2f %9.2f %9.2f\n",
              ("chain of " + std::to_string(f.chain_nodes) + " nodes").c_str(), f.chain_micros_per_node,
              f.floor_micros_per_node, f.chain_micros_per_node / f.floor_micros_per_node, f.chain_switches_per_node,
              f.chain_cpu_micros_per_node);
  std::printf("  floor: one SQLite transaction per node (WAL, synchronous=NORMAL) writing the node's bytes\n");
  // The ratios are with history over without, for wall time and for CPU time.
  std::printf("chain with history / without (?history=off: %.2f us, %.2f cpu us): %.2f, cpu %.2f\n",
              f.chain_without_history_micros_per_node, f.chain_without_history_cpu_micros_per_node,
              f.chain_micros_per_node / f.chain_without_history_micros_per_node,
              f.chain_cpu_micros_per_node / f.chain_without_history_cpu_micros_per_node);
  // Prints the same line for the default store and for ?synchronous=full; the empty suffix marks
  // the default.
  for (const auto& [name, c] : {std::pair{"", f.normal}, std::pair{", ?synchronous=full", f.full}}) {
    std::printf("%d chains at once%s: %.0f nodes/s, %.2f x one chain's %.0f nodes/s\n", f.runs, name,
                c.nodes_per_second, c.nodes_per_second / c.one_run_nodes_per_second, c.one_run_nodes_per_second);
  }
  std::printf("publish in another process -> resumed node: %.2f ms median of %d\n", f.publish_to_resume_millis,
              f.latency_samples);
  std::printf("idle engine on a store: %.2f %% of one core\n", f.idle_percent);
}

void print_operators(const OperatorFigures& f) {
  std::printf("\noperating a store of %d ended runs\n", f.stored_runs);
  std::printf("  a page of 100, newest first: %.2f ms; halfway down: %.2f ms; of status failed (none): %.2f ms\n",
              f.first_page_ms, f.deep_page_ms, f.failed_page_ms);
  std::printf("  purging them all: %.2f s; the longest pause of a live durable chain: %.2f ms (%.2f ms without a"
              " purge)\n", f.purge_seconds, f.purge_gap_ms, f.quiet_gap_ms);
}

void print_takeover(const Sizes& sizes) {
  // The process id in the name gives each benchmark process its own folder.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("flowloom-takeover-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const TakeoverFigures f = measure_takeover("sqlite:///" + (folder / "runs.db").string(), sizes.repeats);
  std::printf("owner SIGKILLed -> another process's resume accepted: %.1f ms median, %.1f ms worst of %d"
              " (lease 15 s)\n", f.median_ms, f.worst_ms, f.samples);
  // The cancel measurement reuses the same runs.db as the takeover one, and the whole folder is
  // removed afterwards.
  const TakeoverFigures c = measure_remote_cancel("sqlite:///" + (folder / "runs.db").string(), sizes.repeats);
  std::printf("cancel by id -> the run another process drives has ended: %.1f ms median, %.1f ms worst of %d\n",
              c.median_ms, c.worst_ms, c.samples);
  std::filesystem::remove_all(folder);
}

void run_all(const Sizes& sizes) {
  std::printf("flowloom_tarn_core benchmarks, C host, %u hardware threads\n",
              std::thread::hardware_concurrency());
  // Builds the process-wide pools, so that no figure below pays for them.
  bench_graphs(smoke_sizes());
  print_graphs(bench_graphs(sizes));
  // Flushes between sections, so each table is written out before the next, slower benchmarks
  // start, also when stdout is a pipe.
  std::fflush(stdout);
  print_run_handles(bench_run_handles(sizes));
  std::fflush(stdout);
  print_store(bench_store(sizes));
  print_takeover(sizes);
  print_operators(bench_operators(sizes));
  std::fflush(stdout);
  print_hand_offs(sizes);
  print_suspended(bench_suspended(sizes));
  // Measured last, after every other benchmark has used its engines.
  std::printf("\nidle engine after the runs: %.2f %% of one core over 1 s\n", bench_idle_cpu_percent());
}

}  // namespace
}  // namespace flowloom::bench

int main(int argc, char** argv) {
  using namespace flowloom::bench;
  // With three arguments the program acts as a helper: hold with two texts, or --publish with a
  // text and a count. Neither mode reaches the usage check.
  if (argc == 4 && std::strcmp(argv[1], "hold") == 0) return hold_run(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "--publish") == 0) {
    try {
      // atoi gives 0 for a count that is not a number.
      return publish_pings(argv[2], std::atoi(argv[3]));
    } catch (const std::exception& error) {
      std::fprintf(stderr, "flowloom_bench --publish: %s\n", error.what());
      return 1;
    }
  }
  // Only --smoke is accepted. No argument runs the full sizes, --smoke runs the small ones, and
  // anything else prints usage and exits with 2.
  bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  // For example, flowloom_bench --smoke x has argc 3 and is rejected even though argv[1] is
  // --smoke.
  if (argc > 2 || (argc == 2 && !smoke)) {
    std::fprintf(stderr, "usage: %s [--smoke]\n", argv[0]);
    return 2;
  }
  try {
    // Any std::exception, such as a wrong answer caught by expect_ok or a final-state check, ends
    // the run with exit status 1.
    run_all(smoke ? smoke_sizes() : Sizes{});
  } catch (const std::exception& error) {
    std::fprintf(stderr, "flowloom_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
