// Engine handle lifetime, the counter query and rc_string_free.
#include <gtest/gtest.h>

#include "engine/graph/run_inputs.h"

#include <string>

#include "flowloom_tarn_core.h"
#include "engine_handle.h"
#include "response.h"

namespace {

TEST(CEngineLifetimeTest, NullArgumentsAreIgnored) {
  rc_engine_free(nullptr);
  rc_string_free(nullptr);
  EXPECT_EQ(rc_get_updated_state_field_count(nullptr), 0u);
}

TEST(CEngineLifetimeTest, FreshEngineCountsZeroAndReadsItsOwnCounter) {
  rc_engine* first = rc_engine_new();
  rc_engine* second = rc_engine_new();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(rc_get_updated_state_field_count(first), 0u);

  first->engine.run_parts().updated_fields->fetch_add(3);
  EXPECT_EQ(rc_get_updated_state_field_count(first), 3u);
  EXPECT_EQ(rc_get_updated_state_field_count(second), 0u);

  rc_engine_free(second);
  rc_engine_free(first);
}

TEST(CEngineLifetimeTest, PartsHeldElsewhereOutliveTheHandle) {
  rc_engine* handle = rc_engine_new();
  const flowloom::Engine held = handle->engine;  // as a run holds it
  held.run_parts().updated_fields->fetch_add(2);
  rc_engine_free(handle);
  EXPECT_EQ(held.run_parts().updated_fields.use_count(), 2);  // `held` and this copy
  EXPECT_EQ(held.updated_field_count(), 2u);
}

TEST(CEngineLifetimeTest, StringFreeReleasesResponseTexts) {
  // Released with free(); a mismatched allocator shows under the address
  // sanitizer build.
  rc_string_free(flowloom::detail::ok_response().release());
  rc_string_free(flowloom::detail::error_response("x").release());
}

}  // namespace
