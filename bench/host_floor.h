// The C host's floor: a graph run as a plain single-threaded loop with no
// scheduler. Per node it does what the core must do at the least: the
// argument text, the state text with every field escaped (once per node that
// sends work, shared by its sends), the callback, the envelope parse and the
// merge. Its figures show what the engine adds.
#ifndef FLOWLOOM_BENCH_HOST_FLOOR_H_
#define FLOWLOOM_BENCH_HOST_FLOOR_H_

#include <map>
#include <string>

#include "bench_support.h"

namespace flowloom::bench {

struct FloorRun {
  std::map<std::string, std::string> state;  // field → field text
  long long executions = 0;
  unsigned long long changes = 0;  // fields added, changed or removed
};

// Runs from node "entry" with `input` until no work is left; throws
// std::runtime_error on an error envelope.
FloorRun run_floor(const std::string& initial_state, const std::string& input, NodeBody& body);

}  // namespace flowloom::bench

#endif  // FLOWLOOM_BENCH_HOST_FLOOR_H_
