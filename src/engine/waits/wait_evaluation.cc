/*
 * Runs any-of and all-of waits as step machines driven by WaitTask. Each check step validates
 * once, takes a notifier ticket, tries to take channel values through the registry and compares
 * the clock with the timer deadline. When nothing is decided, the task sleeps on the ticket, the
 * deadline and the abandonment, then calls after_sleep() and checks again. The coroutine entry
 * points only log and wrap start_wait(), and wait_steps_for() builds the same steps from a decoded
 * request.
 */
#include "engine/waits/wait_evaluation.h"

#include <asio/use_awaitable.hpp>
#include <random>

#include "engine/runtime/diagnostics.h"

namespace flowloom {
namespace {

using Clock = std::chrono::steady_clock;

// Turns a timer bound into a deadline, rounded to the nanosecond. Bounds too
// large for the clock (infinity included) become the latest representable
// instant, so such a timer never fires.
Clock::time_point deadline_after(Clock::time_point start, double seconds) {
  // Example: a bound of 0.05 s gives ns = 5e7, below the remaining span, so the deadline is start
  // + 50,000,000 ns; the negated test sends anything not below the span to max().
  const double max_ns = static_cast<double>((Clock::time_point::max() - start).count());
  const double ns = seconds * 1e9;
  if (!(ns < max_ns)) return Clock::time_point::max();
  return start + std::chrono::nanoseconds(static_cast<int64_t>(std::llround(ns)));
}

bool coin_flip() {
  // One generator per thread, seeded once, so concurrent waits never share its state; the lowest
  // bit of each draw is the flip.
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1u) != 0;
}

Result<WaitEvent> abandoned_error() { return Error{"wait abandoned"}; }

bool has_channel_condition(const std::vector<WaitCondition>& conditions) {
  for (const WaitCondition& c : conditions) {
    if (c.index() == 0) return true;
  }
  return false;
}

void log_wait(WaitKind kind, std::size_t conditions) {
  if (!debug_enabled()) return;
  log_line(std::string(kind == WaitKind::kAnyOf ? "Engine::wait_for_any_of_async" : "Engine::wait_for_all_of_async") +
           "(conditions=" + std::to_string(conditions) + ")");
}

// Carries out `steps` for a coroutine, which is suspended meanwhile.
asio::awaitable<Result<WaitEvent>> carry_out_returning(WaitSteps steps) {
  // The initiation runs once and hands the steps to start_wait() with the coroutine's completion
  // handler; that handler's single call from WaitTask::finish() resumes the awaiting coroutine
  // with the outcome.
  auto initiate = [steps = std::move(steps)](auto handler) mutable { start_wait(std::move(steps), std::move(handler)); };
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Result<WaitEvent>)>(std::move(initiate),
                                                                                       asio::use_awaitable);
}

}  // namespace

WaitSteps::WaitSteps(WaitParts parts, std::vector<WaitCondition> conditions, WaitKind kind,
                     std::shared_ptr<WaitAbandon> abandon)
    : channels_(std::move(parts.channels)),
      notifier_(std::move(parts.notifier)),
      conditions_(std::move(conditions)),
      kind_(kind),
      abandon_(std::move(abandon)) {}

bool WaitSteps::abandoned() const { return abandon_ && abandon_->abandoned(); }

std::optional<Result<WaitEvent>> WaitSteps::check() {
  if (!validated_) {
    validated_ = true;
    if (conditions_.empty()) {
      return Result<WaitEvent>(Error{kind_ == WaitKind::kAnyOf ? "any_of requires at least one condition"
                                                                 : "all_of requires at least one condition"});
    }
    // The timer bound in effect (shortest for any-of, longest for all-of)
    // runs from the moment the list is validated.
    const Clock::time_point start = Clock::now();
    auto bounds = validate_conditions(conditions_);
    if (!bounds) return Result<WaitEvent>(std::move(bounds).take_error());
    timer_seconds_ = kind_ == WaitKind::kAnyOf ? bounds->shortest : bounds->longest;
    deadline_ = timer_seconds_ ? deadline_after(start, *timer_seconds_) : Clock::time_point::max();
    // An all-of wait with only timers starts with its channel part done, so it ends as soon as its
    // longest timer has run.
    channels_done_ = !has_channel_condition(conditions_);
  }
  return kind_ == WaitKind::kAnyOf ? check_any_of() : check_all_of();
}

std::optional<Result<WaitEvent>> WaitSteps::check_any_of() {
  if (abandoned()) return abandoned_error();
  // A fresh ticket each step replaces the last one; after_sleep() reads it as the signal that may
  // compete with an expired timer.
  ticket_ = notifier_->take_ticket();
  auto step = channels_->check_and_take(conditions_, WaitKind::kAnyOf, abandon_ ? abandon_->flag() : nullptr);
  if (!step) return Result<WaitEvent>(std::move(step).take_error());
  if (*step) return Result<WaitEvent>(WaitEvent{std::move(**step)});
  // Checked again after the take attempt, so an abandonment that came during it ends the wait here
  // rather than after a sleep.
  if (abandoned()) return abandoned_error();
  if (timer_seconds_ && Clock::now() >= deadline_) return Result<WaitEvent>(WaitEvent{TimerEvent{*timer_seconds_}});
  sleep_until_ = deadline_;
  return std::nullopt;
}

