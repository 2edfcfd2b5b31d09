// Run handles of the C host: what a handle and its options cost per node,
// and how soon a cancelled run reports its end.
#ifndef FLOWLOOM_BENCH_RUN_HANDLE_BENCHMARKS_H_
#define FLOWLOOM_BENCH_RUN_HANDLE_BENCHMARKS_H_

#include "bench_support.h"

namespace flowloom::bench {

struct RunHandleFigures {
  int chain_nodes = 0;
  double blocking_micros_per_node = 0;  // rc_run_graph_json, the floor
  double handle_micros_per_node = 0;    // rc_run_start_json + rc_run_wait_json, no options
  double options_micros_per_node = 0;   // the same with every option set, none of them binding
  double handle_cpu_micros_per_node = 0;
  double options_cpu_micros_per_node = 0;
  double blocking_cpu_micros_per_node = 0;
  int cancelled_chain_nodes = 0;
  double cancel_millis = 0;  // rc_run_cancel → the wait's "run cancelled", median
  double cancel_millis_max = 0;
};

RunHandleFigures bench_run_handles(const Sizes& sizes);

}  // namespace flowloom::bench

#endif  // FLOWLOOM_BENCH_RUN_HANDLE_BENCHMARKS_H_
