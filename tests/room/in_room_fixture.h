// InRoomTest: a room core on a fake signaling with a recording delegate,
// put straight into room 4321 (session 9) without walking an enter, with
// the log lines captured: the fixture the tests of in-room behaviour share.
// Subclasses call EnterCore from their SetUp, with what else they need set
// on the work loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "base/log/zvc_log.h"
#include "room/fake_signaling.h"
#include "room/kivo_network.h"
#include "room/kivo_network_impl.h"
#include "room/log_lines.h"
#include "room/recording_delegate.h"
#include "room/room_enter_fixture.h"
#include "support/test_support.h"

namespace zvmorvik::room_test {

class InRoomTest : public ::testing::Test {
 protected:
  // Makes the core, waits for its signaling and sets it in the room as
  // `tinyId`; `more` runs on the work loop in the same step.
  void EnterCore(uint64_t tinyId, const std::function<void(KIVONetworkImpl&)>& more = {}) {
    zvf_log_set_hooker(&LogLines::Hook);
    LogLines::Clear();
    network_ = std::make_shared<KIVONetwork>(2u, 0x01200003u, fakes_.factory());
    delegate_ = std::make_shared<kivo::test::RecordingDelegate>();
    _KIVONetworkInitParam param;
    param.sdkAppId = 1;
    param.userId = "u";
    network_->Init(delegate_, param);
    ASSERT_TRUE(kivo::test::WaitUntil([&] { return fakes_.madeCount() == 1; }));
    OnWork([&](KIVONetworkImpl& self) {
      self.setStateForTesting(KIVONetworkImpl::Statu_InRoom);
      self.setRoomForTesting(4321, 9);
      self.setLocalTinyIdForTesting(tinyId);
      if (more) more(self);
    });
  }
  void TearDown() override {
    network_.reset();
    zvf_log_set_hooker(nullptr);
  }
  KIVONetworkImpl& core() { return *network_->impl(); }
  void OnWork(const std::function<void(KIVONetworkImpl&)>& body) { room_test::OnWork(core(), body); }
  void Settle() { OnWork([](KIVONetworkImpl&) {}); }

  kivo::test::FakeSignalingFactory fakes_;
  std::shared_ptr<KIVONetwork> network_;
  std::shared_ptr<kivo::test::RecordingDelegate> delegate_;
};

}  // namespace zvmorvik::room_test
