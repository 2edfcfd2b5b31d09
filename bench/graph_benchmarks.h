// Benchmarks of whole graph runs through rc_run_graph_json. Each checks the
// run's answer and throws std::runtime_error when it is not the expected one;
// none makes any claim about how long things should take.
#ifndef FLOWLOOM_BENCH_GRAPH_BENCHMARKS_H_
#define FLOWLOOM_BENCH_GRAPH_BENCHMARKS_H_

#include <cstddef>

#include "bench_support.h"

namespace flowloom::bench {

// Microseconds per node execution, median over Sizes::repeats runs.
// A chain: every node sends to the next one.
double bench_chain(const Sizes& sizes);
// One node sends to fan_out_nodes nodes that run in parallel, each writing
// a field of its own.
double bench_fan_out(const Sizes& sizes);
// A chain over a state of wide_state_fields fields of about wide_field_bytes
// bytes each: every node gets a copy of the whole state.
double bench_wide_state_chain(const Sizes& sizes);

struct SuspendedFigures {
  int nodes = 0;                         // nodes suspended at once
  double micros_per_resume = 0;          // from the first publish to the run's end
  double bytes_per_suspended_node = 0;   // RSS growth while all wait, per node
  int threads_before = 0;                // process threads before the run
  int threads_while_waiting = 0;         // process threads while all wait
};
// suspended_nodes nodes suspend on one channel, then as many publishes
// release them one value each.
SuspendedFigures bench_suspended(const Sizes& sizes);

}  // namespace flowloom::bench

#endif  // FLOWLOOM_BENCH_GRAPH_BENCHMARKS_H_
