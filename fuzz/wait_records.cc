// Wait-record decoding: every decoder takes any text and either decodes it or
// reports an error; the debug renderings of what it decodes never fail.
#include <cstdint>
#include <string_view>

#include "engine/waits/wait_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto condition = flowloom::parse_wait_condition(text)) (void)flowloom::debug_string(*condition);
  if (auto all_of = flowloom::parse_all_of_condition(text)) (void)flowloom::validate_conditions(all_of->conditions);
  if (auto any_of = flowloom::parse_any_of_condition(text)) (void)flowloom::validate_conditions(any_of->conditions);
  (void)flowloom::parse_wait_request(text);
  return 0;
}
