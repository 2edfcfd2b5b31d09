/*
 * Checks the process-wide node pool against the same size rule it is built with, and that its jobs
 * start in submission order on its named threads.
 */
#include "engine/runtime/node_pool.h"

#include <gtest/gtest.h>

#include "engine/runtime/pool_size.h"
#include "engine/testing/pool_order_check.h"

namespace flowloom {
namespace {

TEST(NodePoolTest, SizeComesFromTheEnvironmentWithProcessorDefault) {
  EXPECT_EQ(node_pool_size(), pool_size_from_env("FLOWLOOM_NODE_POOL_SIZE", default_pool_size(4)));
}

TEST(NodePoolTest, JobsStartInSubmissionOrderOnFlowloomNodeThreads) {
  testing::expect_fifo_on_named_threads(
      [](std::unique_ptr<PoolJob> job) { return node_pool_execute(std::move(job)); },
      static_cast<int>(node_pool_size()), "flowloom-node-", /*followers=*/4);
}

}  // namespace
}  // namespace flowloom
