#include "graph_benchmarks.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace flowloom::bench {
namespace {

// Engine handle owned for the scope of one benchmark.
class ScopedEngine {
 public:
  ScopedEngine() : engine_(rc_engine_new()) {}
  ~ScopedEngine() { rc_engine_free(engine_); }
  ScopedEngine(const ScopedEngine&) = delete;
  ScopedEngine& operator=(const ScopedEngine&) = delete;
  rc_engine* get() const { return engine_; }

 private:
  rc_engine* engine_;
};

std::string completed(const std::string& update, const std::string& sends) {
  return R"({"ok":true,"payload":{"update":{)" + update + R"(},"sends":[)" + sends + "]}}";
}

std::string send_to(const char* node, long long arg) {
  return R"({"node":")" + std::string(node) + R"(","arg":)" + std::to_string(arg) + "}";
}

// A field update member: `field` set to the JSON text `text`.
std::string field_update(const std::string& field, const std::string& text) {
  return "\"" + field + "\":\"" + text + "\"";
}

long long parse_count(std::string_view arg) { return std::stoll(std::string(arg)); }

// Runs the graph `repeats` times on one engine; checks that every run
// succeeded and changed `expected_changes` fields; returns the median of
// microseconds per execution.
double median_micros_per_node(const Sizes& sizes, const std::string& state, const std::string& input,
                              NodeBody& body, long long executions, unsigned long long expected_changes) {
  ScopedEngine engine;
  std::vector<double> per_node;
  for (int repeat = 0; repeat < sizes.repeats; ++repeat) {
    Clock::time_point start = Clock::now();
    std::string answer = run_graph(engine.get(), "entry", "none", state, input, nullptr, body);
    per_node.push_back(micros_since(start) / static_cast<double>(executions));
    expect_ok(answer, "graph run");
    unsigned long long changes = rc_get_updated_state_field_count(engine.get());
    if (changes != expected_changes) {
      throw std::runtime_error("run changed " + std::to_string(changes) + " fields, expected " +
                               std::to_string(expected_changes));
    }
  }
  return median(per_node);
}

// entry(k) writes "last" and sends entry(k + 1) until `length` executions.
NodeBody chain_body(long long length, const std::string& field_prefix, int field_count, int field_bytes) {
  return [=](std::string_view, std::string_view arg) {
    long long k = parse_count(arg);
    std::string field = field_prefix + std::to_string(k % field_count);
    std::string text = "\\\"" + std::to_string(k) + std::string(static_cast<std::size_t>(field_bytes), 'y') + "\\\"";
    return completed(field_update(field, text), k + 1 < length ? send_to("entry", k + 1) : "");
  };
}

// A state of `fields` string fields f0..f<n-1> holding about `bytes` bytes.
std::string wide_state(int fields, int bytes) {
  std::string state = "{";
  for (int i = 0; i < fields; ++i) {
    if (i > 0) state += ",";
    state += "\"f" + std::to_string(i) + "\":\"" + std::string(static_cast<std::size_t>(bytes - 2), 'x') + "\"";
  }
  return state + "}";
}

}  // namespace

double bench_chain(const Sizes& sizes) {
  NodeBody body = chain_body(sizes.chain_nodes, "last", 1, 0);
  // The chain writes the same field each time, with a new text each time.
  return median_micros_per_node(sizes, "{}", "0", body, sizes.chain_nodes,
                                static_cast<unsigned long long>(sizes.chain_nodes));
}

double bench_wide_state_chain(const Sizes& sizes) {
  NodeBody body = chain_body(sizes.wide_chain_nodes, "f", sizes.wide_state_fields, sizes.wide_field_bytes - 8);
  return median_micros_per_node(sizes, wide_state(sizes.wide_state_fields, sizes.wide_field_bytes), "0", body,
                                sizes.wide_chain_nodes, static_cast<unsigned long long>(sizes.wide_chain_nodes));
}

double bench_fan_out(const Sizes& sizes) {
  const int width = sizes.fan_out_nodes;
  NodeBody body = [width](std::string_view node, std::string_view arg) {
    if (node == "entry") {
      std::string sends;
      for (int i = 0; i < width; ++i) sends += (i > 0 ? "," : "") + send_to("worker", i);
      return completed("", sends);
    }
    return completed(field_update("w" + std::string(arg), "1"), "");
  };
  return median_micros_per_node(sizes, "{}", "null", body, width + 1, static_cast<unsigned long long>(width));
}

}  // namespace flowloom::bench
