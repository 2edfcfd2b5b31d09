// JSON text → value → compact text: every text the parser accepts is written
// back as text that parses to the same value and is written identically, and
// where nlohmann's own parser accepts the text too, both read the same value.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  flowloom::Result<flowloom::Json> value = flowloom::parse_json(text);
  if (!value) return 0;
  const std::string written = flowloom::to_json_text(*value);
  flowloom::Result<flowloom::Json> reparsed = flowloom::parse_json(written);
  if (!reparsed || flowloom::to_json_text(*reparsed) != written) std::abort();
  const nlohmann::json independent = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!independent.is_discarded() && independent != *value) std::abort();
  return 0;
}
