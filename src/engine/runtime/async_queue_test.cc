/*
 * Checks AsyncQueue's ordering, closing and cancellation on real loops and on an io_context that
 * the test thread drives itself. The LocalLoop tests run pops as coroutines on loop threads and
 * push or close from other threads. The io_context tests call poll() between steps to fix the
 * order of push, cancellation and handler runs. The timed race uses the `||` awaitable operator,
 * which cancels the loser through the pop's cancellation slot. A PopCanceller race is repeated
 * many times with varied timing to show no value is lost or duplicated.
 */
#include "engine/runtime/async_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

#include "engine/testing/test_loop.h"

namespace flowloom {
namespace {

using testing::eventually;
using testing::hang_bound;
using testing::LocalLoop;
using IntQueue = AsyncQueue<int>;
using PopOrTimeout = std::variant<std::optional<int>, std::monostate>;

// Pops until the queue is closed and empty; returns what it got, in order.
asio::awaitable<std::vector<int>> drain(IntQueue& queue) {
  std::vector<int> got;
  while (std::optional<int> value = co_await queue.pop()) got.push_back(*value);
  co_return got;
}

// Races one pop against a timer of `delay`.
asio::awaitable<PopOrTimeout> pop_or_timeout(IntQueue& queue, std::chrono::milliseconds delay) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  // When the timer wins, `||` cancels the pop, which ends with operation_aborted. redirect_error
  // turns that into nullopt rather than an exception, and the variant's index 1 (monostate) marks
  // the timeout.
  co_return co_await (queue.pop() || timer.async_wait(asio::use_awaitable));
}

// Runs every ready handler of a loop driven by the test's own thread.
void poll(asio::io_context& io) {
  // An io_context that runs out of ready handlers stops, and poll() on a stopped context does
  // nothing, so restart() is needed before each poll.
  io.restart();
  io.poll();
}

// --- Many producers, several consumers, 1, 2 and 4 loop threads ----------

class AsyncQueueConcurrencyTest : public ::testing::TestWithParam<int> {};

TEST_P(AsyncQueueConcurrencyTest, EveryValueArrivesExactlyOnceInProducerOrder) {
  constexpr int kProducers = 4;
  // Producer p pushes p*5000 to p*5000+4999, so v / kPerProducer gives the producer of any value
  // v.
  constexpr int kPerProducer = 5000;
  LocalLoop loop(GetParam());
  IntQueue queue;
  auto first = loop.spawn(drain(queue));
  auto second = loop.spawn(drain(queue));

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(queue.push(p * kPerProducer + i));
    });
  }
  for (std::thread& t : producers) t.join();
  queue.close();
  ASSERT_TRUE(first->wait());
  ASSERT_TRUE(second->wait());

  std::vector<int> all;
  for (const std::vector<int>& got : {first->value(), second->value()}) {
    // One consumer's pops are sequential, so it sees each producer's values
    // in the order they were pushed.
    std::vector<int> last_of_producer(kProducers, -1);
    for (int v : got) {
      // Entries start at -1, so the first value from each producer (at least 0) always passes.
      EXPECT_LT(last_of_producer[v / kPerProducer], v);
      last_of_producer[v / kPerProducer] = v;
    }
    all.insert(all.end(), got.begin(), got.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kProducers * kPerProducer));
  // After sorting, all 20000 values must equal 0, 1, 2, and so on: none missing and none twice.
  for (int i = 0; i < kProducers * kPerProducer; ++i) ASSERT_EQ(all[i], i);
  EXPECT_EQ(queue.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(LoopThreads, AsyncQueueConcurrencyTest, ::testing::Values(1, 2, 4));

// --- Waiting pops ---------------------------------------------------------

TEST(AsyncQueueTest, PendingPopsAreServedOldestFirstOneValueEach) {
  LocalLoop loop(2);
  IntQueue queue;
  std::vector<std::shared_ptr<testing::TaskResult<std::optional<int>>>> pops;
  for (size_t i = 0; i < 3; ++i) {
    pops.push_back(loop.spawn(queue.pop()));
    // Each pop is waiting before the next is spawned. Otherwise the 2-thread loop could register
    // them in either order and break the oldest-first check.
    ASSERT_TRUE(eventually([&] { return queue.test_waiting_pop_count() == i + 1; }));
  }
  // Each push hands its value to the oldest waiting pop, so pop i gets 10*(i+1): 10, 20, 30.
  for (int v : {10, 20, 30}) ASSERT_TRUE(queue.push(v));
  for (size_t i = 0; i < pops.size(); ++i) {
    ASSERT_TRUE(pops[i]->wait());
    EXPECT_EQ(pops[i]->value(), std::optional<int>(10 * static_cast<int>(i + 1)));
  }
  EXPECT_EQ(queue.size(), 0u);
}

TEST(AsyncQueueTest, CloseWakesPendingPopsWithNothing) {
  LocalLoop loop(2);
  IntQueue queue;
  auto first = loop.spawn(queue.pop());
  auto second = loop.spawn(queue.pop());
  ASSERT_TRUE(eventually([&] { return queue.test_waiting_pop_count() == 2; }));
  // close() moves both waiting pops to the settled list and posts their completions to the loop,
  // never running them on the closer thread.
  std::thread closer([&queue] { queue.close(); });
  closer.join();
  ASSERT_TRUE(first->wait());
  ASSERT_TRUE(second->wait());
  EXPECT_EQ(first->value(), std::nullopt);
  EXPECT_EQ(second->value(), std::nullopt);
}

TEST(AsyncQueueTest, ClosedQueueRefusesPushesAndDrainsWhatItHolds) {
  LocalLoop loop(1);
  IntQueue queue;
  ASSERT_TRUE(queue.push(1));
  ASSERT_TRUE(queue.push(2));
  queue.close();
  queue.close();  // idempotent
  // A push after close is refused and 3 is dropped, so size() still counts only 1 and 2.
  EXPECT_FALSE(queue.push(3));
  EXPECT_EQ(queue.size(), 2u);
  auto drained = loop.spawn(drain(queue));
  ASSERT_TRUE(drained->wait());
  EXPECT_EQ(drained->value(), (std::vector<int>{1, 2}));
}

TEST(AsyncQueueTest, DestroyingTheQueueEndsAPendingPopWithNothing) {
  LocalLoop loop(1);
  auto queue = std::make_unique<IntQueue>();
  auto pop = loop.spawn(queue->pop());
  ASSERT_TRUE(eventually([&] { return queue->test_waiting_pop_count() == 1; }));
  // The AsyncQueue destructor closes the core. The pending pop's awaitable holds its own core
  // reference, so the pop still completes, with nullopt.
  queue.reset();
  ASSERT_TRUE(pop->wait());
  EXPECT_EQ(pop->value(), std::nullopt);
}

// --- Cancellation ----------------------------------------------------------

TEST(AsyncQueueCancelTest, TimerWinningRemovesThePopWithoutTakingLaterValues) {
  LocalLoop loop(2);
  IntQueue queue;
  const auto start = std::chrono::steady_clock::now();
  auto raced = loop.spawn(pop_or_timeout(queue, std::chrono::milliseconds(50)));
  ASSERT_TRUE(raced->wait());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
  EXPECT_EQ(raced->value().index(), 1u);
  EXPECT_EQ(queue.test_waiting_pop_count(), 0u);

  ASSERT_TRUE(queue.push(7));
  // The timed-out pop left the waiting list, so 7 stays queued instead of going to a pop that can
  // no longer take it.
  EXPECT_EQ(queue.size(), 1u);  // not handed to the cancelled pop
  auto next = loop.spawn(queue.pop());
  ASSERT_TRUE(next->wait());
  EXPECT_EQ(next->value(), std::optional<int>(7));
}

TEST(AsyncQueueCancelTest, ValueArrivingFirstWinsTheRace) {
  LocalLoop loop(2);
  IntQueue queue;
  auto raced = loop.spawn(pop_or_timeout(queue, 10 * hang_bound()));
  ASSERT_TRUE(eventually([&] { return queue.test_waiting_pop_count() == 1; }));
  ASSERT_TRUE(queue.push(5));
  ASSERT_TRUE(raced->wait());
  EXPECT_EQ(raced->value(), PopOrTimeout(std::optional<int>(5)));
}

// A pop cancelled after a push handed it a value, but before its handler
// ran, must give the value back rather than lose it. The io_context is
// driven by this thread so the steps happen in exactly this order.
TEST(AsyncQueueCancelTest, CancelAfterHandOffReturnsTheValueToTheQueue) {
  asio::io_context io;
  IntQueue queue;
  asio::cancellation_signal signal;
  std::optional<std::optional<int>> cancelled_result;
  asio::co_spawn(io, queue.pop(),
                 asio::bind_cancellation_slot(signal.slot(),
                                              [&](std::exception_ptr e, std::optional<int> v) {
                                                EXPECT_FALSE(e);
                                                cancelled_result = v;
                                              }));
  // Runs the coroutine until start_pop finds the queue empty and leaves the pop in the waiting
  // list.
  poll(io);
  ASSERT_EQ(queue.test_waiting_pop_count(), 1u);
  // No poll follows, so the pop is settled holding 9 while its finish() is posted but not yet run.
  ASSERT_TRUE(queue.push(9));        // handed off; completion posted, not yet run
  // emit() calls CancelPop inline. cancel_locked finds the settled pop with a value, marks it
  // aborted and puts 9 back at the front of the empty queue.
  signal.emit(asio::cancellation_type::terminal);
  EXPECT_EQ(queue.size(), 1u);       // given back
  // The posted finish() now runs and delivers operation_aborted, which the pop turns into nullopt
  // without throwing.
  poll(io);
  ASSERT_TRUE(cancelled_result.has_value());
  EXPECT_EQ(*cancelled_result, std::nullopt);

  std::optional<std::optional<int>> next_result;
  asio::co_spawn(io, queue.pop(), [&](std::exception_ptr, std::optional<int> v) { next_result = v; });
  poll(io);
  ASSERT_TRUE(next_result.has_value());
  EXPECT_EQ(*next_result, std::optional<int>(9));
}

TEST(AsyncQueueCancelTest, ValueGivenBackGoesToTheNextWaitingPop) {
  asio::io_context io;
  IntQueue queue;
  asio::cancellation_signal signal;
  std::vector<std::optional<int>> results;
  asio::co_spawn(io, queue.pop(),
                 asio::bind_cancellation_slot(
                     signal.slot(), [&](std::exception_ptr, std::optional<int> v) { results.push_back(v); }));
  poll(io);
  asio::co_spawn(io, queue.pop(), [&](std::exception_ptr, std::optional<int> v) { results.push_back(v); });
  poll(io);
  ASSERT_EQ(queue.test_waiting_pop_count(), 2u);
  ASSERT_TRUE(queue.push(4));  // to the first pop
  // Cancelling the first pop finds another pop waiting, so return_value_locked hands 4 straight to
  // it instead of queueing it. Its finish() is posted after the first pop's, so results read
  // {nullopt, 4}.
  signal.emit(asio::cancellation_type::terminal);
  poll(io);
  EXPECT_EQ(results, (std::vector<std::optional<int>>{std::nullopt, 4}));
  EXPECT_EQ(queue.size(), 0u);
}

// A canceller works from any thread, before the pop waits or while it
// does, racing a push: the pop either gets the value or ends with nothing
// and leaves the value queued, never both and never neither.
TEST(AsyncQueueCancelTest, CancellerFromAnotherThreadNeverLosesOrDuplicatesAValue) {
  LocalLoop loop(2);
  for (int trial = 0; trial < 2000; ++trial) {
    IntQueue queue;
    auto canceller = std::make_shared<PopCanceller<int>>();
    auto popped = loop.spawn(queue.pop(canceller));
    std::thread pusher([&] { EXPECT_TRUE(queue.push(trial)); });
    // Yielding on two trials of three shifts when cancel() lands relative to the pop starting to
    // wait and to the push's hand-off.
    if (trial % 3 != 0) std::this_thread::yield();
    canceller->cancel();
    pusher.join();
    ASSERT_TRUE(popped->wait()) << "trial " << trial;
    const std::optional<int> value = popped->value();
    // Exactly one of two outcomes holds: either the pop got the trial's value and the queue is
    // empty, or the pop ended empty and the value is still queued.
    if (value) {
      EXPECT_EQ(*value, trial);
      EXPECT_EQ(queue.size(), 0u) << "trial " << trial;
    } else {
      EXPECT_EQ(queue.try_pop(), std::optional<int>(trial)) << "trial " << trial;
    }
  }
}

}  // namespace
}  // namespace flowloom
