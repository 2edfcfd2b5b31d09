// RunGate: what a run shares with its node jobs and with its host's handle:
// whether the run has ended, which callbacks of it are running, and the
// channel values its resumed nodes carry until their jobs start.
//
// A job's callback starts (start() returns true) only before end(); after
// end() no callback of the run starts, and the values held for jobs that
// never started go back to their channels. Every start() that returned true
// is matched by one finished() once the callback has returned, so a host
// can wait until none of the run's callbacks runs (wait_until_idle()).
// Thread safety: any thread. mu_ guards the held values and every write of
// ended_; running_ is atomic so that finishing a callback takes no lock
// unless a host waits.
#ifndef FLOWLOOM_ENGINE_GRAPH_RUN_GATE_H_
#define FLOWLOOM_ENGINE_GRAPH_RUN_GATE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/base/mutex.h"
#include "engine/waits/taken_values.h"

namespace flowloom {

class RunGate {
 public:
  // Holds `taken` for the job that will carry the returned key; 0 when there
  // is nothing to hold.
  uint64_t hold(TakenValues taken) LOCKS_EXCLUDED(mu_);
  // A key for a job whose values are kept elsewhere (a store's): end()
  // tells whether its callback started.
  uint64_t hold_elsewhere() LOCKS_EXCLUDED(mu_);

  // True once the run has ended (a hint, read without mu_: end() may follow
  // at once, and only start() decides).
  bool ended() const { return ended_.load(std::memory_order_relaxed); }

  // No callback starts after this, though the run may still be ending (a
  // host released it where it could not wait for the end). Unlike end(), it
  // gives nothing back: the run's own end() does.
  void refuse_starts() LOCKS_EXCLUDED(mu_);

  // Whether the callback of the node job `sequence` may start (not after
  // end() nor once the run abandoned the job); if so, it counts as running
  // until finished(), and the values held under `key` (if any) are
  // delivered to it.
  bool start(uint64_t key, uint64_t sequence = 0) LOCKS_EXCLUDED(mu_);
  // The callback that start() let in has returned. The thread is then in
  // `outer`, the callback it was in before start() (a callback may run
  // another run's node inline; current_on_this_thread() tells which), or in
  // none.
  void finished(const RunGate* outer = nullptr) LOCKS_EXCLUDED(mu_);

  // The run whose callback the calling thread is in, or null: what a nested
  // start() hides until its finished().
  static const RunGate* current_on_this_thread();

  // No callback starts after this. Gives the values still held back, calls
  // the functions of call_at_end() (on the calling thread, outside mu_),
  // and returns (to its first caller) the keys whose callbacks never
  // started.
  std::vector<uint64_t> end() LOCKS_EXCLUDED(mu_);

  // Calls `fn` once end() has been called: from end(), or at once (on the
  // calling thread) when the run has ended already. Returns a key that
  // forget() takes to drop `fn` before (0 when it was called at once). `fn`
  // must be quick and never block: end() runs on a run-loop thread.
  // `sequence` names the node job it cancels (0: none).
  uint64_t call_at_end(std::function<void()> fn, uint64_t sequence = 0) LOCKS_EXCLUDED(mu_);
  void forget(uint64_t key) LOCKS_EXCLUDED(mu_);
  // The run gave up on the node job `sequence` (it timed out) and goes on:
  // its callback does not start if it has not yet, the values held under
  // `key` count as delivered (the job's retry carries them), and what
  // call_at_end() was given for the job is called at once, on the calling
  // thread.
  void abandon(uint64_t sequence, uint64_t key) LOCKS_EXCLUDED(mu_);

  // True once end() has been called and no callback that start() let in is
  // still running: no callback of the run runs now or ever again.
  bool idle() const { return ended_.load() && running_.load() == 0; }

  // True on a thread inside a callback of this run (between its start()
  // and finished()).
  bool in_callback_on_this_thread() const;

  // Blocks until end() has been called and no callback that start() let in
  // is still running, but the calling thread's own.
  void wait_until_idle() LOCKS_EXCLUDED(mu_);

 private:
  Mutex mu_;
  CondVar idle_;  // signalled when the last running callback of an ended run returns
  std::atomic<bool> ended_{false};   // written under mu_
  bool refusing_ GUARDED_BY(mu_) = false;  // refuse_starts() was called
  std::atomic<uint64_t> running_{0};  // incremented under mu_
  uint64_t next_key_ GUARDED_BY(mu_) = 1;
  std::unordered_map<uint64_t, TakenValues> held_ GUARDED_BY(mu_);
  struct AtEnd {
    uint64_t sequence;  // the node job it cancels (0: none)
    std::function<void()> fn;
  };
  std::unordered_map<uint64_t, AtEnd> at_end_ GUARDED_BY(mu_);
  std::unordered_set<uint64_t> abandoned_ GUARDED_BY(mu_);  // node jobs' sequences
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_GRAPH_RUN_GATE_H_
