// Wait evaluation: any-of / all-of waits over channel and timer conditions.
//
// The waits are coroutines on the run-loop pool. A sleeping wait holds no
// thread and at most one timer. Each wait takes its notifier ticket before
// every check step, so a publish landing between the check and the sleep
// still wakes it. The engine parts a wait uses are held by the wait for its
// whole life. When `abandon` is given and fires, the wait ends with "wait
// abandoned" without taking any further value.
#ifndef FLOWLOOM_ENGINE_WAITS_WAIT_EVALUATION_H_
#define FLOWLOOM_ENGINE_WAITS_WAIT_EVALUATION_H_

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/forced_unwind.h"
#include "engine/base/result.h"
#include "engine/runtime/run_loop_pool.h"
#include "engine/waits/channel_registry.h"
#include "engine/waits/notifier.h"
#include "engine/waits/wait_records.h"

namespace flowloom {

asio::awaitable<Result<WaitEvent>> wait_for_any_of_async(WaitParts parts, std::vector<WaitCondition> conditions,
                                                         std::shared_ptr<WaitAbandon> abandon = nullptr);

asio::awaitable<Result<WaitEvent>> wait_for_all_of_async(WaitParts parts, std::vector<WaitCondition> conditions,
                                                         std::shared_ptr<WaitAbandon> abandon = nullptr);

// One wait as a step machine: everything it needs between its sleeps, and
// the check steps, which never block. start_wait() runs it; a sleeping wait
// costs one heap object and one timer wait.
// Thread safety: used by one step at a time.
class WaitSteps {
 public:
  WaitSteps(WaitParts parts, std::vector<WaitCondition> conditions, WaitKind kind,
            std::shared_ptr<WaitAbandon> abandon);

  // One check step: the wait's outcome, or nullopt to sleep until deadline()
  // on ticket() (when set). The first call validates the conditions.
  std::optional<Result<WaitEvent>> check();
  // After a sleep: the outcome when the timer has won, or nullopt to check
  // again.
  std::optional<Result<WaitEvent>> after_sleep();

  ChannelNotifier& notifier() const { return *notifier_; }
  WaitAbandon* abandon() const { return abandon_.get(); }
  std::optional<ChannelNotifier::Ticket> ticket() const { return ticket_; }
  std::chrono::steady_clock::time_point deadline() const { return sleep_until_; }

 private:
  std::optional<Result<WaitEvent>> check_any_of();
  std::optional<Result<WaitEvent>> check_all_of();
  bool abandoned() const;

  std::shared_ptr<ChannelRegistry> channels_;
  std::shared_ptr<ChannelNotifier> notifier_;
  std::vector<WaitCondition> conditions_;
  WaitKind kind_;
  std::shared_ptr<WaitAbandon> abandon_;
  bool validated_ = false;
  std::optional<double> timer_seconds_;  // the bound in effect, absent without Timer conditions
  std::chrono::steady_clock::time_point deadline_;
  bool channels_done_ = false;  // all-of: the channel conditions are met
  std::optional<ChannelEvent> taken_;  // all-of: the values taken
  std::optional<ChannelNotifier::Ticket> ticket_;
  std::chrono::steady_clock::time_point sleep_until_;
};

// Registers a wait's sleeper for one sleep: with the abandonment (if any) and
// with the notifier for `ticket` (if given). Unregisters at the end of its
// scope.
class SleepRegistration {
 public:
  SleepRegistration(Sleeper& sleeper, ChannelNotifier& notifier, std::optional<ChannelNotifier::Ticket> ticket,
                    WaitAbandon* abandon);
  ~SleepRegistration();
  SleepRegistration(const SleepRegistration&) = delete;
  SleepRegistration& operator=(const SleepRegistration&) = delete;

  // True when the wait was already abandoned: there is nothing to sleep for.
  bool refused() const { return refused_; }

 private:
  Sleeper& sleeper_;
  ChannelNotifier& notifier_;
  const std::optional<ChannelNotifier::Ticket> ticket_;
  WaitAbandon* const abandon_;
  bool refused_ = false;
};

namespace wait_detail {

// A started wait: its steps, its sleeper and its report, shared by the
// handler of its current sleep. See start_wait().
template <class Report>
class WaitTask final : public std::enable_shared_from_this<WaitTask<Report>> {
 public:
  WaitTask(WaitSteps steps, Report report)
      : steps_(std::move(steps)), report_(std::move(report)), sleeper_(run_loop_context()) {}

  // Checks, then sleeps or reports. On a run-loop thread. A failure of the
  // engine itself (an exception) ends the wait with its message.
  FLOWLOOM_LETS_FORCED_UNWIND_PASS void step() {
    std::optional<Result<WaitEvent>> outcome;
    try {
      outcome = check_or_sleep();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (const std::exception& e) {
      registration_.reset();
      outcome = Result<WaitEvent>(Error{std::string("wait failed: ") + e.what()});
    }
    if (outcome) finish(std::move(*outcome));
  }

 private:
  // The outcome, or nullopt once a sleep has been started.
  std::optional<Result<WaitEvent>> check_or_sleep() {
    for (;;) {
      if (std::optional<Result<WaitEvent>> outcome = steps_.check()) return outcome;
      registration_.emplace(sleeper_, steps_.notifier(), steps_.ticket(), steps_.abandon());
      if (!registration_->refused()) break;
      registration_.reset();  // abandoned: the next check ends the wait
    }
    sleeper_.sleep_until(steps_.deadline(), [self = this->shared_from_this()](std::error_code) { self->woke(); });
    return std::nullopt;
  }

  void woke() {
    registration_.reset();
    if (std::optional<Result<WaitEvent>> outcome = steps_.after_sleep()) return finish(std::move(*outcome));
    step();
  }

  // Hands the outcome over; the report may resume a coroutine inline, so
  // nothing of this task is touched afterwards.
  void finish(Result<WaitEvent> outcome) {
    registration_.reset();
    Report report = std::move(report_);
    std::move(report)(std::move(outcome));
  }

  WaitSteps steps_;
  Report report_;
  Sleeper sleeper_;
  std::optional<SleepRegistration> registration_;  // while a sleep is pending
};

}  // namespace wait_detail

// Carries out `steps` on the run-loop pool, starting with a posted check
// step, and calls `report(Result<WaitEvent>)` exactly once, on a run-loop
// thread, with the outcome.
template <class Report>
void start_wait(WaitSteps steps, Report report) {
  auto task = std::make_shared<wait_detail::WaitTask<Report>>(std::move(steps), std::move(report));
  asio::post(run_loop_context(), [task = std::move(task)] { task->step(); });
}

// The wait of a request as steps, for a caller on a run-loop thread that
// starts it itself; writes the request's log lines now.
WaitSteps wait_steps_for(WaitParts parts, WaitRequest request, std::shared_ptr<WaitAbandon> abandon);

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_WAITS_WAIT_EVALUATION_H_
