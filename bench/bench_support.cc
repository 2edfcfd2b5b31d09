/*
 * Gathers the driver's shared plumbing: problem sizes, microsecond timing and medians, ownership
 * of the core's response texts, a C callback that forwards each node to a std::function, process
 * figures from getrusage and /proc, and a temporary folder for a SQLite store. Response texts pass
 * through take(), which copies and releases them, and often then through expect_ok(), which turns
 * a non-ok envelope into an exception. run_graph hands call_node_body to the core, with the
 * NodeBody as user_data.
 */
#include "bench_support.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace flowloom::bench {

// Only these fields shrink; wide_field_bytes keeps its default of 100.
Sizes smoke_sizes() {
  Sizes sizes;
  sizes.chain_nodes = 20;
  sizes.fan_out_nodes = 10;
  sizes.wide_chain_nodes = 5;
  sizes.wide_state_fields = 50;
  sizes.floor_round_trips = 100;
  sizes.latency_samples = 10;
  sizes.publishes = 100;
  sizes.suspended_nodes = 50;
  sizes.locked_sends = 40;
  sizes.durable_runs = 4;
  sizes.operated_runs = 300;
  sizes.repeats = 1;
  return sizes;
}

double micros_between(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::micro>(end - start).count();
}

double micros_since(Clock::time_point start) { return micros_between(start, Clock::now()); }

// Takes the vector by value, so the caller's order is kept. For an even count it returns the upper
// of the two middle values: {4, 1, 3, 2} sorts to {1, 2, 3, 4} and gives 3. An empty vector gives
// 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Copies before freeing because the text must outlive the core's buffer. A null response becomes
// the text (null), which expect_ok then reports as a failure.
std::string take(char* response) {
  std::string text = response == nullptr ? "(null)" : response;
  rc_string_free(response);
  return text;
}

void expect_ok(const std::string& response, std::string_view what) {
  // rfind from position 0 is a prefix test: {"ok":true,"state":{}} passes, and {"ok":false,...}
  // throws with the whole response in the message.
  if (response.rfind(R"({"ok":true)", 0) != 0) {
    throw std::runtime_error(std::string(what) + " failed: " + response);
  }
}

namespace {

// Copies `text` into memory from malloc(), as the core's free() expects.
char* malloc_copy(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;  // null makes the core fail the node with a clear message
}

// An error envelope carrying `message`: quotes and backslashes escaped,
// control characters replaced by blanks.
std::string error_envelope(std::string_view message) {
  std::string text = R"({"ok":false,"error":")";
  for (char c : message) {
    if (c == '"' || c == '\\') text += '\\';
    // The unsigned cast keeps bytes from 0x80 up, such as UTF-8. A signed char would compare below
    // 0x20 and be blanked.
    text += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
  }
  return text + "\"}";
}

}  // namespace

char* call_node_body(void* user_data, const char* node, const char* arg, const char* /*state*/) {
  try {
    return malloc_copy((*static_cast<NodeBody*>(user_data))(node, arg));
  } catch (const std::exception& error) {
    return malloc_copy(error_envelope(std::string("node body threw: ") + error.what()));
  } catch (...) {
    return malloc_copy(error_envelope("node body threw"));
  }
}

std::string run_graph(rc_engine* engine, const char* entry, const char* finish, const std::string& state,
                      const std::string& input, const char* locks, NodeBody& body) {
  return take(rc_run_graph_json(engine, entry, finish, state.c_str(), input.c_str(), nullptr, locks, &body,
                                call_node_body));
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t total_pages = 0;
  std::size_t resident_pages = 0;
  statm >> total_pages >> resident_pages;
  return resident_pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

ProcessTimes process_times() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {usage.ru_nvcsw + usage.ru_nivcsw, seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + std::strlen("Threads:"));
  }
  return -1;
}

StoreFolder::StoreFolder() {
  char pattern[] = "/tmp/flowloom-bench-store-XXXXXX";
  // mkdtemp rewrites the X's in place, so the pattern must be a writable array and not a string
  // literal.
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make a folder for the store");
  folder_ = pattern;
}

StoreFolder::~StoreFolder() { std::filesystem::remove_all(folder_); }

rc_engine* open_store(const std::string& url) {
  rc_engine* engine = nullptr;
  expect_ok(take(rc_engine_open_store_json(url.c_str(), &engine)), "open store");
  return engine;
}

}  // namespace flowloom::bench
