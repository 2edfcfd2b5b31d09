// Helpers shared by the tests of the C interface.
#ifndef FLOWLOOM_ENGINE_TESTING_C_API_TEST_SUPPORT_H_
#define FLOWLOOM_ENGINE_TESTING_C_API_TEST_SUPPORT_H_

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

// A C callback driven by a C++ function of (node, arg, state) → envelope;
// its user_data is a Handler*.
using Handler = std::function<std::string(const std::string&, const nlohmann::json&, const nlohmann::json&)>;

inline char* call_handler(void* user_data, const char* node, const char* arg, const char* state) {
  auto& handler = *static_cast<Handler*>(user_data);
  return malloc_copy(handler(node, nlohmann::json::parse(arg), nlohmann::json::parse(state)));
}

// A completed envelope; `{}` converts to null, an update without fields.
inline std::string completed(const nlohmann::json& update, const nlohmann::json& sends = nlohmann::json::array()) {
  const nlohmann::json fields = update.is_null() ? nlohmann::json::object() : update;
  return nlohmann::json{{"ok", true}, {"payload", {{"update", fields}, {"sends", sends}}}}.dump();
}

// A fresh engine for each test, freed after it.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { engine_ = rc_engine_new(); }
  void TearDown() override { rc_engine_free(engine_); }
  rc_engine* engine_ = nullptr;
};

}  // namespace flowloom::c_api_testing

#endif  // FLOWLOOM_ENGINE_TESTING_C_API_TEST_SUPPORT_H_
