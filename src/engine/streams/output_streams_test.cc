/*
 * Tests custom stream names, stream modes, which streams exist, how receives wait and end, and
 * per-sender ordering under concurrent use. Receives run as coroutines spawned on a LocalLoop.
 * Each looks its stream up once through receive_stream and then drops its registry pointer. While
 * a pop waits it therefore holds only the queue, which is why dropping or destroying the registry
 * ends it with no event. receives_waiting polls until a pop is parked, so a later send or close
 * acts on a waiting receive and not on one still being set up.
 */
#include "engine/streams/output_streams.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/testing/test_loop.h"

namespace flowloom {
namespace {

using testing::eventually;
using testing::LocalLoop;
using testing::TaskResult;
using Receive = std::shared_ptr<TaskResult<std::optional<Json>>>;

// A host's receive: the stream named exactly `name`, looked up once, then
// its next event; the registry is not held while the receive waits.
asio::awaitable<std::optional<Json>> receive_stream(std::shared_ptr<StreamRegistry> registry, std::string name) {
  std::shared_ptr<StreamEventQueue> stream = registry->find_stream(name);
  // Dropping this copy means the coroutine does not keep the registry alive.
  // ReleasingTheRegistryEndsAWaitingReceive relies on it.
  registry.reset();
  // While streaming is off, or for an unknown name, the receive ends at once with no event.
  if (!stream) co_return std::nullopt;
  co_return co_await stream->pop();
}

constexpr char kEmptyNameError[] = "custom output stream name cannot be empty";

std::string unsupported_mode_error(const std::string& mode) {
  return "unsupported stream_mode `" + mode + "`, only `custom` is supported";
}

class OutputStreamsTest : public ::testing::Test {
 protected:
  Status start(std::optional<std::string_view> mode) {
    return streams_->start_stream(mode, names_);
  }
  void add(std::string_view name) { ASSERT_TRUE(names_.add(name).ok()) << name; }

  Receive receive(std::string name) {
    return loop_.spawn(receive_stream(streams_, std::move(name)));
  }
  // A receive that must finish without anything being sent.
  std::optional<Json> receive_now(std::string name) {
    Receive r = receive(std::move(name));
    // Expected to finish without any send, so it is used only where an event is already queued or
    // there is no stream.
    EXPECT_TRUE(r->wait());
    return r->done() ? r->value() : std::nullopt;
  }
  // True once `count` receives wait on the stream `name`.
  bool receives_waiting(std::string_view name, size_t count) {
    return eventually([&] {
      // A fresh lookup each poll; it counts pops parked on the stream currently in the registry,
      // not on one already dropped.
      auto stream = streams_->find_stream(name);
      return stream && stream->test_waiting_pop_count() == count;
    });
  }

  LocalLoop loop_{2};  // first: outlives the registry's streams
  CustomStreamNames names_;
  // Shared so that spawned receives can hold it briefly and a test can release the last reference
  // itself.
  std::shared_ptr<StreamRegistry> streams_ = std::make_shared<StreamRegistry>();
};

// --- Names -----------------------------------------------------------------

TEST(CustomStreamNamesTest, NamesAreTrimmedOfUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string given;
    std::string registered;
  };
  const std::vector<Case> cases = {
      {"  updates  ", "updates"},
      {"\t\r\nlog\x0B\x0C", "log"},
      {"\xC2\xA0\xE3\x80\x80" "nbsp\xE2\x80\x83\xC2\x85", "nbsp"},  // U+00A0 U+3000 / U+2003 U+0085
      {"\xE2\x80\xA8" "a b\xE2\x81\x9F", "a b"},                      // inner space kept
      {"\xE2\x80\x8Bzw\xE2\x80\x8B", "\xE2\x80\x8Bzw\xE2\x80\x8B"},    // U+200B is not white space
      {"\xFF" " bad \x80", "\xFF" " bad \x80"},                       // invalid bytes stop trimming
  };
  // All six names differ after trimming, so the snapshot must list every one, in the order given.
  CustomStreamNames names;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    ASSERT_TRUE(names.add(c.given).ok());
    expected.push_back(c.registered);
  }
  EXPECT_EQ(names.snapshot(), expected);
}

