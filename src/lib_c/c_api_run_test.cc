// End-to-end tests of the C interface through its exported functions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "engine/testing/c_api_test_support.h"
#include "flowloom_tarn_core.h"

namespace {

using nlohmann::json;

using namespace flowloom::c_api_testing;

// Fixture that wraps rc_run_graph_json on the inherited engine_. The Handler's address goes in as
// user data and call_handler as the C callback, and take turns the returned C string into a
// std::string.
class CApiRun : public EngineTest {
 protected:
  // stream_mode and locks default to null, which every successful run here treats as absent.
  std::string run(const char* entry, const char* finish, const char* state, const char* input, Handler handler,
                  const char* stream_mode = nullptr, const char* locks = nullptr) {
    // Passing &handler is enough because rc_run_graph_json returns only with the run's final
    // answer, so the local handler outlives every callback.
    return take(rc_run_graph_json(engine_, entry, finish, state, input, stream_mode, locks, &handler, call_handler));
  }
};

// Chain a → b → c: each node's completed answer carries its state update and the sends that pick
// the next node, and the run stops after the finish node c.
TEST_F(CApiRun, RunsAGraphAndCountsUpdates) {
  std::string answer = run("a", "c", R"({"n":1,"s":"x"})", R"({"go":true})",
                           [](const std::string& node, const json& arg, const json& state) {
                             if (node == "a") {
                               EXPECT_EQ(arg, json({{"go", true}}));
                               // The callback sees each state field as its JSON text: the initial
                               // 1 and "x" arrive as "1" and "\"x\"".
                               EXPECT_EQ(state, json({{"n", "1"}, {"s", "\"x\""}}));
                               // a replaces n with the text "2" and sends to b without an arg.
                               return completed({{"n", "2"}}, json::array({{{"node", "b"}}}));
                             }
                             // b's send carries arg 7 to c, the finish node.
                             if (node == "b") return completed({{"b", "true"}}, json::array({{{"node", "c"}, {"arg", 7}}}));
                             // Only c reaches this point, so arg must be the 7 that b sent.
                             EXPECT_EQ(arg, 7);
                             return completed({{"c", "[1]"}});
                           });
  json reply = json::parse(answer);
  ASSERT_EQ(reply["ok"], true) << answer;
  // The final state keeps the texts that the updates gave, not parsed values.
  EXPECT_EQ(reply["state"]["n"], "2");
  EXPECT_EQ(reply["state"]["c"], "[1]");
  // Three nodes each updated a field, so at least two must be counted; the test bounds the count
  // only from below.
  EXPECT_GE(rc_get_updated_state_field_count(engine_), 2u);
}

// Argument checks run before any callback and in a fixed order, so each answer names the first bad
// argument.
TEST_F(CApiRun, ArgumentDecodingOrderAndMessages) {
  // Fails the test if any of the refused calls below ever reaches a node.
  Handler never = [](const std::string&, const json&, const json&) -> std::string {
    ADD_FAILURE() << "callback must not run";
    return "";
  };
  // With every argument null, the engine pointer is the one reported.
  EXPECT_EQ(take(rc_run_graph_json(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)),
            R"({"ok":false,"error":"null engine pointer"})");
  // A real engine with a null callback is refused before any string argument is decoded.
  EXPECT_EQ(take(rc_run_graph_json(engine_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)),
            R"({"ok":false,"error":"null callback pointer"})");
  // Each row breaks one argument while the arguments checked earlier are valid, so the expected
  // message shows how far decoding got: null entry, an incomplete UTF-8 sequence, trailing text
  // after the state, an empty input, a locks list instead of a map, and an unknown stream mode.
  struct Case {
    const char* entry;
    const char* state;
    const char* input;
    const char* mode;
    const char* locks;
    const char* answer;
  } cases[] = {
      {nullptr, "{}", "null", nullptr, nullptr, R"({"ok":false,"error":"Received null pointer"})"},
      {"\xC3", "{}", "null", nullptr, nullptr,
       R"({"ok":false,"error":"Invalid UTF-8 input string: incomplete utf-8 byte sequence from index 0"})"},
      {"a", "{} x", "null", nullptr, nullptr,
       R"({"ok":false,"error":"invalid initial_state JSON: trailing characters at line 1 column 4"})"},
      {"a", "{}", "", nullptr, nullptr,
       R"({"ok":false,"error":"invalid initial_input JSON: EOF while parsing a value at line 1 column 0"})"},
      {"a", "{}", "null", nullptr, "[]",
       R"({"ok":false,"error":"invalid node_locked_fields JSON: invalid type: sequence, expected a map at line 1 column 2"})"},
      {"a", "{}", "null", "other", nullptr,
       R"({"ok":false,"error":"unsupported stream_mode `other`, only `custom` is supported"})"},
  };
  // The finish "z" never matters: every row is refused before a run starts.
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.entry, "z", c.state, c.input, never, c.mode, c.locks), c.answer);
  }
  // "[1]" is valid JSON, so the object check comes after parsing and gets a message of its own.
  EXPECT_EQ(run("a", "z", "[1]", "null", never), R"({"ok":false,"error":"initial_state must be a JSON object"})");
  // No run started, so no updated fields were counted.
  EXPECT_EQ(rc_get_updated_state_field_count(engine_), 0u);
}

