// Benchmarks of host-thread hand-offs: the plain mutex + condition variable
// floor, and the engine's channels used directly from host threads.
#ifndef FLOWLOOM_BENCH_HOST_BENCHMARKS_H_
#define FLOWLOOM_BENCH_HOST_BENCHMARKS_H_

#include <chrono>

#include "bench_support.h"

namespace flowloom::bench {

// Microseconds per round trip between two threads through one mutex and one
// condition variable: what a hand-off to a sleeping thread and back costs.
double bench_floor_round_trip(const Sizes& sizes);
// Median microseconds of a round trip between two threads spinning on one atomic.
double bench_spinning_round_trip(const Sizes& sizes);
// CPU time of the whole process over one second of idleness, in percent of one core.
double bench_idle_cpu_percent();

// Median microseconds from rc_publish_json on this thread to the return of
// rc_wait_any_of_json on another thread that has been waiting for
// `waiting_for` (longer than the engine spins: the waiter is parked).
double bench_publish_to_wait_latency(const Sizes& sizes, std::chrono::microseconds waiting_for);

// Microseconds per rc_publish_json on a channel that nobody waits on.
double bench_publish_throughput(const Sizes& sizes);

}  // namespace flowloom::bench

#endif  // FLOWLOOM_BENCH_HOST_BENCHMARKS_H_
