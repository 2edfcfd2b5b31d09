// Helpers shared by the tests of the C interface.
#ifndef FLOWLOOM_LIB_C_C_API_TEST_SUPPORT_H_
#define FLOWLOOM_LIB_C_C_API_TEST_SUPPORT_H_

#include <cstdlib>
#include <cstring>
#include <string>

#include "flowloom_tarn_core.h"

namespace flowloom::c_api_testing {

// Takes ownership of a response text, releases it and returns a copy
// ("<null>" for a null text).
inline std::string take(char* response) {
  std::string text = response == nullptr ? "<null>" : response;
  rc_string_free(response);
  return text;
}

// A copy of `text` in memory from malloc(), as a callback returns its envelope.
inline char* malloc_copy(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace flowloom::c_api_testing

#endif  // FLOWLOOM_LIB_C_C_API_TEST_SUPPORT_H_
