// What operating a store costs its live runs and its operators: pages of
// runs from a store holding many, and the longest pause a purge of the
// ended ones causes a durable chain running beside it.
#ifndef FLOWLOOM_BENCH_OPERATOR_BENCHMARKS_H_
#define FLOWLOOM_BENCH_OPERATOR_BENCHMARKS_H_

#include "bench_support.h"

namespace flowloom::bench {

struct OperatorFigures {
  int stored_runs = 0;           // ended runs in the store, each of one node
  double first_page_ms = 0;      // median of a page of 100, newest first
  double deep_page_ms = 0;       // the page after the run halfway down
  double failed_page_ms = 0;     // status "failed": none there
  double purge_seconds = 0;      // removing them all, beside a live chain
  double quiet_gap_ms = 0;       // the live chain's longest pause between nodes, no purge
  double purge_gap_ms = 0;       // the same while the purge runs
};

OperatorFigures bench_operators(const Sizes& sizes);

}  // namespace flowloom::bench

#endif  // FLOWLOOM_BENCH_OPERATOR_BENCHMARKS_H_
