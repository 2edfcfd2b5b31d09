// Response texts: the JSON envelopes that the rc_ functions return.
//
// Ownership: a response text is one malloc() allocation, NUL-terminated,
// holding one compact JSON object. Inside the library it is held by a
// ResponseText; an rc_ function hands it to the host with release(), after
// which the host owns it until rc_string_free() (free_response_text) gives
// it back. Invariant: a response text never contains a NUL byte before its
// terminator; a text that would is replaced by {"error":"NUL byte in output"}.
// Memory exhaustion throws std::bad_alloc (an internal failure, see guard.h).
// Thread safety: pure functions; any thread.
#ifndef FLOWLOOM_LIB_C_RESPONSE_H_
#define FLOWLOOM_LIB_C_RESPONSE_H_

#include <memory>
#include <string>
#include <string_view>

#include "engine/base/result.h"
#include "flowloom_tarn_core.h"

namespace flowloom::detail {

// Releases a response text: clears its first byte, then free()s it. Null is
// ignored. Only texts made by this file may be given to it.
void free_response_text(char* text);

struct ResponseTextDeleter {
  void operator()(char* text) const { free_response_text(text); }
};
using ResponseText = std::unique_ptr<char, ResponseTextDeleter>;

// Copies `envelope` into a new response text, applying the NUL rule.
ResponseText make_response_text(std::string_view envelope);

// {"ok":true}
ResponseText ok_response();
// {"ok":true,"state":<state_json>}; `state_json` is a compact JSON object text.
ResponseText state_response(std::string_view state_json);
// {"ok":true,"event":<event_json>}; `event_json` is a compact JSON text.
ResponseText event_response(std::string_view event_json);
// {"ok":true,"has_event":true,"event":<event_json>}
ResponseText stream_event_response(std::string_view event_json);
// {"ok":true,"has_event":false}
ResponseText no_stream_event_response();
// {"ok":true,"event":null}
ResponseText no_run_event_response();
// {"ok":true,"end":true}
ResponseText run_events_ended_response();
// {"ok":true,"done":false}
ResponseText run_going_on_response();
// {"ok":true,"done":true,"state":<state_json>}
ResponseText run_done_response(std::string_view state_json);
// {"ok":false,"error":"<message>"} with `message` written by write_json_string.
ResponseText error_response(std::string_view message);
// {"ok":false,"error":"null engine pointer"}
ResponseText null_engine_response();
// The response for a handle that usable_engine() refused: null, or made
// before a fork().
ResponseText unusable_engine_response(const rc_engine* handle);
// ok_response() for success, error_response(message) for failure.
ResponseText status_response(const Status& status);

// The answers of the library's own rc_ extensions name each failure's kind:
// {"ok":false,"error":"<message>","code":"<code>"} (error_code_name).
ResponseText coded_error_response(const Error& error);
// ok_response() for success, coded_error_response() for failure.
ResponseText coded_status_response(const Status& status);
// An extension's refusal of its caller's input.
inline ResponseText invalid_request_response(std::string message) {
  return coded_error_response(Error{std::move(message), ErrorCode::kInvalidRequest});
}

}  // namespace flowloom::detail

#endif  // FLOWLOOM_LIB_C_RESPONSE_H_
