// Run handles of the C host: what a handle, its options and its events cost
// per node, and how soon a cancelled run reports its end.
#ifndef FLOWLOOM_BENCH_RUN_HANDLE_BENCHMARKS_H_
#define FLOWLOOM_BENCH_RUN_HANDLE_BENCHMARKS_H_

#include <string>
#include <vector>

#include "bench_support.h"

namespace flowloom::bench {

struct RunHandleFigures {
  struct Row {
    std::string name;
    double micros_per_node = 0;
    double cpu_micros_per_node = 0;
  };
  int chain_nodes = 0;
  // The first row, rc_run_graph_json, is the floor of the others.
  std::vector<Row> rows;
  int cancelled_chain_nodes = 0;
  double cancel_millis = 0;  // rc_run_cancel → the wait's "run cancelled", median
  double cancel_millis_max = 0;
};

RunHandleFigures bench_run_handles(const Sizes& sizes);

}  // namespace flowloom::bench

#endif  // FLOWLOOM_BENCH_RUN_HANDLE_BENCHMARKS_H_
