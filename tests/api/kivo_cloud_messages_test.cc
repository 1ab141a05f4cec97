// Custom command and SEI messages of the room object: the checks before a
// message counts, the one rate window both kinds share (1000 ms, 40
// messages, bytes before a message below 8192) and what reaches the room
// core on the engine queue.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/kivo_cloud_impl.h"
#include "api/kivo_room_core.h"
#include "base/buffer/zv_copy_on_write_buffer.h"
#include "base/log/zvc_log.h"
#include "base/time/zvc_clock.h"
#include "platform/data_root.h"
#include "support/log_lines.h"
#include "support/test_support.h"

namespace kivo::api {
namespace {

using Lines = kivo::test::LogLines;
using Bytes = std::vector<uint8_t>;

// Records the messages handed to the room core, in order.
class MessageCore : public KIVORoomCore {
 public:
  MessageCore() : KIVORoomCore(nullptr) {}
  void SendCustomCmdMsg(uint32_t cmdId, std::string data, bool reliable, bool ordered) override {
    record("cmd " + std::to_string(cmdId) + " [" + data + "] " + std::to_string(reliable) + std::to_string(ordered));
  }
  void SendSEIMessage(zvmorvik::ZVCopyOnWriteBuffer payload, int repeatCount) override {
    record("sei [" + std::string(reinterpret_cast<const char*>(payload.cdata()), payload.size()) + "] x" +
           std::to_string(repeatCount));
  }
  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

 private:
  void record(std::string s) {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(std::move(s));
  }
  std::mutex mutex_;
  std::vector<std::string> sent_;
};

class CloudMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetDataRoot(dir_.path());
    oldFactory_ = KIVORoomCore::SetFactory([this](zvmorvik::KivoTerminalType, uint32_t) {
      core_ = std::make_shared<MessageCore>();
      return core_;
    });
    cloud_ = KIVOCloudImpl::initInternal(KIVOCloudImpl::createQueue());
    // A room object of its own queue starts as an audience member; these
    // messages come from an anchor unless a test says otherwise.
    cloud_->_queue->Sync([this] { cloud_->currentRole = 20; }).wait();
    zvmorvik::SetClockSourceForTesting(&clock_);
    Lines::Clear();
    zvf_log_set_hooker(&Lines::Hook);
  }
  void TearDown() override {
    zvf_log_set_hooker(nullptr);
    zvmorvik::SetClockSourceForTesting(nullptr);
    cloud_->destroyClean();
    cloud_->_queue->Sync([] {}).wait();
    auto released = cloud_->_queue;  // the object is destroyed on its queue
    cloud_.reset();
    released->Sync([] {}).wait();
    KIVORoomCore::SetFactory(oldFactory_);
  }
  bool cmd(size_t bytes) { return cloud_->sendCustomCmdMsg(1, Bytes(bytes, 'c'), true, true); }
  bool sei(size_t bytes) { return cloud_->sendSEIMsg(Bytes(bytes, 's'), 1); }
  std::vector<std::string> sent() {
    cloud_->_queue->Sync([] {}).wait();
    return core_->Sent();
  }
  static size_t Refusals(const char* kind) { return Lines::Count(std::string(kind) + " too more msg. self:0x"); }

  test::TempDir dir_;
  zvmorvik::FakeClock clock_;
  KIVORoomCore::Factory oldFactory_;
  std::shared_ptr<MessageCore> core_;
  std::shared_ptr<KIVOCloudImpl> cloud_;
};

TEST_F(CloudMessagesTest, FortyMessagesPerWindowThenANewWindow) {
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(cmd(10)) << i;
  EXPECT_FALSE(cmd(10));
  EXPECT_EQ(1u, Refusals("sendCustomCmdMsg"));
  clock_.AdvanceMs(999);  // still the same window
  EXPECT_FALSE(sei(10));
  EXPECT_EQ(1u, Refusals("sendSEIMsg"));
  clock_.AdvanceMs(1);  // 1000 ms after the window began
  EXPECT_TRUE(cmd(10));
  EXPECT_EQ(1, cloud_->_sendMsgCount);
  EXPECT_EQ(10, cloud_->_sendMsgSize);
  for (int i = 0; i < 39; ++i) ASSERT_TRUE(sei(10)) << i;
  EXPECT_FALSE(sei(10));
  EXPECT_EQ(80u, sent().size());
}

