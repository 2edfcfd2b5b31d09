#include "run_handle_benchmarks.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace flowloom::bench {
namespace {

// "entry"(k) writes "last" and sends "entry"(k + 1) until `length` nodes
// have run (forever when `length` is 0); counts its calls in `calls`.
NodeBody counting_chain(long long length, std::atomic<long long>* calls) {
  return [length, calls](std::string_view, std::string_view arg) {
    const long long k = std::stoll(std::string(arg));
    if (calls != nullptr) calls->fetch_add(1, std::memory_order_relaxed);
    std::string envelope = R"({"ok":true,"payload":{"update":{"last":")" + std::to_string(k) + R"("},"sends":[)";
    if (length == 0 || k + 1 < length) envelope += R"({"node":"entry","arg":)" + std::to_string(k + 1) + "}";
    return envelope + "]}}";
  };
}

std::string chain_request(const char* options) {
  return std::string(R"({"entry":"entry","finish":"none","input":0)") + options + "}";
}

// Runs the request to its end through a handle; returns the wait's response.
std::string run_through_handle(rc_engine* engine, const std::string& request, NodeBody& body) {
  rc_run* run = rc_run_start_json(engine, request.c_str(), &body, call_node_body);
  std::string answer = take(rc_run_wait_json(run, -1));
  rc_run_free(run);
  return answer;
}

// Runs the request to its end through a handle while reading every event,
// on a reader thread from the start or on this thread after the end;
// returns the wait's response.
std::string run_reading_events(rc_engine* engine, const std::string& request, NodeBody& body,
                               bool while_running) {
  rc_run* run = rc_run_start_json(engine, request.c_str(), &body, call_node_body);
  auto read_all = [run] {
    for (;;) {
      const std::string answer = take(rc_run_next_event_json(run, -1));
      if (answer == R"({"ok":true,"end":true})") return;
      if (answer.rfind(R"({"ok":true,"event":{)", 0) != 0) throw std::runtime_error("event: " + answer);
    }
  };
  std::thread reader;
  if (while_running) reader = std::thread(read_all);
  std::string answer = take(rc_run_wait_json(run, -1));
  if (while_running) {
    reader.join();
  } else {
    read_all();
  }
  rc_run_free(run);
  return answer;
}

// A host that completes node calls on a thread of its own: the
// completion-style callback only queues each call. Like the engine's own
// threads (and a host polling its I/O), the host's thread spins briefly for
// the next call before it parks.
class CompletingHost {
 public:
  explicit CompletingHost(NodeBody& body) : body_(body), thread_([this] { serve(); }) {}
  ~CompletingHost() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }

  static void callback(void* user_data, rc_node_call* call, const char* node, const char* arg, const char*) {
    auto& host = *static_cast<CompletingHost*>(user_data);
    {
      std::lock_guard<std::mutex> lock(host.mu_);
      host.calls_.push_back(Call{call, node, arg});
      host.queued_.store(true, std::memory_order_release);
    }
    host.ready_.notify_one();
  }

 private:
  struct Call {
    rc_node_call* call;
    std::string node;
    std::string arg;
  };

  void serve() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (calls_.empty() && !stopping_) {
        lock.unlock();
        const Clock::time_point until = Clock::now() + std::chrono::microseconds(100);
        while (!queued_.load(std::memory_order_acquire) && Clock::now() < until) std::this_thread::yield();
        lock.lock();
      }
      ready_.wait(lock, [this] { return stopping_ || !calls_.empty(); });
      if (calls_.empty()) return;
      Call call = std::move(calls_.front());
      calls_.pop_front();
      queued_.store(!calls_.empty(), std::memory_order_relaxed);
      lock.unlock();
      const std::string answer = take(rc_node_call_complete_json(call.call, body_(call.node, call.arg).c_str()));
      if (answer != R"({"ok":true,"used":true})") throw std::runtime_error("completion: " + answer);
      lock.lock();
    }
  }

  NodeBody& body_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Call> calls_;
  std::atomic<bool> queued_{false};  // mirrors !calls_.empty(), for spinning without the lock
  bool stopping_ = false;
  std::thread thread_;
};

// Runs the request to its end with a completion-style callback whose calls
// a host thread completes; returns the wait's response.
std::string run_completed_by_host(rc_engine* engine, const std::string& request, NodeBody& body) {
  CompletingHost host(body);
  rc_run* run = rc_run_start_async_json(engine, request.c_str(), &host, CompletingHost::callback);
  std::string answer = take(rc_run_wait_json(run, -1));
  rc_run_free(run);
  return answer;
}

