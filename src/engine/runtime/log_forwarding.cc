#include "engine/runtime/log_forwarding.h"

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include "engine/base/mutex.h"
#include "engine/base/per_process.h"
#include "engine/runtime/diagnostics.h"

namespace flowloom {
namespace {

// One per process: a child of fork() starts without a sink or a thread.
struct Forwarder {
  Mutex mu;
  CondVar queued;     // signalled when a line is queued
  CondVar delivered;  // signalled when a batch has been handed over
  std::vector<std::string> lines GUARDED_BY(mu);
  std::shared_ptr<const LogSink> sink GUARDED_BY(mu);
  bool thread_started GUARDED_BY(mu) = false;
  bool delivering GUARDED_BY(mu) = false;  // a sink is being called
};

// True on the forwarding thread (where a sink may set another sink).
thread_local bool tls_forwarding_thread = false;

PerProcess<Forwarder> forwarders;
Forwarder& forwarder() {
  return forwarders.get([] { return new Forwarder(); });
}

// Whether a sink is set in this process; mirrors Forwarder::sink.
std::atomic<bool> forwarding{false};
void stop_forwarding_in_children() { forwarding.store(false, std::memory_order_relaxed); }
const bool forwarding_stops_in_children = (on_fork_child(stop_forwarding_in_children), true);

[[noreturn]] void forward_forever(Forwarder* f) {
  set_current_thread_name("flowloom-log");
  tls_forwarding_thread = true;
  for (;;) {
    std::vector<std::string> batch;
    std::shared_ptr<const LogSink> sink;
    {
      MutexLock lock(&f->mu);
      while (f->lines.empty()) f->queued.wait(&f->mu);
      batch.swap(f->lines);
      sink = f->sink;
      f->delivering = sink != nullptr;
    }
    if (sink) {
      try {
        (*sink)(batch);
      } catch (...) {
        // The host's own failure: its batch is dropped, forwarding goes on.
      }
      sink.reset();  // the last reference may be this one: released before set_log_sink() returns
      MutexLock lock(&f->mu);
      f->delivering = false;
      f->delivered.notify_all();
    }
  }
}

}  // namespace

Status set_log_sink(LogSink sink) {
  Forwarder& f = forwarder();
  const bool on = static_cast<bool>(sink);
  auto shared = on ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  MutexLock lock(&f.mu);
  if (on && !f.thread_started) {
    try {
      std::thread(forward_forever, &f).detach();
    } catch (const std::exception& e) {
      return Error{std::string("log forwarding could not start its thread: ") + e.what()};
    }
    f.thread_started = true;
  }
  std::shared_ptr<const LogSink> previous = std::exchange(f.sink, std::move(shared));
  forwarding.store(on, std::memory_order_relaxed);
  // The previous sink is never called once this returns (unless a sink
  // replaces itself, on the forwarding thread).
  while (f.delivering && !tls_forwarding_thread) f.delivered.wait(&f.mu);
  return Status::success();
}

bool log_forwarding_on() { return forwarding.load(std::memory_order_relaxed); }

void forward_log_line(std::string line) {
  Forwarder& f = forwarder();
  {
    MutexLock lock(&f.mu);
    if (!f.sink) return;
    f.lines.push_back(std::move(line));
  }
  f.queued.notify_one();
}

}  // namespace flowloom
