// Durable runs of the C host on a SQLite store: a chain against a plain
// loop of SQLite transactions, many runs sharing commits, a publish in one
// process waking a node in another, and an idle engine on a store.
#ifndef FLOWLOOM_BENCH_STORE_BENCHMARKS_H_
#define FLOWLOOM_BENCH_STORE_BENCHMARKS_H_

#include <string>

#include "bench_support.h"

namespace flowloom::bench {

struct StoreFigures {
  int chain_nodes = 0;
  double floor_micros_per_node = 0;  // one SQLite transaction per node
  double chain_micros_per_node = 0;
  double chain_switches_per_node = 0;
  double chain_cpu_micros_per_node = 0;
  double chain_without_history_micros_per_node = 0;  // ?history=off
  double chain_without_history_cpu_micros_per_node = 0;
  int runs = 0;  // chains run at once
  int nodes_per_run = 0;
  struct Concurrency {
    double one_run_nodes_per_second = 0;
    double nodes_per_second = 0;  // of `runs` chains at once
  };
  Concurrency normal;  // commits that do not wait for the disk (the default)
  Concurrency full;    // ?synchronous=full: each commit waits for the disk
  int latency_samples = 0;
  double publish_to_resume_millis = 0;  // median
  double idle_percent = 0;              // of one core, an engine on a store with nothing to do
};

StoreFigures bench_store(const Sizes& sizes);

// The other process of the publish → resume figure: publishes `count`
// pings into the store at `url`.
int publish_pings(const std::string& url, int count);

}  // namespace flowloom::bench

#endif  // FLOWLOOM_BENCH_STORE_BENCHMARKS_H_