// A C callback that gives back null instead of an answer text.
char* return_null(void*, const char*, const char*, const char*) { return nullptr; }
// malloc_copy gives a heap copy of an answer holding a byte that is not valid UTF-8. The literal
// is split so that b is not read as part of the \xFF hex escape.
char* return_bad_utf8(void*, const char*, const char*, const char*) { return malloc_copy("{\"ok\":false,\"error\":\"a\xFF" "b\"}"); }

TEST_F(CApiRun, CallbackResultsBecomeNodeFailures) {
  // User data may be null here because these callbacks ignore it; a null answer becomes a failure
  // naming the node.
  EXPECT_EQ(take(rc_run_graph_json(engine_, "n", "n", "{}", "null", nullptr, nullptr, nullptr, return_null)),
            R"({"ok":false,"error":"callback returned null for `n`"})");
  // The callback's own failure answer comes back as the run's answer, with the invalid byte
  // replaced by the UTF-8 replacement character; the split literal again stops b joining the
  // escape.
  EXPECT_EQ(take(rc_run_graph_json(engine_, "n", "n", "{}", "null", nullptr, nullptr, nullptr, return_bad_utf8)),
            "{\"ok\":false,\"error\":\"a\xEF\xBF\xBD" "b\"}");
  std::string answer = run("a", "z", "{}", "null", [](const std::string& node, const json&, const json&) {
    // The length 3 keeps the embedded NUL in the send's node name, which the engine refuses at
    // position 1.
    if (node == "a") return completed(json::object(), json::array({{{"node", std::string("b\0c", 3)}}}));
    return completed(json::object());
  });
  EXPECT_EQ(answer, R"({"ok":false,"error":"invalid node name: nul byte found in provided data at position: 1"})");
}

// The stream is read while the run is live, and the reader stops only when the run closes the
// stream.
TEST_F(CApiRun, StreamsAreReadDuringTheRunAndClosedAfterIt) {
  // The padded name is trimmed: events are sent and read under "updates".
  take(rc_add_custom_output_stream(engine_, " updates "));
  std::atomic<int> received_count{0};
  std::vector<std::string> received;
  std::thread reader;
  std::string answer = run("a", "a", "{}", "null",
                           [&](const std::string&, const json&, const json&) {
                             // The reader starts inside the callback, so it runs during the run.
                             // The test relies on each receive waiting for an event until the
                             // stream closes, so a has_event false reply means the stream is
                             // closed.
                             reader = std::thread([&] {
                               for (;;) {
                                 std::string r = take(rc_receive_stream_json(engine_, "updates"));
                                 if (r == R"({"ok":true,"has_event":false})") break;
                                 received.push_back(r);
                                 ++received_count;
                               }
                             });
                             // Sends the texts "0", "1" and "2" as three events.
                             for (int i = 0; i < 3; ++i) {
                               take(rc_send_custom_stream_event(engine_, "updates", std::to_string(i).c_str()));
                             }
                             // The node finishes only once the host has read the events.
                             auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                             // received_count is atomic because the reader thread writes it while
                             // this thread polls it. The 10-second deadline lets the node finish
                             // even if events never arrive.
                             while (received_count < 3 && std::chrono::steady_clock::now() < deadline) {
                               std::this_thread::sleep_for(std::chrono::milliseconds(1));
                             }
                             return completed(json::object());
                           },
                           "  custom\t");
  // reader is assigned inside the callback, which has returned by now, so it is joinable here.
  reader.join();  // ends because the run closed the streams
  EXPECT_EQ(answer, R"({"ok":true,"state":{}})");
  // received is read only after join, so it is never read while the reader thread still writes it.
  ASSERT_EQ(received.size(), 3u);
  // The third event's text "2" comes back as the JSON number 2.
  EXPECT_EQ(received[2], R"({"ok":true,"has_event":true,"event":2})");
  // Once the stream is closed, a receive answers with no event at once.
  EXPECT_EQ(take(rc_receive_stream_json(engine_, "updates")), R"({"ok":true,"has_event":false})");
}

