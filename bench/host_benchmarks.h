// Benchmarks of host-thread hand-offs: the plain mutex + condition variable
// floor, and the engine's channels used directly from host threads.
#ifndef FLOWLOOM_BENCH_HOST_BENCHMARKS_H_
#define FLOWLOOM_BENCH_HOST_BENCHMARKS_H_

#include "bench_support.h"

namespace flowloom::bench {

// Microseconds per round trip between two threads through one mutex and one
// condition variable: the least a hand-off to another thread and back costs.
double bench_floor_round_trip(const Sizes& sizes);

// Median microseconds from rc_publish_json on this thread to the return of
// rc_wait_any_of_json on another thread that was already waiting.
double bench_publish_to_wait_latency(const Sizes& sizes);

// Microseconds per rc_publish_json on a channel that nobody waits on.
double bench_publish_throughput(const Sizes& sizes);

}  // namespace flowloom::bench

#endif  // FLOWLOOM_BENCH_HOST_BENCHMARKS_H_
