/*
 * Records a run's first stop request and its reason under mu_, then calls the attached wake
 * function outside the lock, whether the request came before or after attaching.
 */
#include "engine/graph/run_stop.h"

#include <utility>

namespace flowloom {

void RunStop::request(Error reason) {
  std::function<void(Error)> wake;
  {
    MutexLock lock(&mu_);
    if (requested_) return;
    requested_ = true;
    reason_ = reason;
    wake = std::move(wake_);
  }
  if (wake) wake(std::move(reason));
}

void RunStop::attach(std::function<void(Error)> wake) {
  Error reason;
  {
    MutexLock lock(&mu_);
    if (!requested_) {
      wake_ = std::move(wake);
      return;
    }
    reason = reason_;
  }
  if (wake) wake(std::move(reason));
}

}  // namespace flowloom
