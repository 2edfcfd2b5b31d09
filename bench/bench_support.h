// Helpers shared by the benchmark driver: clocks, response texts, a C node
// callback backed by a C++ function, and process figures from /proc.
#ifndef FLOWLOOM_BENCH_BENCH_SUPPORT_H_
#define FLOWLOOM_BENCH_BENCH_SUPPORT_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "flowloom_tarn_core.h"

namespace flowloom::bench {

using Clock = std::chrono::steady_clock;

// Problem sizes; --smoke shrinks them so a run takes well under a second.
struct Sizes {
  int chain_nodes = 2000;
  int fan_out_nodes = 1000;
  int wide_chain_nodes = 200;
  int wide_state_fields = 1000;
  int wide_field_bytes = 100;
  int floor_round_trips = 20000;
  int latency_samples = 1000;
  int publishes = 200000;
  int suspended_nodes = 10000;
  int locked_sends = 4000;
  int durable_runs = 100;
  int operated_runs = 100000;  // ended runs in the store that operators page through and purge
  int repeats = 5;  // graph runs are repeated and the median is reported
};
Sizes smoke_sizes();

double micros_between(Clock::time_point start, Clock::time_point end);
double micros_since(Clock::time_point start);
double median(std::vector<double> values);

// Takes ownership of a response text, releases it and returns a copy.
std::string take(char* response);
// Throws std::runtime_error naming `what` unless the response is {"ok":true...}.
void expect_ok(const std::string& response, std::string_view what);

// Node body: (node name, argument JSON text) → callback envelope text. It may
// run on several node threads at once and must be safe for that.
using NodeBody = std::function<std::string(std::string_view node, std::string_view arg)>;

// rc_node_callback whose user_data is a NodeBody*. Returns the envelope in
// memory from malloc() (the core frees it); an exception becomes an error
// envelope, so none ever reaches the core.
char* call_node_body(void* user_data, const char* node, const char* arg, const char* state);

// Runs a graph on `engine` with `body` and returns the response text.
std::string run_graph(rc_engine* engine, const char* entry, const char* finish, const std::string& state,
                      const std::string& input, const char* locks, NodeBody& body);

// Resident set size of this process in bytes (from /proc/self/statm).
std::size_t resident_bytes();
// Context switches and CPU time of the whole process so far (getrusage).
struct ProcessTimes {
  long long context_switches = 0;  // voluntary and involuntary
  double cpu_seconds = 0;          // user and system
};
ProcessTimes process_times();

// Number of threads of this process (from /proc/self/status), -1 if unknown.
int thread_count();

// A folder of its own for a store's file, removed with it.
class StoreFolder {
 public:
  StoreFolder();
  ~StoreFolder();
  StoreFolder(const StoreFolder&) = delete;
  StoreFolder& operator=(const StoreFolder&) = delete;
  std::string path() const { return folder_ + "/runs.db"; }
  std::string url() const { return "sqlite:///" + path(); }

 private:
  std::string folder_;
};

// An engine on the store at `url`; throws when it cannot be opened.
rc_engine* open_store(const std::string& url);

}  // namespace flowloom::bench

#endif  // FLOWLOOM_BENCH_BENCH_SUPPORT_H_
