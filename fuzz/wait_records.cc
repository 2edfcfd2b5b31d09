// Wait-record decoding: every decoder takes any text and either decodes it or
// refuses it with a positioned message ("... at line L column C"); a decoded
// record written back as JSON decodes to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/waits/wait_records.h"
#include "record_text.h"

namespace {

using flowloom::fuzzing::is_positioned_message;

template <class T>
void expect_positioned_refusal(const flowloom::Result<T>& result) {
  if (!result && !is_positioned_message(result.error())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace flowloom;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto condition = parse_wait_condition(text);
  expect_positioned_refusal(condition);
  if (condition) {
    (void)debug_string(*condition);
    auto again = parse_wait_condition(to_json_text(fuzzing::condition_value(*condition)));
    if (!again || !(*again == *condition)) std::abort();
  }

  auto all_of = parse_all_of_condition(text);
  expect_positioned_refusal(all_of);
  if (all_of) {
    (void)validate_conditions(all_of->conditions);
    auto again = parse_all_of_condition(to_json_text(fuzzing::conditions_value(all_of->conditions)));
    if (!again || again->conditions != all_of->conditions) std::abort();
  }

  auto any_of = parse_any_of_condition(text);
  expect_positioned_refusal(any_of);
  if (any_of) {
    (void)validate_conditions(any_of->conditions);
    auto again = parse_any_of_condition(to_json_text(fuzzing::conditions_value(any_of->conditions)));
    if (!again || again->conditions != any_of->conditions) std::abort();
  }

  auto request = parse_wait_request(text);
  expect_positioned_refusal(request);
  if (request) {
    auto again = parse_wait_request(to_json_text(fuzzing::request_value(*request)));
    if (!again || !fuzzing::same_request(*again, *request)) std::abort();
  }
  return 0;
}