TEST(CustomStreamNamesTest, DuplicatesAfterTrimmingChangeNothing) {
  CustomStreamNames names;
  ASSERT_TRUE(names.add(" updates ").ok());
  ASSERT_TRUE(names.add("other").ok());
  ASSERT_TRUE(names.add("updates").ok());
  // Both this name and " updates " trim to "updates", so the list stays at the first two
  // registrations.
  ASSERT_TRUE(names.add("\xC2\xA0updates\t").ok());
  EXPECT_EQ(names.snapshot(), (std::vector<std::string>{"updates", "other"}));
}

TEST(CustomStreamNamesTest, BlankNamesAreRefused) {
  CustomStreamNames names;
  ASSERT_TRUE(names.add("kept").ok());
  // Each blank name fails with the same error, and the earlier "kept" stays the only name.
  for (std::string blank : {"", "   ", "\t\n", "\xC2\xA0\xE3\x80\x80\xE2\x80\xA9"}) {
    SCOPED_TRACE(blank);
    Status status = names.add(blank);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), kEmptyNameError);
  }
  EXPECT_EQ(names.snapshot(), (std::vector<std::string>{"kept"}));
}

// --- Modes -----------------------------------------------------------------

TEST_F(OutputStreamsTest, ModeIsTrimmedAndMustBeExactlyCustom) {
  struct Case {
    std::string mode;
    std::optional<std::string> error;  // nullopt: accepted
  };
  // Trimming covers the white space at either end; case and a trailing character that is not white
  // space still refuse the mode. The error names the mode as trimmed.
  const std::vector<Case> cases = {
      {" custom ", std::nullopt},
      {"\xE3\x80\x80" "custom\t\n", std::nullopt},
      {"Custom", unsupported_mode_error("Custom")},
      {"  json\xC2\xA0", unsupported_mode_error("json")},
      {"custom\xE2\x80\x8B", unsupported_mode_error("custom\xE2\x80\x8B")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Status status = start(c.mode);
    EXPECT_EQ(status.ok(), !c.error.has_value());
    if (c.error && !status.ok()) {
      EXPECT_EQ(status.error(), *c.error);
    }
  }
}

TEST_F(OutputStreamsTest, RefusedModeLeavesStreamsAsTheyWere) {
  add("updates");
  ASSERT_TRUE(start("custom").ok());
  // Queued before the refused start; it must survive, because a refused mode keeps the current
  // map.
  streams_->send("updates", 1);
  ASSERT_FALSE(start("Custom").ok());
  streams_->send("updates", 2);
  EXPECT_EQ(receive_now("updates"), Json(1));
  EXPECT_EQ(receive_now("updates"), Json(2));
}

TEST_F(OutputStreamsTest, BlankOrMissingModeTurnsStreamingOff) {
  add("updates");
  // Each iteration restarts streaming, parks a receive, then turns streaming off with one form of
  // "off".
  for (std::optional<std::string_view> off : {std::optional<std::string_view>(),
                                              std::optional<std::string_view>(""),
                                              std::optional<std::string_view>(" \t\xC2\xA0")}) {
    SCOPED_TRACE(off ? "\"" + std::string(*off) + "\"" : "no mode");
    ASSERT_TRUE(start("custom").ok());
    Receive waiting = receive("updates");
    ASSERT_TRUE(receives_waiting("updates", 1));

    ASSERT_TRUE(start(off).ok());
    ASSERT_TRUE(waiting->wait());
    // Closing the dropped stream ends the parked pop with no event instead of leaving it waiting.
    EXPECT_EQ(waiting->value(), std::nullopt);
    EXPECT_EQ(streams_->find_stream("updates"), nullptr);
    streams_->send("updates", 1);
    EXPECT_EQ(receive_now("updates"), std::nullopt);
  }
}

// --- Which streams exist -----------------------------------------------------

TEST_F(OutputStreamsTest, SendBeforeStartIsDroppedAndReceiveEndsAtOnce) {
  add("updates");
  // Streaming is not on yet, so there is no stream and the event is dropped.
  streams_->send("updates", "early");
  EXPECT_EQ(receive_now("updates"), std::nullopt);

  ASSERT_TRUE(start("custom").ok());
  Receive later = receive("updates");
  // Had "early" been queued, the pop would have taken it at once instead of parking.
  ASSERT_TRUE(receives_waiting("updates", 1));  // "early" was not kept
  streams_->close_all();
  ASSERT_TRUE(later->wait());
  EXPECT_EQ(later->value(), std::nullopt);
}

TEST_F(OutputStreamsTest, NameAddedAfterStartHasNoStreamUntilTheNextStart) {
  add("first");
  ASSERT_TRUE(start("custom").ok());
  add("late");
  // "late" was registered after the start, so the map has no stream for it until the next start
  // snapshots the names again.
  streams_->send("late", 1);
  EXPECT_EQ(receive_now("late"), std::nullopt);

  ASSERT_TRUE(start("custom").ok());
  streams_->send("late", 2);
  EXPECT_EQ(receive_now("late"), Json(2));
}

TEST_F(OutputStreamsTest, NamesMatchExactly) {
  add("updates");
  ASSERT_TRUE(start("custom").ok());
  // Sends and lookups use the name as given, without trimming, so each of these misses "updates".
  for (std::string other : {"updates ", " updates", "Updates", "\xC2\xA0updates"}) {
    SCOPED_TRACE(other);
    streams_->send(other, "lost");
    EXPECT_EQ(receive_now(other), std::nullopt);
  }
  Receive exact = receive("updates");
  ASSERT_TRUE(receives_waiting("updates", 1));  // nothing of the above arrived here
  streams_->send("updates", "kept");
  ASSERT_TRUE(exact->wait());
  EXPECT_EQ(exact->value(), Json("kept"));
}

// --- Receiving ---------------------------------------------------------------

TEST_F(OutputStreamsTest, EventsArriveInOrderAndAFourthReceiveWaitsUntilClose) {
  add("updates");
  ASSERT_TRUE(start("custom").ok());
  const std::vector<Json> sent = {Json(1), Json("two"), Json{{"three", 3}}};
  for (const Json& event : sent) streams_->send("updates", event);
  // Each receive_now takes the oldest queued event, so the three arrive in the order they were
  // sent.
  for (const Json& event : sent) EXPECT_EQ(receive_now("updates"), event);

  Receive fourth = receive("updates");
  ASSERT_TRUE(receives_waiting("updates", 1));
  EXPECT_FALSE(fourth->done());
  streams_->close_all();
  ASSERT_TRUE(fourth->wait());
  EXPECT_EQ(fourth->value(), std::nullopt);
}

TEST_F(OutputStreamsTest, WaitingReceivesTakeLaterEventsOldestFirst) {
  add("updates");
  ASSERT_TRUE(start("custom").ok());
  Receive first = receive("updates");
  ASSERT_TRUE(receives_waiting("updates", 1));
  Receive second = receive("updates");
  // Waiting for the first to park before starting the second fixes their order in the queue's
  // waiters.
  ASSERT_TRUE(receives_waiting("updates", 2));
  streams_->send("updates", "a");
  streams_->send("updates", "b");
  // The receive that waited first gets the first event sent.
  ASSERT_TRUE(first->wait());
  ASSERT_TRUE(second->wait());
  EXPECT_EQ(first->value(), Json("a"));
  EXPECT_EQ(second->value(), Json("b"));
}

TEST_F(OutputStreamsTest, SecondStartEmptiesEveryStream) {
  add("a");
  add("b");
  ASSERT_TRUE(start("custom").ok());
  streams_->send("a", "old");
  streams_->send("b", "old");
  // The second start replaces both streams with empty ones and closes the old ones, so "old" is
  // lost from both.
  ASSERT_TRUE(start(" custom ").ok());
  streams_->send("a", "new");
  EXPECT_EQ(receive_now("a"), Json("new"));
  Receive b = receive("b");
  ASSERT_TRUE(receives_waiting("b", 1));
  streams_->close_all();
  ASSERT_TRUE(b->wait());
  EXPECT_EQ(b->value(), std::nullopt);
}

TEST_F(OutputStreamsTest, DroppedStreamKeepsItsEventsOnlyForEarlierLookups) {
  add("updates");
  ASSERT_TRUE(start("custom").ok());
  streams_->send("updates", 1);
  streams_->send("updates", 2);
  std::shared_ptr<StreamEventQueue> looked_up = streams_->find_stream("updates");
  ASSERT_NE(looked_up, nullptr);
  // Drops the stream from the registry, but looked_up still reaches the closed queue and its two
  // events.
  streams_->close_all();
  EXPECT_EQ(receive_now("updates"), std::nullopt);

  auto drained = loop_.spawn([](std::shared_ptr<StreamEventQueue> q) -> asio::awaitable<std::vector<Json>> {
    std::vector<Json> got;
    while (std::optional<Json> e = co_await q->pop()) got.push_back(*e);
    co_return got;
  }(looked_up));
  ASSERT_TRUE(drained->wait());
  EXPECT_EQ(drained->value(), (std::vector<Json>{1, 2}));
}

TEST_F(OutputStreamsTest, ReleasingTheRegistryEndsAWaitingReceive) {
  add("updates");
  ASSERT_TRUE(start("custom").ok());
  Receive waiting = receive("updates");
  ASSERT_TRUE(receives_waiting("updates", 1));
  // The spawned receive dropped its copy, so this releases the registry; its destruction closes
  // the stream.
  streams_.reset();
  ASSERT_TRUE(waiting->wait());
  EXPECT_EQ(waiting->value(), std::nullopt);
}

// --- Concurrency -------------------------------------------------------------

// Receives from `name` until `stop`, yielding when there is nothing;
// returns what it got, in order.
asio::awaitable<std::vector<Json>> receive_until(std::shared_ptr<StreamRegistry> streams,
                                                 std::string name, const std::atomic<bool>& stop) {
  std::vector<Json> got;
  // Each pass looks the stream up again, so after a restart the receiver follows the new stream.
  while (!stop.load(std::memory_order_acquire)) {
    if (std::optional<Json> event = co_await receive_stream(streams, name)) {
      got.push_back(std::move(*event));
    } else {
      // While off or after a close, yields to the executor instead of looping without letting
      // other work run.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
  co_return got;
}

// Sends, restarts, closes, registers and receives at once; each receiver
// must see each sender's events in the order they were sent.
TEST(OutputStreamsConcurrencyTest, OperationsFromManyThreadsKeepPerSenderOrder) {
  constexpr int kSenders = 2;
  constexpr int kPerSender = 2000;
  LocalLoop loop(2);
  CustomStreamNames names;
  auto streams = std::make_shared<StreamRegistry>();
  ASSERT_TRUE(names.add("s").ok());
  ASSERT_TRUE(streams->start_stream("custom", names).ok());
  std::atomic<bool> stop{false};
  auto first = loop.spawn(receive_until(streams, "s", stop));
  auto second = loop.spawn(receive_until(streams, "s", stop));

  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    // Each event is [sender, index], so a receiver can check its order per sender.
    threads.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) streams->send("s", Json{s, i});
    });
  }
  // Churns the registry during the sends: it grows the names, restarts, turns streaming off every
  // tenth pass and tries a refused mode. The last start leaves streaming on.
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(names.add("extra" + std::to_string(i % 7)).ok());
      ASSERT_TRUE(streams->start_stream("custom", names).ok());
      if (i % 10 == 0) streams->close_all();
      if (i % 10 == 1) {
        ASSERT_FALSE(streams->start_stream("bad", names).ok());
      }
    }
    ASSERT_TRUE(streams->start_stream("custom", names).ok());
  });
  for (std::thread& t : threads) t.join();
  // Stopped before the final close, so each receiver, once its pending pop ends, leaves its loop
  // instead of waiting again.
  stop.store(true, std::memory_order_release);
  streams->close_all();
  ASSERT_TRUE(first->wait());
  ASSERT_TRUE(second->wait());

  for (const std::vector<Json>& got : {first->value(), second->value()}) {
    std::vector<int> last(kSenders, -1);
    for (const Json& event : got) {
      const int sender = event[0].get<int>();
      const int index = event[1].get<int>();
      // Events may be lost across restarts or split between the two receivers. Strictly rising
      // indices still rule out duplicates and reordering within a sender.
      EXPECT_LT(last[sender], index);
      last[sender] = index;
    }
  }
}

}  // namespace
}  // namespace flowloom