std::optional<Result<WaitEvent>> WaitSteps::check_all_of() {
  if (abandoned()) return abandoned_error();
  // The previous ticket is dropped; a new one is taken only while channel values are still
  // missing, so once they are taken the sleep waits on the timer alone.
  ticket_.reset();
  if (!channels_done_) {
    ticket_ = notifier_->take_ticket();
    auto step = channels_->check_and_take(conditions_, WaitKind::kAllOf, abandon_ ? abandon_->flag() : nullptr);
    if (!step) return Result<WaitEvent>(std::move(step).take_error());
    if (*step) {
      // The values stay in taken_ while the timer runs, out of reach of other waits. Example: with
      // a queued value and conditions {channel a, timer 0.3}, the first step takes it and sleeps
      // 0.3 s, then a later step returns the channel event.
      taken_ = std::move(**step);
      channels_done_ = true;
      ticket_.reset();
    }
  }
  const bool timer_done = !timer_seconds_ || Clock::now() >= deadline_;
  if (channels_done_ && timer_done) {
    if (taken_) return Result<WaitEvent>(WaitEvent{std::move(*taken_)});
    // Reached only with a timer: a list with channel conditions gets here only after taking
    // values, and a non-empty list without them holds at least one timer.
    return Result<WaitEvent>(WaitEvent{TimerEvent{*timer_seconds_}});
  }
  if (abandoned()) return abandoned_error();
  // Sleep on whatever is still missing: the ticket, the timer, or both.
  sleep_until_ = timer_done ? Clock::time_point::max() : deadline_;
  return std::nullopt;
}

std::optional<Result<WaitEvent>> WaitSteps::after_sleep() {
  // All-of waits, and any-of waits with no timer or woken before the deadline, always go back to
  // the check step, which decides them.
  if (kind_ != WaitKind::kAnyOf || !timer_seconds_ || Clock::now() < deadline_) return std::nullopt;
  // The timer has run out: it wins unless a signal is also ready, in which
  // case the choice between them is random.
  if (!notifier_->is_complete(*ticket_) || coin_flip()) {
    return Result<WaitEvent>(WaitEvent{TimerEvent{*timer_seconds_}});
  }
  return std::nullopt;
}

SleepRegistration::SleepRegistration(Sleeper& sleeper, ChannelNotifier& notifier,
                                     std::optional<ChannelNotifier::Ticket> ticket, WaitAbandon* abandon)
    : sleeper_(sleeper), notifier_(notifier), ticket_(ticket), abandon_(abandon) {
  sleeper_.rearm();
  // The abandonment is registered first; when it refuses, the notifier is never registered and
  // refused_ tells the destructor to unregister nothing.
  if (abandon_ != nullptr && !abandon_->register_sleeper(&sleeper_)) {
    refused_ = true;
    return;
  }
  if (ticket_) notifier_.register_sleeper(*ticket_, &sleeper_);
}

SleepRegistration::~SleepRegistration() {
  if (refused_) return;
  if (ticket_) notifier_.unregister_sleeper(&sleeper_);
  if (abandon_ != nullptr) abandon_->unregister_sleeper(&sleeper_);
}

asio::awaitable<Result<WaitEvent>> wait_for_any_of_async(WaitParts parts, std::vector<WaitCondition> conditions,
                                                         std::shared_ptr<WaitAbandon> abandon) {
  log_wait(WaitKind::kAnyOf, conditions.size());
  co_return co_await carry_out_returning(
      WaitSteps(std::move(parts), std::move(conditions), WaitKind::kAnyOf, std::move(abandon)));
}

asio::awaitable<Result<WaitEvent>> wait_for_all_of_async(WaitParts parts, std::vector<WaitCondition> conditions,
                                                         std::shared_ptr<WaitAbandon> abandon) {
  log_wait(WaitKind::kAllOf, conditions.size());
  co_return co_await carry_out_returning(
      WaitSteps(std::move(parts), std::move(conditions), WaitKind::kAllOf, std::move(abandon)));
}

WaitSteps wait_steps_for(WaitParts parts, WaitRequest request, std::shared_ptr<WaitAbandon> abandon) {
  if (auto* single = std::get_if<WaitCondition>(&request)) {
    if (debug_enabled()) {
      log_line("Engine::_wait_request_async(single_condition=" + debug_string(*single) + ")");
    }
    std::vector<WaitCondition> one;
    one.push_back(std::move(*single));
    log_wait(WaitKind::kAnyOf, one.size());
    return WaitSteps(std::move(parts), std::move(one), WaitKind::kAnyOf, std::move(abandon));
  }
  if (auto* any = std::get_if<AnyOfCondition>(&request)) {
    log_wait(WaitKind::kAnyOf, any->conditions.size());
    return WaitSteps(std::move(parts), std::move(any->conditions), WaitKind::kAnyOf, std::move(abandon));
  }
  auto& all = std::get<AllOfCondition>(request);
  log_wait(WaitKind::kAllOf, all.conditions.size());
  return WaitSteps(std::move(parts), std::move(all.conditions), WaitKind::kAllOf, std::move(abandon));
}

}  // namespace flowloom
