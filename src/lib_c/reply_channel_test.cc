/*
 * Checks both ends of a ReplyChannel: a sent string reaches receive(), and a Sender destroyed
 * without sending makes receive() return nullopt.
 */
#include "reply_channel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace flowloom::detail {
namespace {

TEST(ReplyChannel, DeliversTheValueOrReportsAVanishedSender) {
  ReplyChannel<std::string> answered;
  std::thread sender([s = answered.sender()]() mutable { s.send("state"); });
  EXPECT_EQ(answered.receive(), "state");
  sender.join();

  ReplyChannel<std::string> dropped;
  // Destroying the unused captured Sender closes the channel with no value.
  std::thread dies([s = dropped.sender()]() mutable { (void)s; });
  EXPECT_EQ(dropped.receive(), std::nullopt);
  dies.join();
}

}  // namespace
}  // namespace flowloom::detail
