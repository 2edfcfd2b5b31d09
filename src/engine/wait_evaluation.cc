#include "engine/wait_evaluation.h"

#include <asio/this_coro.hpp>
#include <chrono>
#include <random>

#include "engine/channel_registry.h"
#include "engine/diagnostics.h"
#include "engine/notifier.h"

namespace flowloom {
namespace {

using Clock = std::chrono::steady_clock;

// Turns a timer bound into a deadline, rounded to the nanosecond. Bounds too
// large for the clock (infinity included) become the latest representable
// instant, so such a timer never fires.
Clock::time_point deadline_after(Clock::time_point start, double seconds) {
  const double max_ns = static_cast<double>((Clock::time_point::max() - start).count());
  const double ns = seconds * 1e9;
  if (!(ns < max_ns)) return Clock::time_point::max();
  return start + std::chrono::nanoseconds(static_cast<int64_t>(std::llround(ns)));
}

bool coin_flip() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1u) != 0;
}

Error abandoned_error() { return Error{"wait abandoned"}; }

// How one sleep ended.
struct Wake {
  bool signalled;     // the ticket was completed by a publish
  bool timer_passed;  // the deadline has passed
};

// One wait's sleeping state: its sleeper, registered with the notifier (and
// the abandonment, if any) for the length of one sleep.
class WaitSleep {
 public:
  WaitSleep(asio::any_io_executor executor, ChannelNotifier& notifier, WaitAbandon* abandon)
      : sleeper_(std::move(executor)), notifier_(notifier), abandon_(abandon) {}

  // Sleeps until the ticket is signalled (if `ticket` is given), the deadline
  // passes, or the wait is abandoned.
  asio::awaitable<Wake> sleep(std::optional<ChannelNotifier::Ticket> ticket, Clock::time_point deadline) {
    sleeper_.rearm();
    if (abandon_ != nullptr && !abandon_->register_sleeper(&sleeper_)) co_return Wake{false, false};
    if (ticket) notifier_.register_sleeper(*ticket, &sleeper_);
    co_await sleeper_.sleep_until(deadline);
    if (ticket) notifier_.unregister_sleeper(&sleeper_);
    if (abandon_ != nullptr) abandon_->unregister_sleeper(&sleeper_);
    co_return Wake{ticket && notifier_.is_complete(*ticket), Clock::now() >= deadline};
  }

 private:
  Sleeper sleeper_;
  ChannelNotifier& notifier_;
  WaitAbandon* abandon_;
};

bool is_abandoned(const std::shared_ptr<WaitAbandon>& abandon) { return abandon && abandon->abandoned(); }

// The timer bound a wait uses (shortest for any-of, longest for all-of) and
// when it runs out, counted from the moment the wait validated its list.
struct TimerPlan {
  std::optional<double> seconds;  // absent without Timer conditions
  Clock::time_point deadline;     // time_point::max() without one
};

Result<TimerPlan> validate_and_plan_timer(const std::vector<WaitCondition>& conditions, CheckKind kind) {
  const Clock::time_point start = Clock::now();
  auto bounds = validate_conditions(conditions);
  if (!bounds) return std::move(bounds).take_error();
  const std::optional<double> seconds = kind == CheckKind::kAnyOf ? bounds->shortest : bounds->longest;
  return TimerPlan{seconds, seconds ? deadline_after(start, *seconds) : Clock::time_point::max()};
}

bool has_channel_condition(const std::vector<WaitCondition>& conditions) {
  for (const WaitCondition& c : conditions) {
    if (c.index() == 0) return true;
  }
  return false;
}

}  // namespace

