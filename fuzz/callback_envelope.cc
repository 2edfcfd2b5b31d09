// Callback-envelope decoding: any text becomes an outcome, never a crash.
#include <cstdint>
#include <string>
#include <string_view>

#include "lib_c/callback_envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)flowloom::decode_callback_envelope(text, "node");
  return 0;
}