// Two runs at once on one engine keep separate states: each passes its own input from a to b.
TEST_F(CApiRun, TwoThreadsRunOnOneEngine) {
  auto body = [](const std::string& node, const json& arg, const json&) {
    // arg.dump() turns the input 1 or 2 into the text "1" or "2", stored under who and forwarded
    // to b.
    if (node == "a") return completed({{"who", arg.dump()}}, json::array({{{"node", "b"}, {"arg", arg}}}));
    return completed({{"b", arg.dump()}});
  };
  std::string first, second;
  std::thread t1([&] { first = run("a", "b", "{}", "1", body); });
  std::thread t2([&] { second = run("a", "b", "{}", "2", body); });
  t1.join();
  t2.join();
  // Each answer holds only its own run's values, with keys listed b before who.
  EXPECT_EQ(first, R"({"ok":true,"state":{"b":"1","who":"1"}})");
  EXPECT_EQ(second, R"({"ok":true,"state":{"b":"2","who":"2"}})");
}

TEST_F(CApiRun, ChannelsAndWaits) {
  // Publishing needs a registered channel.
  EXPECT_EQ(take(rc_publish_json(engine_, "c", "1")), R"({"ok":false,"error":"Unknown channel `c`"})");
  EXPECT_EQ(take(rc_add_async_channel(engine_, "c")), R"({"ok":true})");
  // A value must be exactly one JSON document; the trailing whitespace on the next call is
  // accepted.
  EXPECT_EQ(take(rc_publish_json(engine_, "c", "42 x")),
            R"({"ok":false,"error":"invalid JSON value: trailing characters at line 1 column 4"})");
  EXPECT_EQ(take(rc_publish_json(engine_, "c", "42 ")), R"({"ok":true})");
  // An empty list of conditions is refused, and an all_of whose conditions are a map instead of a
  // list is refused while parsing.
  EXPECT_EQ(take(rc_wait_any_of_json(engine_, R"({"conditions":[]})")),
            R"({"ok":false,"error":"any_of requires at least one condition"})");
  EXPECT_EQ(take(rc_wait_all_of_json(engine_, R"({"conditions":{}})")),
            R"({"ok":false,"error":"invalid all_of JSON: invalid type: map, expected a sequence at line 1 column 16"})");
  // Conditions can be arrays as well as objects. The queued 42 meets the channel condition at
  // once, so the 10-second timer never fires.
  EXPECT_EQ(take(rc_wait_any_of_json(engine_, R"({"conditions":[["channel","c",1],["timer",10]]})")),
            R"({"ok":true,"event":{"condition":"channel","channel":"c","value":42}})");
  auto start = std::chrono::steady_clock::now();
  // The object form of a timer blocks for about its 0.05 seconds; the 45 ms bound leaves slack for
  // clock rounding.
  EXPECT_EQ(take(rc_wait_any_of_json(engine_, R"({"conditions":[{"kind":"timer","seconds":0.05}]})")),
            R"({"ok":true,"event":{"condition":"timer","seconds":0.05}})");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
  // A publish from another thread ends a blocked wait.
  std::thread publisher([&] {
    // The delay gives the wait below time to block before the value is published.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The object published as {"b":1,"a":2} is delivered with its keys sorted a then b.
    take(rc_publish_json(engine_, "c", R"({"b":1,"a":2})"));
  });
  // all_of with a single channel condition ends as soon as the other thread's publish arrives.
  EXPECT_EQ(take(rc_wait_all_of_json(engine_, R"({"conditions":[{"kind":"channel","channel":"c","min":1}]})")),
            R"({"ok":true,"event":{"condition":"channel","channel":"c","value":{"a":2,"b":1}}})");
  publisher.join();
}