// A message is accepted while the bytes before it stay below 8192, however
// large it is itself (up to what one message can carry).
TEST_F(CloudMessagesTest, BytesBeforeAMessageDecide) {
  struct Case {
    std::vector<size_t> accepted;  // sizes accepted in one window, in order
    size_t refused;                // the next size, refused
  };
  const Case cases[] = {
      {{2035, 2035, 2035, 2035, 2035}, 1},
      {{2000, 2000, 2000, 2000, 191, 1}, 1},
      {{2000, 2000, 2000, 2000, 191, 2035}, 1},
  };
  for (const Case& c : cases) {
    clock_.AdvanceMs(1000);
    for (size_t size : c.accepted) EXPECT_TRUE(cmd(size)) << size;
    EXPECT_FALSE(cmd(c.refused));
    EXPECT_FALSE(sei(c.refused));
  }
}

// A custom message that cannot fit one signaling packet (2,035 bytes of
// data at most) is refused with a warning, before the window counts it:
// before, 2,100 to 10,000-byte messages were accepted and never sent.
TEST_F(CloudMessagesTest, MessagesTooBigToSendAreRefused) {
  for (size_t size : {2036u, 2100u, 4000u, 9000u, 10000u}) EXPECT_FALSE(cmd(size)) << size;
  EXPECT_EQ(0, cloud_->_sendMsgCount);
  EXPECT_EQ(5u, Lines::Count("sendCustomCmdMsg refused: "));
  EXPECT_TRUE(cmd(2035));
  EXPECT_EQ(1u, sent().size());
}

TEST_F(CloudMessagesTest, BothKindsShareOneWindow) {
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(cmd(20)) << i;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(sei(20)) << i;
  EXPECT_FALSE(sei(20));
  EXPECT_FALSE(cmd(20));
  EXPECT_EQ(1u, Refusals("sendSEIMsg"));
  EXPECT_EQ(1u, Refusals("sendCustomCmdMsg"));
}

// Refused by the checks: nothing counts against the window and nothing is
// sent; only the audience role leaves an API line.
TEST_F(CloudMessagesTest, ChecksBeforeTheWindow) {
  EXPECT_FALSE(cloud_->sendCustomCmdMsg(1, {}, true, true));
  EXPECT_FALSE(cloud_->sendSEIMsg({}, 1));
  EXPECT_TRUE(sei(1000));
  EXPECT_FALSE(sei(1001));
  EXPECT_EQ(1, cloud_->_sendMsgCount);
  EXPECT_EQ(1000, cloud_->_sendMsgSize);
  EXPECT_EQ(0u, Lines::Count("sendSEIMsg"));

  cloud_->_queue->Sync([&] { cloud_->currentRole = 21; }).wait();
  EXPECT_FALSE(cmd(5));
  EXPECT_FALSE(sei(5));
  EXPECT_EQ(1u, Lines::Count("igoner send custom cmd msg for audience"));
  EXPECT_EQ(1u, Lines::Count("ignore send sei msg for audience."));
  EXPECT_EQ(1, cloud_->_sendMsgCount);
  EXPECT_EQ(1u, sent().size());
}

TEST_F(CloudMessagesTest, WithoutARoomCore) {
  cloud_->_queue->Sync([&] { cloud_->_roomCore.reset(); }).wait();
  EXPECT_FALSE(cmd(5));
  EXPECT_EQ(0, cloud_->_sendMsgCount);
  EXPECT_TRUE(sei(5));  // accepted and counted; its block finds no core
  EXPECT_EQ(1, cloud_->_sendMsgCount);
  EXPECT_TRUE(sent().empty());
}

TEST_F(CloudMessagesTest, WhatReachesTheRoomCore) {
  const Bytes withZero = {'a', 0, 'b'};
  EXPECT_TRUE(cloud_->sendCustomCmdMsg(0x100000005LL, withZero, false, true));
  EXPECT_TRUE(cloud_->sendSEIMsg({'x', 'y'}, 3));
  EXPECT_TRUE(cloud_->sendCustomCmdMsg(7, {'z'}, true, false));
  const std::vector<std::string> expected = {
      "cmd 5 [" + std::string("a\0b", 3) + "] 01",  // the id as unsigned 32 bits, every byte kept
      "sei [xy] x3",
      "cmd 7 [z] 10",
  };
  EXPECT_EQ(expected, sent());
}

}  // namespace
}  // namespace kivo::api
