/*
 * Measures host-thread hand-offs: a mutex and condition variable ping-pong, a ping-pong spinning
 * on one atomic, the delay from rc_publish_json to the return of rc_wait_any_of_json on another
 * thread, the cost of a publish nobody waits for, and idle CPU. Both round trips are timed in
 * batches by median_trip_micros. For the latency figure, a waiter thread and the calling thread
 * share LatencyProbe. The waiter flags that it is about to wait, the caller delays and publishes,
 * and the waiter records when its wait returned.
 */
#include "host_benchmarks.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace flowloom::bench {
namespace {

constexpr const char* kWaitOnLatency = R"({"conditions":[{"kind":"channel","channel":"latency","min":1}]})";

// Hand-over between the waiting thread and the publishing thread.
// Thread safety: every member but mu and changed is guarded by mu.
struct LatencyProbe {
  std::mutex mu;
  std::condition_variable changed;
  bool waiting = false;           // waiter is about to call the wait
  bool returned = false;          // waiter's wait has returned
  Clock::time_point returned_at;  // when it returned
  std::string first_failure;      // first response that was not ok
};

void run_waiter(rc_engine* engine, LatencyProbe& probe, int samples) {
  for (int i = 0; i < samples; ++i) {
    {
      std::lock_guard<std::mutex> lock(probe.mu);
      // The flag is set before the wait, so the publisher starts its delay only once this thread
      // is on its way into rc_wait_any_of_json.
      probe.waiting = true;
    }
    probe.changed.notify_one();
    std::string response = take(rc_wait_any_of_json(engine, kWaitOnLatency));
    // The time is read before the lock is taken, so contention on mu is not counted in the sample.
    Clock::time_point now = Clock::now();
    {
      std::lock_guard<std::mutex> lock(probe.mu);
      probe.returned = true;
      probe.returned_at = now;
      if (probe.first_failure.empty() && response.rfind(R"({"ok":true)", 0) != 0) probe.first_failure = response;
    }
    probe.changed.notify_one();
  }
}

// The median time of one round trip: `total_trips` calls of `trip`, timed
// in up to `repeats` batches, as the graph runs are.
template <class Trip>
double median_trip_micros(int total_trips, int repeats, Trip trip) {
  // There is at least one batch and at most total_trips. For example, 100 trips with 3 repeats
  // give batches of 34, 33 and 33 trips.
  const int batches = std::max(1, std::min(repeats, total_trips));
  std::vector<double> per_trip;
  for (int batch = 0; batch < batches; ++batch) {
    const int trips = total_trips / batches + (batch < total_trips % batches ? 1 : 0);
    Clock::time_point start = Clock::now();
    for (int i = 0; i < trips; ++i) trip();
    per_trip.push_back(micros_since(start) / trips);
  }
  return median(per_trip);
}

}  // namespace

double bench_floor_round_trip(const Sizes& sizes) {
  std::mutex mu;
  std::condition_variable changed;
  bool ball_at_echo = false;  // guarded by mu
  const int total_trips = sizes.floor_round_trips;
  std::thread echo([&] {
    for (int i = 0; i < total_trips; ++i) {
      std::unique_lock<std::mutex> lock(mu);
      // Waits until the home thread hands the ball over, then hands it back by clearing the flag.
      changed.wait(lock, [&] { return ball_at_echo; });
      ball_at_echo = false;
      changed.notify_one();
    }
  });
  // The trips of all batches add up to total_trips, the count the echo thread answers, so
  // echo.join() returns.
  const double micros = median_trip_micros(total_trips, sizes.repeats, [&] {
    std::unique_lock<std::mutex> lock(mu);
    ball_at_echo = true;
    changed.notify_one();
    changed.wait(lock, [&] { return !ball_at_echo; });
  });
  echo.join();
  return micros;
}

double bench_spinning_round_trip(const Sizes& sizes) {
  std::atomic<int> ball{0};  // odd: at the echo thread; even: back home
  const int total_trips = sizes.floor_round_trips;
  std::thread echo([&] {
    for (int i = 0; i < total_trips; ++i) {
      // Spins while the count is even, that is, while the ball is at home.
      while ((ball.load(std::memory_order_acquire) & 1) == 0) {
      }
      ball.fetch_add(1, std::memory_order_release);
    }
  });
  const double micros = median_trip_micros(total_trips, sizes.repeats, [&] {
    // The home thread makes the count odd: 0 becomes 1 with sent = 1. The echo thread makes it 2,
    // and the home thread spins until the value differs from sent.
    const int sent = ball.fetch_add(1, std::memory_order_release) + 1;
    while (ball.load(std::memory_order_acquire) == sent) {
    }
  });
  echo.join();
  return micros;
}

double bench_publish_to_wait_latency(const Sizes& sizes, std::chrono::microseconds waiting_for) {
  rc_engine* engine = rc_engine_new();
  expect_ok(take(rc_add_async_channel(engine, "latency")), "add channel");
  LatencyProbe probe;
  std::thread waiter([&] { run_waiter(engine, probe, sizes.latency_samples); });
  std::vector<double> samples;
  std::string publish_failure;
  for (int i = 0; i < sizes.latency_samples; ++i) {
    {
      std::unique_lock<std::mutex> lock(probe.mu);
      probe.changed.wait(lock, [&] { return probe.waiting; });
      probe.waiting = false;
    }
        // A busy wait, not a sleep, holds the publish back by waiting_for after the waiter flagged
        // itself, giving it that long to enter its wait.
        const Clock::time_point publish_at = Clock::now() + waiting_for;
    while (Clock::now() < publish_at) {
    }
    // The start is read before the publish call, so each sample includes rc_publish_json itself.
    Clock::time_point published_at = Clock::now();
    std::string response = take(rc_publish_json(engine, "latency", "1"));
    // Failures are only recorded here. The loop still completes every sample, so the waiter thread
    // returns and can be joined.
    if (publish_failure.empty() && response != R"({"ok":true})") publish_failure = response;
    std::unique_lock<std::mutex> lock(probe.mu);
    probe.changed.wait(lock, [&] { return probe.returned; });
    probe.returned = false;
    samples.push_back(micros_between(published_at, probe.returned_at));
  }
  waiter.join();
  rc_engine_free(engine);
  if (!publish_failure.empty()) throw std::runtime_error("publish failed: " + publish_failure);
  if (!probe.first_failure.empty()) throw std::runtime_error("wait failed: " + probe.first_failure);
  return median(samples);
}

double bench_publish_throughput(const Sizes& sizes) {
  rc_engine* engine = rc_engine_new();
  expect_ok(take(rc_add_async_channel(engine, "sink")), "add channel");
  Clock::time_point start = Clock::now();
  std::string first_failure;
  for (int i = 0; i < sizes.publishes; ++i) {
    std::string response = take(rc_publish_json(engine, "sink", "{\"n\":1}"));
    if (first_failure.empty() && response != R"({"ok":true})") first_failure = response;
  }
  double total = micros_since(start);
  rc_engine_free(engine);
  if (!first_failure.empty()) throw std::runtime_error("publish failed: " + first_failure);
  // The per-publish figure includes take() and the response comparison.
  return total / sizes.publishes;
}

double bench_idle_cpu_percent() {
  const ProcessTimes before = process_times();
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Divides CPU seconds by wall seconds: 0.01 s of CPU over 1.0 s of sleep gives 1 %.
  return 100.0 * (process_times().cpu_seconds - before.cpu_seconds) / (micros_since(start) / 1e6);
}

}  // namespace flowloom::bench