asio::awaitable<Result<WaitEvent>> wait_for_any_of_async(Engine engine, std::vector<WaitCondition> conditions,
                                                         std::shared_ptr<WaitAbandon> abandon) {
  if (debug_enabled()) {
    log_line("Engine::wait_for_any_of_async(conditions=" + std::to_string(conditions.size()) + ")");
  }
  if (conditions.empty()) co_return Error{"any_of requires at least one condition"};
  auto timer = validate_and_plan_timer(conditions, CheckKind::kAnyOf);
  if (!timer) co_return std::move(timer).take_error();
  const auto [shortest, deadline] = *timer;
  const std::atomic<bool>* abandoned = abandon ? abandon->flag() : nullptr;
  WaitSleep sleep(co_await asio::this_coro::executor, *engine.notifier, abandon.get());
  for (;;) {
    if (is_abandoned(abandon)) co_return abandoned_error();
    const ChannelNotifier::Ticket ticket = engine.notifier->take_ticket();
    auto step = engine.channels->check_and_take(conditions, CheckKind::kAnyOf, abandoned);
    if (!step) co_return std::move(step).take_error();
    if (*step) co_return WaitEvent{std::move(**step)};
    if (is_abandoned(abandon)) co_return abandoned_error();
    if (shortest && Clock::now() >= deadline) co_return WaitEvent{TimerEvent{*shortest}};
    const Wake wake = co_await sleep.sleep(ticket, deadline);
    if (!shortest || !wake.timer_passed) continue;
    // The timer has run out: it wins unless a signal is also ready, in which
    // case the choice between them is random.
    if (!wake.signalled || coin_flip()) co_return WaitEvent{TimerEvent{*shortest}};
  }
}

asio::awaitable<Result<WaitEvent>> wait_for_all_of_async(Engine engine, std::vector<WaitCondition> conditions,
                                                         std::shared_ptr<WaitAbandon> abandon) {
  if (debug_enabled()) {
    log_line("Engine::wait_for_all_of_async(conditions=" + std::to_string(conditions.size()) + ")");
  }
  if (conditions.empty()) co_return Error{"all_of requires at least one condition"};
  auto timer = validate_and_plan_timer(conditions, CheckKind::kAllOf);
  if (!timer) co_return std::move(timer).take_error();
  const auto [longest, deadline] = *timer;
  const std::atomic<bool>* abandoned = abandon ? abandon->flag() : nullptr;
  bool channels_done = !has_channel_condition(conditions);
  std::optional<ChannelEvent> taken;
  WaitSleep sleep(co_await asio::this_coro::executor, *engine.notifier, abandon.get());
  for (;;) {
    if (is_abandoned(abandon)) co_return abandoned_error();
    std::optional<ChannelNotifier::Ticket> ticket;
    if (!channels_done) {
      ticket = engine.notifier->take_ticket();
      auto step = engine.channels->check_and_take(conditions, CheckKind::kAllOf, abandoned);
      if (!step) co_return std::move(step).take_error();
      if (*step) {
        taken = std::move(**step);
        channels_done = true;
        ticket.reset();
      }
    }
    const bool timer_done = !longest || Clock::now() >= deadline;
    if (channels_done && timer_done) {
      if (taken) co_return WaitEvent{std::move(*taken)};
      co_return WaitEvent{TimerEvent{*longest}};
    }
    if (is_abandoned(abandon)) co_return abandoned_error();
    // Sleep on whatever is still missing: the ticket, the timer, or both.
    co_await sleep.sleep(ticket, timer_done ? Clock::time_point::max() : deadline);
  }
}

asio::awaitable<Result<WaitEvent>> _wait_request_async(Engine engine, WaitRequest request,
                                                      std::shared_ptr<WaitAbandon> abandon) {
  if (auto* single = std::get_if<WaitCondition>(&request)) {
    if (debug_enabled()) {
      log_line("Engine::_wait_request_async(single_condition=" + debug_string(*single) + ")");
    }
    std::vector<WaitCondition> one;
    one.push_back(std::move(*single));
    co_return co_await wait_for_any_of_async(std::move(engine), std::move(one), std::move(abandon));
  }
  if (auto* any = std::get_if<AnyOfCondition>(&request)) {
    co_return co_await wait_for_any_of_async(std::move(engine), std::move(any->conditions), std::move(abandon));
  }
  co_return co_await wait_for_all_of_async(std::move(engine), std::move(std::get<AllOfCondition>(request).conditions),
                                           std::move(abandon));
}

}  // namespace flowloom
