// The sub-video seat: the heartbeat's check applies for the seat while sub
// video flows unlisted (at most once per 2 s), releases it when listed sub
// video stopped, corrects a camera state the server lists but nobody
// sends, and the seat answers add or remove the sub up stream. Time is a
// FakeClock, so every interval is exact.
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/zvc_log.h"
#include "base/time/zvc_clock.h"
#include "base/time/zvc_time.h"
#include "room/fake_signaling.h"
#include "room/kivo_network.h"
#include "room/kivo_network_impl.h"
#include "room/log_lines.h"
#include "room/recording_delegate.h"
#include "support/test_support.h"

namespace zvmorvik {
namespace {

using kivo::test::FakeSignaling;
using kivo::test::FakeSignalingFactory;
using kivo::test::RecordingDelegate;
using kivo::test::WaitUntil;
using room_test::LogLines;

class VideoSeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClockSourceForTesting(&clock_);
    zvf_log_set_hooker(&LogLines::Hook);
    LogLines::Clear();
    network_ = std::make_shared<KIVONetwork>(2u, 0x01200003u, fakes_.factory());
    delegate_ = std::make_shared<RecordingDelegate>();
    _KIVONetworkInitParam param;
    param.sdkAppId = 1;
    param.userId = "u";
    network_->Init(delegate_, param);
    ASSERT_TRUE(WaitUntil([&] { return fakes_.last() != nullptr; }));
    fake_ = fakes_.last();
    OnWork([](KIVONetworkImpl& self) {
      _KIVONetworkEnterRoomParam enter;
      enter.roomId = 4321;
      enter.role = 20;
      self.setEnterParamForTesting(enter);
      self.setStateForTesting(KIVONetworkImpl::Statu_InRoom);
      self.setRoomForTesting(4321, 9);
      self.setLocalTinyIdForTesting(1000);
    });
  }
  void TearDown() override {
    network_.reset();
    zvf_log_set_hooker(nullptr);
    SetClockSourceForTesting(nullptr);
  }
  KIVONetworkImpl& core() { return *network_->impl(); }
  void OnWork(std::function<void(KIVONetworkImpl&)> body) {
    std::promise<void> done;
    core().PostOnWork([&](KIVONetworkImpl& self) {
      body(self);
      done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  // One heartbeat check after `advanceMs`; `subFrame` stamps a sub frame
  // encoded just now.
  void Check(int64_t advanceMs, bool subFrame) {
    clock_.AdvanceMs(advanceMs);
    OnWork([subFrame](KIVONetworkImpl& self) {
      if (subFrame) self.setVideoActivityForTesting(self.bigVideoActiveMs(), zvf_gettickcount());
      self.CheckRequestVideoSeat();
    });
  }
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (const auto& e : delegate_->record()->Entries()) out.push_back(e.call);
    return out;
  }
  int Count(const std::string& call) {
    int n = 0;
    for (const auto& c : Calls()) n += c == call;
    return n;
  }

  FakeClock clock_;
  FakeSignalingFactory fakes_;
  std::shared_ptr<KIVONetwork> network_;
  std::shared_ptr<RecordingDelegate> delegate_;
  std::shared_ptr<FakeSignaling> fake_;
};

TEST_F(VideoSeatTest, AppliesWhileSubFlowsUnlistedAndReleasesWhenItStops) {
  OnWork([](KIVONetworkImpl& self) { self.AddUpStreamInternal(KivoStreamTypeSubVideo); });
  Check(0, true);
  EXPECT_EQ(fake_->seatRequests(), std::vector<uint32_t>{3});
  Check(500, true);  // asked 500 ms ago: not again
  EXPECT_EQ(fake_->seatRequests(), std::vector<uint32_t>{3});
  Check(1500, true);  // 2000 ms after the first, still not listed
  EXPECT_EQ(fake_->seatRequests(), (std::vector<uint32_t>{3, 3}));
  // Listed now: nothing to do while frames flow.
  OnWork([](KIVONetworkImpl& self) { self.setOwnStateForTesting(0x4); });
  Check(2000, true);
  EXPECT_EQ(fake_->seatRequests(), (std::vector<uint32_t>{3, 3}));
  // No sub frame for 10 s: the listed seat is released, once per 2 s.
  Check(KIVONetworkImpl::kSubActiveMs, false);
  EXPECT_EQ(fake_->seatRequests(), (std::vector<uint32_t>{3, 3, 4}));
  Check(1000, false);
  EXPECT_EQ(fake_->seatRequests(), (std::vector<uint32_t>{3, 3, 4}));
  // Frames without a sub up stream are not sub video being sent.
  OnWork([](KIVONetworkImpl& self) {
    self.RemoveUpStreamInternal(KivoStreamTypeSubVideo);
    self.setOwnStateForTesting(0);
  });
  Check(5000, true);
  EXPECT_EQ(fake_->seatRequests(), (std::vector<uint32_t>{3, 3, 4}));
}

TEST_F(VideoSeatTest, NothingForTheAudienceOrOutsideTheRoom) {
  OnWork([](KIVONetworkImpl& self) {
    self.AddUpStreamInternal(KivoStreamTypeSubVideo);
    self.setOwnStateForTesting(0x1);
    _KIVONetworkEnterRoomParam enter = self.enterParam();
    enter.role = 21;
    self.setEnterParamForTesting(enter);
  });
  for (int i = 0; i < 3; ++i) Check(2500, true);
  OnWork([](KIVONetworkImpl& self) {
    _KIVONetworkEnterRoomParam enter = self.enterParam();
    enter.role = 20;
    self.setEnterParamForTesting(enter);
    self.setStateForTesting(KIVONetworkImpl::Statu_Retrying);
  });
  for (int i = 0; i < 3; ++i) Check(2500, true);
  EXPECT_TRUE(fake_->seatRequests().empty());
  EXPECT_EQ(core().periodTaskIds()[4], 0u);
}

TEST_F(VideoSeatTest, ListedCameraThatIsNotSentIsCorrectedAfterTwoSeconds) {
  OnWork([](KIVONetworkImpl& self) {
    self.AddUpStreamInternal(KivoStreamTypeBigVideo);
    self.setOwnStateForTesting(0x1);
    self.setVideoActivityForTesting(zvf_gettickcount(), 0);
  });
  Check(1000, false);  // a camera frame 1 s ago: nothing wrong
  EXPECT_EQ(core().periodTaskIds()[4], 0u);
  Check(3000, false);  // 4 s without a frame: only starts the clock
  EXPECT_EQ(core().periodTaskIds()[4], 0u);
  Check(1500, false);
  EXPECT_EQ(core().periodTaskIds()[4], 0u);
  Check(500, false);  // 2000 ms after the first finding
  // The announcement goes out 300 ms later with video off: the camera bit
  // is left out.
  ASSERT_TRUE(WaitUntil([&] { return !fake_->lastSetVideoReceive().empty(); }));
  EXPECT_EQ(fake_->lastSetVideoReceive(), (std::vector<std::pair<uint64_t, uint32_t>>{{1000, 0}}));
  // The clock restarted: the next correction is 2000 ms away.
  Check(1900, false);
  EXPECT_EQ(core().periodTaskIds()[4], 0u);
}

TEST_F(VideoSeatTest, SeatAnswersAddOrRemoveTheSubUpStream) {
  struct Case {
    const char* name;
    uint32_t type;
    int32_t code;
    std::string msg;
    bool subBefore;
    std::string report;  // "" for none
    bool subAfter;
  } cases[] = {
      {"applied", 3, 0, "", false, "onAddUpStream:7(0,STREAM_TYPE_SUB_VIDEO Apply Success)", true},
      {"applied again", 3, 0, "", true, "", true},
      {"refused", 3, -102016, "seat busy", true, "onAddUpStream:7(-102016,seat busy)", false},
      {"failed", 3, -102015, "no", true, "onAddUpStream:7(-102015,no)", false},
      {"other error", 3, -5, "bad", true, "onAddUpStream:7(-102015,bad[-5]sub stream apply failed bad)", false},
      {"type 1", 1, -7, "x", true, "", true},
      {"release", 4, 0, "", true, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnWork([&](KIVONetworkImpl& self) {
      if (c.subBefore) {
        self.AddUpStreamInternal(KivoStreamTypeSubVideo);
      } else {
        self.RemoveUpStreamInternal(KivoStreamTypeSubVideo);
      }
    });
    const size_t before = Calls().size();
    fake_->Deliver([c](KIvoSignalSink& sink) { sink.onRequestVideoSeat(c.code, c.msg, c.type); });
    OnWork([](KIVONetworkImpl&) {});
    std::vector<std::string> reports;
    const auto calls = Calls();
    for (size_t i = before; i < calls.size(); ++i)
      if (calls[i].rfind("onAddUpStream", 0) == 0) reports.push_back(calls[i]);
    EXPECT_EQ(reports, c.report.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.report});
    EXPECT_EQ(core().UpStreamOf(KivoStreamTypeSubVideo) != nullptr, c.subAfter);
  }
  EXPECT_EQ(LogLines::Count("KIVONetwork: request video seat ERROR 4294967289"), 1);
}

}  // namespace
}  // namespace zvmorvik
