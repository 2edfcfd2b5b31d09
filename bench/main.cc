// flowloom_bench: prints what the C host pays per node execution and per
// channel operation, next to the cost of a plain two-thread hand-off.
// Usage: flowloom_bench [--smoke]   (--smoke: tiny sizes, checks only)
// Figures are printed, never judged: the program fails only when a run or
// call gives a wrong answer.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "graph_benchmarks.h"
#include "host_benchmarks.h"

namespace flowloom::bench {
namespace {

// Prints one figure with its ratio to the floor.
class FigureTable {
 public:
  explicit FigureTable(double floor_micros) : floor_micros_(floor_micros) {
    std::printf("%-66s %10s %8s\n", "benchmark", "us per op", "x floor");
    row("mutex + condvar round trip between two threads (floor)", floor_micros);
  }
  void row(const std::string& name, double micros) const {
    std::printf("%-66s %10.2f %8.2f\n", name.c_str(), micros, micros / floor_micros_);
    std::fflush(stdout);
  }

 private:
  double floor_micros_;  // constant after construction
};

void print_suspended(const FigureTable& table, const SuspendedFigures& figures) {
  table.row("resume of one of " + std::to_string(figures.nodes) + " suspended nodes (per publish)",
            figures.micros_per_resume);
  std::printf("  %d nodes suspended at once: RSS growth %.0f bytes per suspended node\n", figures.nodes,
              figures.bytes_per_suspended_node);
  std::printf("  process threads: %d before the run, %d while all %d nodes wait"
              " (one more: the host thread blocked in rc_run_graph_json)\n",
              figures.threads_before, figures.threads_while_waiting, figures.nodes);
}

void run_all(const Sizes& sizes) {
  std::printf("flowloom_tarn_core benchmarks, C host, %u hardware threads\n",
              std::thread::hardware_concurrency());
  // Builds the process-wide pools, so that no figure below pays for them.
  bench_chain(smoke_sizes());
  FigureTable table(bench_floor_round_trip(sizes));
  table.row("chain of " + std::to_string(sizes.chain_nodes) + " nodes (per node)", bench_chain(sizes));
  table.row("fan-out to " + std::to_string(sizes.fan_out_nodes) + " parallel nodes (per node)",
            bench_fan_out(sizes));
  table.row("chain of " + std::to_string(sizes.wide_chain_nodes) + " nodes, state " +
                std::to_string(sizes.wide_state_fields) + " x " + std::to_string(sizes.wide_field_bytes) +
                " B (per node)",
            bench_wide_state_chain(sizes));
  table.row("rc_publish_json -> waiting rc_wait_any_of_json returns (median)", bench_publish_to_wait_latency(sizes));
  table.row("rc_publish_json, nobody waiting (per publish)", bench_publish_throughput(sizes));
  print_suspended(table, bench_suspended(sizes));
}

}  // namespace
}  // namespace flowloom::bench

int main(int argc, char** argv) {
  using namespace flowloom::bench;
  bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  if (argc > 2 || (argc == 2 && !smoke)) {
    std::fprintf(stderr, "usage: %s [--smoke]\n", argv[0]);
    return 2;
  }
  try {
    run_all(smoke ? smoke_sizes() : Sizes{});
  } catch (const std::exception& error) {
    std::fprintf(stderr, "flowloom_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