TEST_F(CApiRun, NodesSuspendUntilAHostPublishes) {
  take(rc_add_async_channel(engine_, "approvals"));
  std::thread publisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    take(rc_publish_json(engine_, "approvals", "\"yes\""));
  });
  // On the first call arg has no resume event, so the node suspends on approvals. After the
  // publish the same node is called again with the event under __fl_resume_event__ and its first
  // arg under __fl_resume_arg__.
  std::string answer = run("gate", "gate", "{}", R"({"id":1})", [](const std::string&, const json& arg, const json&) {
    if (!arg.contains("__fl_resume_event__")) {
      return json{{"ok", true}, {"suspend", {{"kind", "condition"}, {"condition", {{"kind", "channel"}, {"channel", "approvals"}, {"min", 1}}}}}}.dump();
    }
    EXPECT_EQ(arg["__fl_resume_arg__"], json({{"id", 1}}));
    // The published "yes" dumps to the text "\"yes\"", which becomes the state value.
    return completed({{"approval", arg["__fl_resume_event__"]["value"].dump()}});
  });
  publisher.join();
  EXPECT_EQ(answer, R"({"ok":true,"state":{"approval":"\"yes\""}})");
}

// Needs no fixture: each function checks the engine pointer before any other argument.
TEST(CApiNull, EveryFunctionAnswersANullEngine) {
  const std::string null_engine = R"({"ok":false,"error":"null engine pointer"})";
  EXPECT_EQ(take(rc_add_async_channel(nullptr, nullptr)), null_engine);
  EXPECT_EQ(take(rc_publish_json(nullptr, nullptr, nullptr)), null_engine);
  EXPECT_EQ(take(rc_wait_all_of_json(nullptr, nullptr)), null_engine);
  EXPECT_EQ(take(rc_wait_any_of_json(nullptr, nullptr)), null_engine);
  EXPECT_EQ(take(rc_start_stream(nullptr, nullptr)), null_engine);
  EXPECT_EQ(take(rc_add_custom_output_stream(nullptr, nullptr)), null_engine);
  EXPECT_EQ(take(rc_send_custom_stream_event(nullptr, nullptr, nullptr)), null_engine);
  EXPECT_EQ(take(rc_receive_stream_json(nullptr, nullptr)), null_engine);
  EXPECT_EQ(take(rc_close_all_streams(nullptr)), null_engine);
}

TEST_F(CApiRun, StreamFunctionMessages) {
  // A null mode is accepted by rc_start_stream.
  EXPECT_EQ(take(rc_start_stream(engine_, nullptr)), R"({"ok":true})");
  // Case matters: "Custom" is refused, while surrounding whitespace is trimmed.
  EXPECT_EQ(take(rc_start_stream(engine_, "Custom")),
            R"({"ok":false,"error":"unsupported stream_mode `Custom`, only `custom` is supported"})");
  // A name of only spaces trims to nothing and is refused.
  EXPECT_EQ(take(rc_add_custom_output_stream(engine_, "  ")),
            R"({"ok":false,"error":"custom output stream name cannot be empty"})");
  // The event text is checked as JSON before the stream name is looked at.
  EXPECT_EQ(take(rc_send_custom_stream_event(engine_, "nowhere", "{")),
            R"({"ok":false,"error":"invalid JSON value: EOF while parsing an object at line 1 column 1"})");
  // A send to a name never added still answers ok, and a receive on it finds no event.
  EXPECT_EQ(take(rc_send_custom_stream_event(engine_, "nowhere", "1")), R"({"ok":true})");
  EXPECT_EQ(take(rc_receive_stream_json(engine_, "nowhere")), R"({"ok":true,"has_event":false})");
  EXPECT_EQ(take(rc_close_all_streams(engine_)), R"({"ok":true})");
}

}  // namespace

namespace {

// A run that fails still closes its streams.
TEST_F(CApiRun, StreamsAreClosedAfterAFailedRun) {
  take(rc_add_custom_output_stream(engine_, "s"));
  std::string answer = run("a", "a", "{}", "null", [](const std::string&, const json&, const json&) {
    // A node's failure answer becomes the run's answer word for word.
    return std::string(R"({"ok":false,"error":"node says no"})");
  }, "custom");
  EXPECT_EQ(answer, R"({"ok":false,"error":"node says no"})");
  // This send comes after the run closed the streams, so the receive below finds nothing.
  take(rc_send_custom_stream_event(engine_, "s", "1"));
  EXPECT_EQ(take(rc_receive_stream_json(engine_, "s")), R"({"ok":true,"has_event":false})");
}

}  // namespace