struct Timed {
  double micros_per_node;
  double cpu_micros_per_node;
};

template <class Run>
Timed timed(long long nodes, Run run) {
  const ProcessTimes before = process_times();
  const Clock::time_point start = Clock::now();
  run();
  const ProcessTimes after = process_times();
  return {micros_since(start) / static_cast<double>(nodes),
          (after.cpu_seconds - before.cpu_seconds) * 1e6 / static_cast<double>(nodes)};
}

}  // namespace

RunHandleFigures bench_run_handles(const Sizes& sizes) {
  RunHandleFigures figures;
  const long long nodes = sizes.chain_nodes;
  figures.chain_nodes = sizes.chain_nodes;
  rc_engine* engine = rc_engine_new();
  NodeBody chain = counting_chain(nodes, nullptr);
  const std::string plain = chain_request("");
  // Every option set, none binding: a deadline of an hour, more steps and
  // concurrency than the chain uses, a retry policy it never needs, and a
  // reducer for a field it never writes.
  const std::string with_options = chain_request(
      R"(,"deadline":3600,"max_steps":100000000,"max_concurrency":64,)"
      R"("retry":{"*":{"attempts":3}},"reducers":{"unused":"append"})");
  const std::string with_events = chain_request(R"(,"events":["nodes","updates","values","custom"])");
  // The variants, each a function that runs the chain once.
  const std::vector<std::pair<const char*, std::function<void()>>> variants = {
      {"rc_run_graph_json (the floor)",
       [&] { expect_ok(run_graph(engine, "entry", "none", "{}", "0", nullptr, chain), "blocking chain"); }},
      {"rc_run_start_json + rc_run_wait_json",
       [&] { expect_ok(run_through_handle(engine, plain, chain), "chain through a handle"); }},
      {"the same, completion-style, completed by a host thread",
       [&] { expect_ok(run_completed_by_host(engine, plain, chain), "chain completed by the host"); }},
      {"the same, every option set but none binding",
       [&] { expect_ok(run_through_handle(engine, with_options, chain), "chain with options"); }},
      {"the same, every event kind, read while it runs",
       [&] { expect_ok(run_reading_events(engine, with_events, chain, true), "chain with events"); }},
      {"the same, every event kind, read after its end",
       [&] { expect_ok(run_reading_events(engine, with_events, chain, false), "chain with events"); }},
  };
  std::vector<std::vector<double>> micros(variants.size()), cpu(variants.size());
  // Interleaved, so that a change of machine load touches all alike.
  for (int repeat = 0; repeat < sizes.repeats; ++repeat) {
    for (std::size_t v = 0; v < variants.size(); ++v) {
      Timed t = timed(nodes, variants[v].second);
      micros[v].push_back(t.micros_per_node);
      cpu[v].push_back(t.cpu_micros_per_node);
    }
  }
  for (std::size_t v = 0; v < variants.size(); ++v) {
    figures.rows.push_back({variants[v].first, median(micros[v]), median(cpu[v])});
  }

  // A chain of 10,000 nodes cancelled once a tenth of it has run.
  const long long cancelled_length = 10000;
  figures.cancelled_chain_nodes = static_cast<int>(cancelled_length);
  std::vector<double> cancel_millis;
  for (int repeat = 0; repeat < sizes.repeats; ++repeat) {
    std::atomic<long long> calls{0};
    NodeBody long_chain = counting_chain(cancelled_length, &calls);
    rc_run* run = rc_run_start_json(engine, plain.c_str(), &long_chain, call_node_body);
    while (calls.load(std::memory_order_relaxed) < std::min<long long>(cancelled_length / 10, nodes / 2)) {
      std::this_thread::yield();
    }
    const Clock::time_point start = Clock::now();
    rc_run_cancel(run);
    const std::string answer = take(rc_run_wait_json(run, -1));
    cancel_millis.push_back(micros_since(start) / 1000);
    rc_run_free(run);
    if (answer != R"({"ok":false,"error":"run cancelled","code":"cancelled"})") {
      throw std::runtime_error("cancelled chain: " + answer);
    }
  }
  figures.cancel_millis = median(cancel_millis);
  figures.cancel_millis_max = *std::max_element(cancel_millis.begin(), cancel_millis.end());
  rc_engine_free(engine);
  return figures;
}

}  // namespace flowloom::bench
