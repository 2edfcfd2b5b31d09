// The frame shared by every rc_ function: input decoding, response texts and
// the exception guard.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "c_strings.h"
#include "guard.h"
#include "response.h"

namespace flowloom::detail {
namespace {

using namespace std::string_view_literals;

// ---------------------------------------------------------------------------
// Input decoding

struct DecodeCase {
  const char* label;
  const char* input;
  // The label is shown through SCOPED_TRACE, so a failure names its case.
  const char* error;  // nullptr: decodes to the input unchanged
};

// Invalid inputs report the fault kind and the byte index where the bad sequence starts. Input
// that ends partway through a sequence is reported as "incomplete"; a sequence broken by a later
// byte is reported as "invalid ... of N bytes".
const DecodeCase kDecodeCases[] = {
    {"null pointer", nullptr, "Received null pointer"},
    {"empty", "", nullptr},
    {"ascii", "channel-1 {\"a\":[1,2]}", nullptr},
    {"two three and four byte sequences", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80", nullptr},
    {"range boundaries",
     "\x7F \xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF "
     "\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF",
     nullptr},
    {"stray continuation", "a\x80",
     "Invalid UTF-8 input string: invalid utf-8 sequence of 1 bytes from index 1"},
    {"lead C0", "\xC0\x80",
     "Invalid UTF-8 input string: invalid utf-8 sequence of 1 bytes from index 0"},
    {"lead C1", "\xC1\xBF",
     "Invalid UTF-8 input string: invalid utf-8 sequence of 1 bytes from index 0"},
    {"overlong three bytes", "\xE0\x9F\xBF",
     "Invalid UTF-8 input string: invalid utf-8 sequence of 1 bytes from index 0"},
    {"overlong four bytes", "\xF0\x8F\xBF\xBF",
     "Invalid UTF-8 input string: invalid utf-8 sequence of 1 bytes from index 0"},
    {"surrogate low end", "x\xED\xA0\x80",
     "Invalid UTF-8 input string: invalid utf-8 sequence of 1 bytes from index 1"},
    {"surrogate high end", "\xED\xBF\xBF",
     "Invalid UTF-8 input string: invalid utf-8 sequence of 1 bytes from index 0"},
    {"above U+10FFFF", "\xF4\x90\x80\x80",
     "Invalid UTF-8 input string: invalid utf-8 sequence of 1 bytes from index 0"},
    {"lead F5", "\xF5\x80\x80\x80",
     "Invalid UTF-8 input string: invalid utf-8 sequence of 1 bytes from index 0"},
    {"lead FF alone at the end", "ab\xFF",
     "Invalid UTF-8 input string: invalid utf-8 sequence of 1 bytes from index 2"},
    {"index counts bytes, not characters", "\xC3\xA9\xE2\x9C\x93\xFF",
     "Invalid UTF-8 input string: invalid utf-8 sequence of 1 bytes from index 5"},
    {"two byte lead then ascii", "x\xC3(",
     "Invalid UTF-8 input string: invalid utf-8 sequence of 1 bytes from index 1"},
    {"three byte sequence broken at its third byte", "ab\xE2\x82" "A",
     "Invalid UTF-8 input string: invalid utf-8 sequence of 2 bytes from index 2"},
    {"four byte sequence broken at its third byte", "\xF0\x9F" "A",
     "Invalid UTF-8 input string: invalid utf-8 sequence of 2 bytes from index 0"},
    {"four byte sequence broken at its fourth byte", "\xF0\x9F\x98" "A",
     "Invalid UTF-8 input string: invalid utf-8 sequence of 3 bytes from index 0"},
    {"ends after a two byte lead", "ab\xC3",
     "Invalid UTF-8 input string: incomplete utf-8 byte sequence from index 2"},
    {"ends inside a three byte sequence", "\xE2\x82",
     "Invalid UTF-8 input string: incomplete utf-8 byte sequence from index 0"},
    {"ends inside a four byte sequence", "z\xF0\x9F\x98",
     "Invalid UTF-8 input string: incomplete utf-8 byte sequence from index 1"},
    {"ends after a bad second byte", "\xE0\x80",
     "Invalid UTF-8 input string: invalid utf-8 sequence of 1 bytes from index 0"},
    {"ends after a surrogate start", "\xED\xA0",
     "Invalid UTF-8 input string: invalid utf-8 sequence of 1 bytes from index 0"},
};

// For accepted inputs, the view must point at the caller's own bytes. The decoded value is
// borrowed, so it is valid only while the caller's string lives.
TEST(DecodeInputTest, AcceptsUtf8AndDescribesEachFault) {
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(c.label);
    const Result<std::string_view> decoded = decode_input(c.input);
    if (c.error == nullptr) {
      ASSERT_TRUE(decoded.ok()) << decoded.error();
      EXPECT_EQ(decoded.value(), std::string_view(c.input));
      EXPECT_EQ(decoded.value().data(), c.input);  // borrowed, not copied
    } else {
      ASSERT_FALSE(decoded.ok());
      EXPECT_EQ(decoded.error(), c.error);
    }
  }
}

// ---------------------------------------------------------------------------
// Response texts

std::string text_of(const ResponseText& response) { return std::string(response.get()); }

// status_response maps success to the bare ok envelope and an Error to an error envelope carrying
// its message unchanged.
TEST(ResponseTest, EnvelopeShapes) {
  EXPECT_EQ(text_of(ok_response()), R"({"ok":true})");
  EXPECT_EQ(text_of(state_response(R"({"a":"1"})")), R"({"ok":true,"state":{"a":"1"}})");
  EXPECT_EQ(text_of(event_response(R"({"condition":"x"})")),
            R"({"ok":true,"event":{"condition":"x"}})");
  EXPECT_EQ(text_of(stream_event_response("[1,null]")),
            R"({"ok":true,"has_event":true,"event":[1,null]})");
  EXPECT_EQ(text_of(no_stream_event_response()), R"({"ok":true,"has_event":false})");
  EXPECT_EQ(text_of(null_engine_response()), R"({"ok":false,"error":"null engine pointer"})");
  EXPECT_EQ(text_of(status_response(Status::success())), R"({"ok":true})");
  EXPECT_EQ(text_of(status_response(Error{"Unknown channel `c`"})),
            R"({"ok":false,"error":"Unknown channel `c`"})");
}

TEST(ResponseTest, ErrorMessageIsEscapedExactlyAndParsesBack) {
  // Quotation marks as a parser's message quotes the offending text, every
  // control byte class, DEL and non-ASCII text.
  const std::string message =
      "unexpected \"x\" in C:\\dir\b\t\n\f\r\x01\x1F\x7F caf\xC3\xA9 \xF0\x9F\x98\x80";
  const ResponseText response = error_response(message);
  EXPECT_EQ(text_of(response),
            "{\"ok\":false,\"error\":\"unexpected \\\"x\\\" in C:\\\\dir\\b\\t\\n\\f\\r"
            "\\u0001\\u001f\x7F caf\xC3\xA9 \xF0\x9F\x98\x80\"}");

  const nlohmann::json parsed = nlohmann::json::parse(response.get());
  EXPECT_EQ(parsed, (nlohmann::json{{"ok", false}, {"error", message}}));
}

TEST(ResponseTest, NulByteInMessageIsEscapedNotCut) {
  const ResponseText response = error_response("a\0b"sv);
  EXPECT_EQ(text_of(response), R"({"ok":false,"error":"a\u0000b"})");
  EXPECT_EQ(nlohmann::json::parse(response.get())["error"].get<std::string>(),
            std::string("a\0b"sv));
}

// A response is read as a C string, so any raw NUL would silently truncate it for the caller.
// Wherever the NUL sits (first, middle or last), the whole text is replaced by this fixed
// envelope, which has no "ok" member.
TEST(ResponseTest, TextHoldingANulByteIsReplaced) {
  constexpr const char* kReplacement = R"({"error":"NUL byte in output"})";
  EXPECT_EQ(text_of(state_response("{\"a\":\"\0\"}"sv)), kReplacement);
  EXPECT_EQ(text_of(event_response("\"x\0\""sv)), kReplacement);
  EXPECT_EQ(text_of(stream_event_response("\0"sv)), kReplacement);
  EXPECT_EQ(text_of(make_response_text("\0{\"ok\":true}"sv)), kReplacement);
  EXPECT_EQ(text_of(make_response_text("{\"ok\":true}\0"sv)), kReplacement);
}

// free_response_text must accept null. release() hands over malloc'd memory, which must be freed
// with free().
TEST(ResponseTest, FreeIgnoresNullAndReleasesMallocTexts) {
  free_response_text(nullptr);
  // A text released with free(): a mismatched allocator shows under the
  // address sanitizer build.
  free_response_text(ok_response().release());
}

// ---------------------------------------------------------------------------
// Guard

TEST(GuardTest, PassesResultsThrough) {
  // guarded_call returns the callable's value unchanged and also accepts callables that return
  // void.
  EXPECT_EQ(guarded_call([] { return 42; }), 42);
  int calls = 0;
  guarded_call([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  // A ResponseText built from a raw pointer takes ownership of it again, so the text is freed at
  // the end of the scope.
  const ResponseText response(guarded_call([] { return ok_response().release(); }));
  EXPECT_EQ(text_of(response), R"({"ok":true})");
}

struct NotAStdException {};

TEST(GuardDeathTest, ExceptionIsReportedAndAborts) {
  // gtest's "threadsafe" style re-runs the test binary for each death check, which avoids forking
  // a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An exception escaping the guard is written to stderr with its what() text, and the process is
  // then aborted. A non-standard exception prints "unknown exception" instead.
  EXPECT_EXIT(guarded_call([]() -> int { throw std::runtime_error("broken invariant"); }),
              testing::KilledBySignal(SIGABRT),
              "flowloom_tarn_core: internal failure: broken invariant\n");
  EXPECT_EXIT(guarded_call([] { throw NotAStdException{}; }), testing::KilledBySignal(SIGABRT),
              "flowloom_tarn_core: internal failure: unknown exception\n");
}

// Thread cancellation unwinds through the guard: the thread ends, its
// destructors run, and the process is not aborted.
std::atomic<bool> cancelled_scope_unwound{false};
// These are globals because the pthread start routine cannot capture state. They are atomic
// because they are written on the other thread and read after the join.
std::atomic<bool> code_after_exit_ran{false};

struct MarksUnwound {
  ~MarksUnwound() { cancelled_scope_unwound.store(true); }
};

void* exit_inside_guard(void*) {
  guarded_call([] {
    MarksUnwound marker;
    pthread_exit(nullptr);
  });
  // This flag stays false only if the guard lets the thread exit continue instead of swallowing it
  // and returning normally.
  code_after_exit_ran.store(true);
  return nullptr;
}

// Non-positive or unparsable values fall back to 1, since atof returns 0 on junk. A value of "2.5"
// turns the 5-second wait into 12 seconds after the cast to time_t.
double timeout_multiplier() {
  const char* value = std::getenv("FLOWLOOM_TEST_TIMEOUT_MULTIPLIER");
  const double multiplier = value != nullptr ? std::atof(value) : 1.0;
  return multiplier > 0 ? multiplier : 1.0;
}

TEST(GuardTest, ThreadExitUnwindsThroughTheGuard) {
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, exit_inside_guard, nullptr), 0);
  timespec deadline{};
  // pthread_timedjoin_np takes an absolute CLOCK_REALTIME deadline, so the wait is added to the
  // current time and not passed as a duration.
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += static_cast<time_t>(5 * timeout_multiplier());
  // A nonzero result, such as a timeout, means the exit did not end the thread within the
  // deadline.
  ASSERT_EQ(pthread_timedjoin_np(thread, nullptr, &deadline), 0) << "thread did not end";
  EXPECT_TRUE(cancelled_scope_unwound.load());
  EXPECT_FALSE(code_after_exit_ran.load());
}

}  // namespace
}  // namespace flowloom::detail
