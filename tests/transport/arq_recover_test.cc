// KIVOARQRecover: which losses are recorded, when each is asked for, when
// it is given up, the bounds on huge gaps, and the 10 ms scan on a real loop.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "base/log/zvc_log.h"
#include "base/loop/io_looper.h"
#include "base/time/zvc_clock.h"
#include "room/log_lines.h"
#include "support/test_support.h"
#include "transport/kivo_arq_recover.h"

namespace zvmorvik {
namespace {

using room_test::LogLines;

// Scans are driven by hand on a fake clock: no loop, so no scan task.
class ArqRecoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClockSourceForTesting(&clock_);
    zvf_log_set_hooker(&LogLines::Hook);
    LogLines::Clear();
    recover_ = std::make_shared<KIVOARQRecover>(nullptr);
  }
  void TearDown() override {
    zvf_log_set_hooker(nullptr);
    recover_.reset();
    SetClockSourceForTesting(nullptr);
  }
  std::vector<uint32_t> ScanAfter(int64_t ms) {
    clock_.AdvanceMs(ms);
    std::vector<uint32_t> out;
    recover_->GetLossUdtPkgList(out);
    return out;
  }
  void Receive(std::initializer_list<uint32_t> seqs) {
    for (uint32_t s : seqs) recover_->ReceiveUdtPkg(s);
  }

  FakeClock clock_;
  std::shared_ptr<KIVOARQRecover> recover_;
};

TEST_F(ArqRecoverTest, GapIsRequestedTenMsAfterLossThenOncePerRtt) {
  recover_->UpdateRTT(100);
  Receive({1, 2, 5});
  EXPECT_EQ(recover_->LossCount(), 2u);
  EXPECT_TRUE(ScanAfter(10).empty());  // exactly 10 ms: not yet
  EXPECT_EQ(ScanAfter(1), (std::vector<uint32_t>{3, 4}));
  EXPECT_TRUE(ScanAfter(50).empty());
  EXPECT_TRUE(ScanAfter(50).empty());  // 100 ms after the request: not more than one RTT
  EXPECT_EQ(ScanAfter(1), (std::vector<uint32_t>{3, 4}));
}

// On a loopback link the signaling RTT is about 1 ms, but a resend cannot
// be seen sooner than a scan plus a receive batch later: requests repeat
// no sooner than kMinRepeatMs apart, so the ten of them cover 500 ms
// instead of being spent on duplicates within 200 ms. The first request
// still goes 10 ms after the loss.
TEST_F(ArqRecoverTest, ShortRttRepeatsNoSoonerThanAResendCanArrive) {
  recover_->UpdateRTT(1);
  EXPECT_EQ(recover_->RepeatIntervalMs(), KIVOARQRecover::kMinRepeatMs);
  Receive({1, 3});
  EXPECT_TRUE(ScanAfter(10).empty());
  EXPECT_EQ(ScanAfter(1), (std::vector<uint32_t>{2}));
  std::vector<int64_t> at{11};
  int64_t elapsed = 11;
  while (recover_->LossCount() != 0 && elapsed < 3000) {
    elapsed += 10;
    if (!ScanAfter(10).empty()) at.push_back(elapsed);
  }
  ASSERT_EQ(at.size(), KIVOARQRecover::kRequestLimit);
  for (size_t i = 1; i < at.size(); ++i) {
    EXPECT_GT(at[i] - at[i - 1], static_cast<int64_t>(KIVOARQRecover::kMinRepeatMs)) << "request " << i;
    EXPECT_LE(at[i] - at[i - 1], static_cast<int64_t>(KIVOARQRecover::kMinRepeatMs) + 10) << "request " << i;
  }
  // A long RTT keeps its own spacing.
  recover_->UpdateRTT(120);
  EXPECT_EQ(recover_->RepeatIntervalMs(), 120u);
}

TEST_F(ArqRecoverTest, LateAndRebuiltPacketsLeaveTheList) {
  Receive({1, 2, 5});
  recover_->ReceiveUdtPkg(3);
  EXPECT_FALSE(recover_->HasLoss(3));
  EXPECT_TRUE(recover_->HasLoss(4));
  EXPECT_EQ(ScanAfter(11), (std::vector<uint32_t>{4}));
  recover_->RemoveLossUdtPkg(4);
  EXPECT_EQ(recover_->LossCount(), 0u);
}

TEST_F(ArqRecoverTest, FirstPacketAddsNothingWhateverItsSequence) {
  recover_->ReceiveUdtPkg(4000000000u);
  EXPECT_EQ(recover_->LossCount(), 0u);
  recover_->ReceiveUdtPkg(4000000000u);  // a duplicate of the newest
  recover_->ReceiveUdtPkg(3999999990u);  // older: nothing to remove
  EXPECT_EQ(recover_->LossCount(), 0u);
}

