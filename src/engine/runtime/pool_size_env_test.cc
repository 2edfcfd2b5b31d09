// Runs with FLOWLOOM_NODE_POOL_SIZE and FLOWLOOM_RUN_POOL_SIZE set (see
// CMakeLists.txt): both pools read their size once per process.
#include <gtest/gtest.h>

#include "engine/runtime/node_pool.h"
#include "engine/runtime/run_loop_pool.h"

namespace flowloom {
namespace {

TEST(PoolSizeFromEnvironmentTest, NodePoolUsesTrimmedPlusValue) {
  EXPECT_EQ(node_pool_size(), 3u);  // FLOWLOOM_NODE_POOL_SIZE=" +3 "
}

TEST(PoolSizeFromEnvironmentTest, RunLoopPoolTreatsZeroAsOne) {
  EXPECT_EQ(run_loop_pool_size(), 1u);  // FLOWLOOM_RUN_POOL_SIZE="0"
}

}  // namespace
}  // namespace flowloom
