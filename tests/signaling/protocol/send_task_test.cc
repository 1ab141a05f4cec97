// The send task record: polling ports, user values and lookups.
#include "signaling/interface/kivo_signal_send_task.h"

#include <gtest/gtest.h>

#include "signaling/protocol/protocol_fixture.h"

namespace zvmorvik {
namespace {

// getServerAddr is no plain getter: each call returns the current port and moves on to the next,
// wrapping at the end of the list. Starting at 8080, index 1, the order is 8080, 16285, 8000,
// 8080.
TEST(SendTask, PollingPortsRotateFromTheCurrentOne) {
  SendTask task(0x3001);
  JQ_Server server;
  server.ip = 0x0100007F;
  server.port = 8080;
  task.setServerAddr(server);
  task.setPollingPorts({8000, 8080, 16285});
  std::vector<uint32_t> ports;
  for (int i = 0; i < 4; ++i) ports.push_back(task.getServerAddr().port);
  EXPECT_EQ(ports, (std::vector<uint32_t>{8080, 16285, 8000, 8080}));
  // Rotation changes the port alone; the ip is still the one set.
  EXPECT_EQ(task.getServerAddr().ip, 0x0100007Fu);
}

// A port that is not in the list has no place to rotate from. The second read matters: a jump into
// the list would first show there.
TEST(SendTask, PortOutsideTheListStays) {
  SendTask task(0x3001);
  JQ_Server server;
  server.port = 9000;
  task.setServerAddr(server);
  task.setPollingPorts({8000, 8080, 16285});
  EXPECT_EQ(task.getServerAddr().port, 9000u);
  EXPECT_EQ(task.getServerAddr().port, 9000u);
}

TEST(SendTask, InitAndUserValuesAreKept) {
  SendTask task(0x2005);
  ZVCopyOnWriteBuffer packet("abc", 3);
  task.init(42, packet, 5, 500);
  task.setUserPara(7, 8, "x");
  EXPECT_EQ(task.seq(), 42u);
  EXPECT_EQ(task.cmd(), 0x2005u);
  EXPECT_EQ(task.retries(), 5u);
  EXPECT_EQ(task.interval(), 500u);
  EXPECT_EQ(task.buffer(), packet);
  EXPECT_EQ(task.getUserPara().first, 7u);
  EXPECT_EQ(task.getUserPara().second, 8u);
  EXPECT_EQ(task.getUserPara().text, "x");
  EXPECT_FALSE(task.getReqGenerator());
}

// Both lookups accept a null task, answer false and log an error.
TEST(SendTask, CompareFindsBySequenceAndCommand) {
  kivo::test::LogLines logs;
  auto task = std::make_shared<SendTask>(0x2007);
  task->init(9, ZVCopyOnWriteBuffer(), 1, 100);
  EXPECT_TRUE(SendTask::compare(task, 9));
  EXPECT_FALSE(SendTask::compare(task, 10));
  EXPECT_TRUE(SendTask::compareCmd(task, 0x2007));
  EXPECT_FALSE(SendTask::compare(nullptr, 9));
  EXPECT_FALSE(SendTask::compareCmd(nullptr, 0x2007));
  // One line for each of the two null calls; the ordinary mismatch logs none.
  EXPECT_EQ(logs.Count("Signal: SendTask task == NULL, ERROR"), 2u);
}

}  // namespace
}  // namespace zvmorvik
