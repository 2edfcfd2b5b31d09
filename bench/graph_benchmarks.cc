/*
 * Builds four graph scenarios as node bodies that return envelope texts. Each scenario runs first
 * through the single-threaded floor loop and then repeatedly on a fresh engine, and the per-node
 * medians are reported side by side. The floor's FloorRun is both a timing and the expected
 * result: every engine run must end with the same final state and the same changed-field count, or
 * a std::runtime_error stops the benchmark. The locked fan-out is compared with the engine running
 * the same graph without locks.
 */
#include "graph_benchmarks.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "host_floor.h"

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
  // An empty update gives {} and empty sends give [], so completed("", "") is
  // {"ok":true,"payload":{"update":{},"sends":[]}}.
  return R"({"ok":true,"payload":{"update":{)" + update + R"(},"sends":[)" + sends + "]}}";
}

std::string send_to(const char* node, long long arg) {
  // send_to("entry", 4) gives {"node":"entry","arg":4}; the argument is a bare JSON number.
  return R"({"node":")" + std::string(node) + R"(","arg":)" + std::to_string(arg) + "}";
}

// A field update member: `field` set to the JSON text `text`.
std::string field_update(const std::string& field, const std::string& text) {
  // text is placed between the quotes as it stands, so callers must pass it already escaped for
  // the envelope.
  return "\"" + field + "\":\"" + text + "\"";
}

long long parse_count(std::string_view arg) { return std::stoll(std::string(arg)); }

// The state of a run's response {"ok":true,"state":{...}}.
std::map<std::string, std::string> final_state(const std::string& answer) {
  return nlohmann::json::parse(answer).at("state").get<std::map<std::string, std::string>>();
}

// entry(k) writes "last" and sends entry(k + 1) until `length` executions.
NodeBody chain_body(long long length, const std::string& field_prefix, int field_count, int field_bytes) {
  return [=](std::string_view, std::string_view arg) {
    // Each execution sends the next count until k + 1 reaches length. Length 3 runs k = 0, 1 and
    // 2, and the last sends nothing, so there are exactly length executions.
    long long k = parse_count(arg);
    // k % field_count cycles through the fields, so chain, with prefix "last" and one field,
    // always writes "last0".
    std::string field = field_prefix + std::to_string(k % field_count);
    // The value is a quoted JSON string of the count followed by field_bytes y's, escaped for the
    // envelope. For k = 7 with 0 bytes the envelope holds \"7\" and the state holds the text "7"
    // with its quotes.
    std::string text = "\\\"" + std::to_string(k) + std::string(static_cast<std::size_t>(field_bytes), 'y') + "\\\"";
    return completed(field_update(field, text), k + 1 < length ? send_to("entry", k + 1) : "");
  };
}

// A state of `fields` string fields f0..f<n-1> holding about `bytes` bytes.
std::string wide_state(int fields, int bytes) {
  std::string state = "{";
  for (int i = 0; i < fields; ++i) {
    if (i > 0) state += ",";
    // Each value is bytes - 2 x's inside quotes, so each field's JSON text is exactly bytes long.
    state += "\"f" + std::to_string(i) + "\":\"" + std::string(static_cast<std::size_t>(bytes - 2), 'x') + "\"";
  }
  return state + "}";
}

// One graph: the run starts at "entry" and names a finish node that never
// runs, so it ends when no work is left.
struct Scenario {
  std::string name;
  std::string state;
  std::string input;
  const char* locks = nullptr;  // node lock table, or none
  NodeBody body;
  // Counts the node executions in one run; every per-node figure is divided by it, and the floor
  // must run exactly this many.
  long long executions = 0;
};

Scenario chain(const Sizes& sizes) {
  // The chain writes the same field each time, with a new text each time.
  return {"chain of " + std::to_string(sizes.chain_nodes) + " nodes", "{}", "0", nullptr,
          chain_body(sizes.chain_nodes, "last", 1, 0), sizes.chain_nodes};
}

Scenario fan_out(const Sizes& sizes) {
  const int width = sizes.fan_out_nodes;
  NodeBody body = [width](std::string_view node, std::string_view arg) {
    if (node == "entry") {
      std::string sends;
      for (int i = 0; i < width; ++i) sends += (i > 0 ? "," : "") + send_to("worker", i);
      return completed("", sends);
    }
    return completed(field_update("w" + std::string(arg), "1"), "");
  };
  // Counts the entry node plus one worker per send, so width 10 gives 11 executions. Each worker
  // writes field w<i> with the text 1.
  return {"fan-out to " + std::to_string(width) + " parallel nodes", "{}", "null", nullptr, std::move(body),
          width + 1};
}

Scenario wide_state_chain(const Sizes& sizes) {
  // Writes field_bytes - 8 y's. With 100-byte fields and counts below 1000, the written text is 2
  // quotes, 1 to 3 digits and 92 y's, which is 95 to 97 bytes.
  return {"chain of " + std::to_string(sizes.wide_chain_nodes) + " nodes, state " +
              std::to_string(sizes.wide_state_fields) + " x " + std::to_string(sizes.wide_field_bytes) + " B",
          wide_state(sizes.wide_state_fields, sizes.wide_field_bytes), "0", nullptr,
          chain_body(sizes.wide_chain_nodes, "f", sizes.wide_state_fields, sizes.wide_field_bytes - 8),
          sizes.wide_chain_nodes};
}

