// TestRoomFixture: a gtest fixture that runs a TestRoom inside the test
// process for each test: on this process's own loopback address (so the
// fixed ports of the protocol do not collide between parallel tests), with
// secrets in memory. Subclasses may adjust RoomOptions(). For test
// executables that link `test_room` and the tests' support library.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "room-service/test_room.h"
#include "support/test_support.h"

namespace testroom {

class TestRoomFixture : public ::testing::Test {
 protected:
  virtual TestRoomOptions RoomOptions() const {
    TestRoomOptions options;
    options.address = kivo::test::ExclusiveLoopbackAddress();
    options.lifetime_s = 300;
    return options;
  }

  void SetUp() override {
    room_ = std::make_unique<TestRoom>(RoomOptions());
    ASSERT_TRUE(room_->start()) << "the test room service did not start";
  }

  void TearDown() override {
    if (room_) room_->stop();
  }

  TestRoom& room() { return *room_; }

 private:
  std::unique_ptr<TestRoom> room_;
};

}  // namespace testroom
