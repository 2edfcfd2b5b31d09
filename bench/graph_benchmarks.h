// Graph runs of the C host, each timed against a floor: the same callbacks
// and per-node conversions in a plain single-threaded loop (host_floor.h).
#ifndef FLOWLOOM_BENCH_GRAPH_BENCHMARKS_H_
#define FLOWLOOM_BENCH_GRAPH_BENCHMARKS_H_

#include <string>
#include <vector>

#include "bench_support.h"

namespace flowloom::bench {

// One row of the graph table.
struct GraphFigures {
  std::string name;
  double micros_per_node = 0;        // engine, median of the repeats
  double floor_micros_per_node = 0;  // the floor it is compared with, same process, same sizes
  std::string floor_name;            // what the floor is
  double switches_per_node = 0;      // context switches of the whole process per node (engine runs)
  double cpu_micros_per_node = 0;    // user + system CPU time of the whole process per node (engine runs)
};

// Chain, fan-out, wide-state chain and the locked fan-out, in that order.
std::vector<GraphFigures> bench_graphs(const Sizes& sizes);

struct SuspendedFigures {
  int nodes = 0;                         // nodes suspended at once
  double micros_per_resume = 0;          // from the first publish to the run's end
  double bytes_per_suspended_node = 0;   // RSS growth while all wait, per node
  int threads_before = 0;                // process threads before the run
  int threads_while_waiting = 0;         // process threads while all wait
};

SuspendedFigures bench_suspended(const Sizes& sizes);

}  // namespace flowloom::bench

#endif  // FLOWLOOM_BENCH_GRAPH_BENCHMARKS_H_
