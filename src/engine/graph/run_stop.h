// RunStop: lets a host stop a run from another thread.
//
// A stopped run schedules nothing more and ends at once with the reason it
// was stopped for; callbacks already running finish on their own and their
// results are dropped. The first request's reason stands.
// Thread safety: any thread; mu_ guards all.
#ifndef FLOWLOOM_ENGINE_GRAPH_RUN_STOP_H_
#define FLOWLOOM_ENGINE_GRAPH_RUN_STOP_H_

#include <functional>
#include <string>

#include "engine/base/mutex.h"
#include "engine/base/result.h"

namespace flowloom {

// The reason a run stopped by its host's interruption ends with.
inline constexpr char kRunInterruptedMessage[] = "run interrupted";

class RunStop {
 public:
  // Stops the run it is attached to, or the run it will be attached to.
  void request(Error reason = Error{kRunInterruptedMessage, ErrorCode::kCancelled}) LOCKS_EXCLUDED(mu_);
  // For the run loop: `wake(reason)` is called (once, outside mu_) on a
  // request, also one made before attaching. Attaching an empty function
  // detaches.
  void attach(std::function<void(Error)> wake) LOCKS_EXCLUDED(mu_);

 private:
  Mutex mu_;
  bool requested_ GUARDED_BY(mu_) = false;
  Error reason_ GUARDED_BY(mu_);
  std::function<void(Error)> wake_ GUARDED_BY(mu_);
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_GRAPH_RUN_STOP_H_