// "entry" sends `locked_sends` nodes spread over ten node names, each of
// which locks a field of its own: at most ten run at once, and every event
// frees one field.
constexpr int kLockedFields = 10;
// Node lN locks field fN only. No node writes these fields, so the final state stays {}.
constexpr char kLockTable[] = R"({"l0":["f0"],"l1":["f1"],"l2":["f2"],"l3":["f3"],"l4":["f4"],)"
                              R"("l5":["f5"],"l6":["f6"],"l7":["f7"],"l8":["f8"],"l9":["f9"]})";

Scenario locked_fan_out(const Sizes& sizes, bool with_locks) {
  const int width = sizes.locked_sends;
  NodeBody body = [width](std::string_view node, std::string_view) {
    if (node != "entry") return completed("", "");
    std::string sends;
    for (int i = 0; i < width; ++i) {
      // i % 10 spreads the sends evenly, so 4000 sends put 400 on each lN node.
      const std::string target = "l" + std::to_string(i % kLockedFields);
      sends += (i > 0 ? "," : "") + send_to(target.c_str(), i);
    }
    return completed("", sends);
  };
  return {std::to_string(width) + " sends conflicting on " + std::to_string(kLockedFields) + " locked fields",
          "{}", "null", with_locks ? kLockTable : nullptr, std::move(body), width + 1};
}

struct EngineFigures {
  double micros_per_node = 0;
  double switches_per_node = 0;
  double cpu_micros_per_node = 0;
};

// Runs the scenario `repeats` times on one engine; checks that every run
// ends with the floor's state and change count; returns the medians.
EngineFigures run_on_engine(const Sizes& sizes, Scenario& scenario, const FloorRun& expected) {
  ScopedEngine engine;
  std::vector<double> micros;
  std::vector<double> switches;
  std::vector<double> cpu_micros;
  const auto executions = static_cast<double>(scenario.executions);
  for (int repeat = 0; repeat < sizes.repeats; ++repeat) {
    const ProcessTimes before = process_times();
    const Clock::time_point start = Clock::now();
    std::string answer = run_graph(engine.get(), "entry", "none", scenario.state, scenario.input,
                                   scenario.locks, scenario.body);
    // Wall time is read before process_times and the answer checks, so neither the parse nor the
    // checks are counted.
    micros.push_back(micros_since(start) / executions);
    const ProcessTimes after = process_times();
    switches.push_back(static_cast<double>(after.context_switches - before.context_switches) / executions);
    cpu_micros.push_back((after.cpu_seconds - before.cpu_seconds) * 1e6 / executions);
    expect_ok(answer, scenario.name);
    // The comparison is by field name and JSON text, because both the response state and the
    // floor's state hold each value as text.
    if (final_state(answer) != expected.state) throw std::runtime_error(scenario.name + ": final state differs from the floor's");
    if (rc_get_updated_state_field_count(engine.get()) != expected.changes) {
      throw std::runtime_error(scenario.name + ": changed " +
                               std::to_string(rc_get_updated_state_field_count(engine.get())) +
                               " fields, the floor " + std::to_string(expected.changes));
    }
  }
  return {median(micros), median(switches), median(cpu_micros)};
}

double floor_micros_per_node(const Sizes& sizes, Scenario& scenario, FloorRun& result) {
  std::vector<double> micros;
  for (int repeat = 0; repeat < sizes.repeats; ++repeat) {
    const Clock::time_point start = Clock::now();
    // Each repeat overwrites result, so the caller receives the last run's state, change count and
    // executions.
    result = run_floor(scenario.state, scenario.input, scenario.body);
    micros.push_back(micros_since(start) / static_cast<double>(scenario.executions));
  }
  // A scenario whose executions does not match the floor's count fails here instead of being
  // divided by the wrong number.
  if (result.executions != scenario.executions) throw std::runtime_error(scenario.name + ": floor ran " + std::to_string(result.executions) + " nodes");
  return median(micros);
}

GraphFigures against_floor(const Sizes& sizes, Scenario scenario) {
  FloorRun floor_result;
  GraphFigures figures;
  figures.name = scenario.name;
  figures.floor_name = "plain loop";
  // The floor must run first, because run_on_engine checks every engine run against its result.
  figures.floor_micros_per_node = floor_micros_per_node(sizes, scenario, floor_result);
  EngineFigures engine = run_on_engine(sizes, scenario, floor_result);
  figures.micros_per_node = engine.micros_per_node;
  figures.switches_per_node = engine.switches_per_node;
  figures.cpu_micros_per_node = engine.cpu_micros_per_node;
  return figures;
}

// The locked run against the same run without locks.
GraphFigures against_lock_free_run(const Sizes& sizes) {
  // This floor run only yields the expected result, {} with no changes, which both the unlocked
  // and the locked runs must match. Its time is discarded.
  Scenario free_run = locked_fan_out(sizes, false);
  FloorRun floor_result;
  floor_micros_per_node(sizes, free_run, floor_result);
  Scenario locked = locked_fan_out(sizes, true);
  GraphFigures figures;
  figures.name = locked.name;
  figures.floor_name = "same run, no locks";
  // The baseline is the engine's own run without the lock table, so the ratio shows what locking
  // adds.
  figures.floor_micros_per_node = run_on_engine(sizes, free_run, floor_result).micros_per_node;
  EngineFigures engine = run_on_engine(sizes, locked, floor_result);
  figures.micros_per_node = engine.micros_per_node;
  figures.switches_per_node = engine.switches_per_node;
  figures.cpu_micros_per_node = engine.cpu_micros_per_node;
  return figures;
}

}  // namespace

std::vector<GraphFigures> bench_graphs(const Sizes& sizes) {
  return {against_floor(sizes, chain(sizes)), against_floor(sizes, fan_out(sizes)),
          against_floor(sizes, wide_state_chain(sizes)), against_lock_free_run(sizes)};
}

}  // namespace flowloom::bench