TEST_F(ArqRecoverTest, RequestLimitFollowsRtt) {
  struct Case {
    uint32_t rtt;
    int requests;
  };
  for (const Case c : {Case{100, 10}, Case{301, 5}}) {
    SCOPED_TRACE(c.rtt);
    recover_ = std::make_shared<KIVOARQRecover>(nullptr);
    recover_->UpdateRTT(c.rtt);
    Receive({10, 12});
    int requests = 0;
    for (int step = 0; step < 400 && recover_->LossCount() != 0; ++step) requests += !ScanAfter(10).empty();
    EXPECT_EQ(requests, c.requests);
    EXPECT_EQ(recover_->LossCount(), 0u);
  }
}

TEST_F(ArqRecoverTest, RttOf300KeepsTenRequestsSoExpiryEndsItFirst) {
  recover_->UpdateRTT(300);
  Receive({10, 12});
  int requests = 0;
  int64_t elapsed = 0;
  while (recover_->LossCount() != 0 && elapsed < 5000) {
    requests += !ScanAfter(10).empty();
    elapsed += 10;
  }
  EXPECT_EQ(requests, 7);  // 2000 ms / 301 ms
  EXPECT_GT(elapsed, 2000);
  EXPECT_LE(elapsed, 2010);
}

TEST_F(ArqRecoverTest, OldEntryIsRemovedUnrequested) {
  Receive({1, 3});
  EXPECT_TRUE(ScanAfter(2001).empty());
  EXPECT_EQ(recover_->LossCount(), 0u);
}

TEST_F(ArqRecoverTest, HugeJumpIsTruncatedAndLogged) {
  Receive({1, 5000});
  EXPECT_EQ(recover_->LossCount(), 2001u);
  EXPECT_TRUE(recover_->HasLoss(2));
  EXPECT_TRUE(recover_->HasLoss(2002));
  EXPECT_FALSE(recover_->HasLoss(2003));
  EXPECT_EQ(LogLines::Count("KIVOARQRecover: udt sequence may be invalid, last newest seq[2], current seq[5000]"), 1);
}

TEST_F(ArqRecoverTest, ListNeverExceeds10001Entries) {
  recover_->ReceiveUdtPkg(1);
  uint32_t seq = 1;
  for (int i = 0; i < 6; ++i) {
    seq += 2001;
    recover_->ReceiveUdtPkg(seq);
  }
  EXPECT_EQ(recover_->LossCount(), 10001u);
  EXPECT_GE(LogLines::Count("exceed max limit[10000]"), 1);
}

TEST_F(ArqRecoverTest, GapAcrossTheWrapAndHalfRangeOrder) {
  Receive({0xFFFFFFFEu, 1u});  // 0xFFFFFFFF and 0 are missing
  EXPECT_TRUE(recover_->HasLoss(0xFFFFFFFFu));
  EXPECT_TRUE(recover_->HasLoss(0u));
  EXPECT_EQ(recover_->LossCount(), 2u);

  recover_ = std::make_shared<KIVOARQRecover>(nullptr);
  Receive({5u, 5u + 0x80000000u});  // exactly half the range: the larger is newer
  EXPECT_EQ(recover_->LossCount(), 2001u);
}

TEST_F(ArqRecoverTest, ClearToSequenceForgetsEverythingNotAbove) {
  Receive({1, 10});
  recover_->ClearLossUdtPkgToSeq(5);
  EXPECT_EQ(recover_->LossCount(), 4u);
  EXPECT_FALSE(recover_->HasLoss(5));
  EXPECT_TRUE(recover_->HasLoss(6));
}

struct RecordingCallback : IKIVOARQRecoverCallback {
  void OnSendARQRequest(const std::vector<uint32_t>& seqs) override {
    std::lock_guard<std::mutex> lock(mutex);
    requests.push_back(seqs);
  }
  std::vector<std::vector<uint32_t>> Requests() {
    std::lock_guard<std::mutex> lock(mutex);
    return requests;
  }
  std::mutex mutex;
  std::vector<std::vector<uint32_t>> requests;
};

TEST(ArqRecoverLoopTest, ScanOnTheLoopRequestsAndStopsWhenTheStreamGoes) {
  auto loop = std::make_shared<ZVCIOLooper>("KIVODownStreamThread", false);
  loop->Start();
  auto recover = std::make_shared<KIVOARQRecover>(loop);
  auto callback = std::make_shared<RecordingCallback>();
  recover->SetCallback(callback);
  recover->UpdateRTT(1000000);  // one request only
  loop->PostTask(ZV_FROM_HERE, [recover] {
    recover->ReceiveUdtPkg(7);
    recover->ReceiveUdtPkg(9);
  });
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return !callback->Requests().empty(); }));
  EXPECT_EQ(callback->Requests()[0], (std::vector<uint32_t>{8}));
  EXPECT_TRUE(recover->ScanRunning());
  callback.reset();
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return !recover->ScanRunning(); }));
  loop->Stop();
}

}  // namespace
}  // namespace zvmorvik
