// The event report's TCP channel against the test collector: the bounded
// queue, delivery and resends, partial sends, back-off, the idle close, the
// closed channel and the reliable items' cache file. The send task is
// stepped by hand (one call = one period) so no test depends on timing.
#include "telemetry/data_report_tcp_channel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/zvc_log.h"
#include "base/time/zvc_clock.h"
#include "net/env/zv_global_env_config.h"
#include "support/collectors/report_tcp_collector.h"
#include "support/test_support.h"
#include "telemetry/data_report_base.h"
#include "telemetry/log_capture.h"

namespace {

using zvmorvik::CZVDataReportBase;
using zvmorvik::network::CCycleQueue;
using zvmorvik::network::DataReportTCPChannelImpl;
using kivo::test::ReportTcpCollector;
using kivo::test::WaitUntil;

int LogCount(const std::string& part) { return kivo::test::LogCapture::Count(part); }

// A report frame whose body carries "seq" = n (and `pad` filler bytes).
std::vector<uint8_t> Frame(int n, size_t pad = 0) {
  zvmorvik::stEvtItem item;
  item.mCommandId = 40003;
  item.mModuleId = 1004;
  item.mToken = "T" + std::to_string(n);
  item.mReportCommon = false;
  // A fixed report time: with 0 the frame carries the current second, and a
  // frame made again across a second boundary would differ.
  item.mReportDatatime = 1700000000;
  item.mValues["seq"] = std::to_string(n);
  if (pad) item.mValues["pad"] = std::string(pad, 'p');
  std::vector<uint8_t> frame;
  EXPECT_TRUE(CZVDataReportBase::GetInstance()->EncodeFrame(item, &frame));
  return frame;
}

std::unique_ptr<uint8_t[]> Copy(const std::vector<uint8_t>& bytes) {
  std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.size()]);
  memcpy(data.get(), bytes.data(), bytes.size());
  return data;
}

std::vector<std::vector<uint8_t>> CacheRecords(const std::string& path) {
  return kivo::test::ReadReportCacheFile(path);
}
bool AllZero(const std::string& path) { return kivo::test::ReportCacheFileIsZero(path); }
size_t FileSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return static_cast<size_t>(in.tellg());
}

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<kivo::test::LogCapture>();
    address_ = kivo::test::ExclusiveLoopbackAddress();
    const std::string env =
        "{\"kibana_env\":{\"domain\":\"http://" + address_ + "/\",\"access_ip\":[\"" + address_ + "\"]}}";
    ASSERT_EQ(zvmorvik::ZVGlobalEnvConfig::setGlobalEnv(env.c_str()), 0);
    collector_ = std::make_unique<ReportTcpCollector>(address_);
    cache_ = dir_.file("datareport.mmap");
  }
  void TearDown() override {
    channel_.reset();
    collector_.reset();
    log_.reset();
  }

  void MakeChannel(bool period_task = false) {
    DataReportTCPChannelImpl::Options options;
    options.period_task = period_task;
    options.cache_path = cache_;
    channel_ = DataReportTCPChannelImpl::Create(options);
  }
  void Send(int n, bool reliable, size_t pad = 0) {
    const auto bytes = Frame(n, pad);
    ASSERT_TRUE(channel_->SendPacket(Copy(bytes), static_cast<uint32_t>(bytes.size()), reliable));
  }
  // Steps the send task until `done` holds (each step is one period).
  bool StepUntil(const std::function<bool()>& done) {
    return WaitUntil([&] {
      channel_->RunSendTaskForTesting();
      return done();
    });
  }
  std::vector<std::string> Seqs() {
    std::vector<std::string> seqs;
    for (const auto& f : collector_->Frames()) seqs.push_back(f.Value("seq"));
    return seqs;
  }

  kivo::test::TempDir dir_;
  std::unique_ptr<kivo::test::LogCapture> log_;
  std::string address_;
  std::string cache_;
  std::unique_ptr<ReportTcpCollector> collector_;
  std::shared_ptr<DataReportTCPChannelImpl> channel_;
};

// ---- receive ring ----

TEST(CycleQueueTest, HoldsCapacityLessOneAndDropsTheOldestWhenOverfilled) {
  CCycleQueue ring(8);  // holds 7
  uint8_t out[16] = {0};
  const uint8_t abc[] = {'a', 'b', 'c', 'd', 'e'};
  ring.append(abc, 5);
  EXPECT_EQ(ring.query(out, 6), 0) << "fewer buffered than asked: nothing removed";
  EXPECT_EQ(ring.query(out, 3), 3);
  EXPECT_EQ(std::string(out, out + 3), "abc");
  // Wraps at the end of the buffer.
  const uint8_t more[] = {'f', 'g', 'h', 'i', 'j'};
  ring.append(more, 5);
  EXPECT_EQ(ring.buffered(), 7);
  EXPECT_EQ(ring.query(out, 7), 7);
  EXPECT_EQ(std::string(out, out + 7), "defghij");
  // More than fits: the newest bytes stay.
  std::vector<uint8_t> big(20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>('A' + i);
  ring.append(big.data(), static_cast<int>(big.size()));
  const int held = ring.buffered();
  ASSERT_GT(held, 0);
  ASSERT_EQ(ring.query(out, held), held);
  EXPECT_EQ(std::string(out, out + held), std::string(big.end() - held, big.end()));
}

// ---- queue bound ----

TEST_F(ChannelTest, TwoHundredFirstItemDropsTheFiftyOneOldestWithOneLinePerFiveSeconds) {
  zvmorvik::FakeClock clock;
  zvmorvik::SetClockSourceForTesting(&clock);
  MakeChannel();
  for (int i = 0; i < 200; ++i) Send(i, false);
  EXPECT_EQ(channel_->SnapshotForTesting().queued, 200u);
  Send(200, false);
  EXPECT_EQ(channel_->SnapshotForTesting().queued, 150u);
  EXPECT_EQ(LogCount("【DR】CZVDataReportNetThread，drop 51 cache packets!"), 1);
  for (int i = 201; i < 252; ++i) Send(i, false);  // another drop within 5 s
  EXPECT_EQ(LogCount("cache packets!"), 1);
  clock.AdvanceMs(5001);
  for (int i = 252; i < 303; ++i) Send(i, false);
  EXPECT_EQ(LogCount("【DR】CZVDataReportNetThread，drop 102 cache packets!"), 1);
  zvmorvik::SetClockSourceForTesting(nullptr);

  // The oldest went: the first item sent is number 153.
  ASSERT_TRUE(collector_->Start());
  ASSERT_TRUE(StepUntil([&] { return collector_->FrameCount() >= 1; }));
  EXPECT_EQ(Seqs().front(), "153");
}

// ---- delivery, cache file ----

TEST_F(ChannelTest, DeliversInOrderAndKeepsReliableItemsInTheCacheUntilSent) {
  ASSERT_TRUE(collector_->Start());
  MakeChannel();
  channel_->RunSendTaskForTesting();  // first run opens the cache file
  for (int i = 0; i < 5; ++i) Send(i, i % 2 == 0);
  // Items 0, 2 and 4 are mirrored in the file, in order.
  auto records = CacheRecords(cache_);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1], Frame(2));
  ASSERT_TRUE(StepUntil([&] { return collector_->FrameCount() == 5; }));
  EXPECT_EQ(Seqs(), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_EQ(collector_->MalformedBytes(), 0u);
  EXPECT_EQ(collector_->Connections(), 1);
  EXPECT_TRUE(AllZero(cache_));
  const auto frame = collector_->Frames()[2];
  EXPECT_EQ(frame.command(), 40003u);
  EXPECT_EQ(frame.head_texts.at(11), "T2");
}

TEST_F(ChannelTest, ItemsCachedByThePreviousRunAreSentAfterThoseAlreadyQueued) {
  {
    MakeChannel();
    channel_->RunSendTaskForTesting();
    Send(100, true);
    Send(101, false);
    Send(102, true);
    channel_.reset();  // the process ends with nothing sent
  }
  ASSERT_EQ(CacheRecords(cache_).size(), 2u);
  ASSERT_TRUE(collector_->Start());
  MakeChannel();
  Send(1, false);
  Send(2, true);
  ASSERT_TRUE(StepUntil([&] { return collector_->FrameCount() == 4; }));
  EXPECT_EQ(Seqs(), (std::vector<std::string>{"1", "2", "100", "102"}));
  EXPECT_TRUE(AllZero(cache_));
}

TEST_F(ChannelTest, CacheFileGrowsForManyReliableItems) {
  MakeChannel();
  channel_->RunSendTaskForTesting();
  for (int i = 0; i < 20; ++i) Send(i, true, 500);
  auto records = CacheRecords(cache_);
  ASSERT_EQ(records.size(), 20u);
  EXPECT_EQ(records[19], Frame(19, 500));
  EXPECT_GE(LogCount("resize now!"), 1);
  EXPECT_EQ(FileSize(cache_) % 1024, 0u);
}

TEST_F(ChannelTest, ClosedChannelSendsNothingButStillQueuesAndCachesReliableItems) {
  ASSERT_TRUE(collector_->Start());
  MakeChannel();
  channel_->CloseServer();
  for (int i = 0; i < 3; ++i) Send(i, true);
  for (int i = 0; i < 50; ++i) channel_->RunSendTaskForTesting();
  EXPECT_EQ(collector_->Connections(), 0);
  EXPECT_EQ(channel_->SnapshotForTesting().queued, 3u);
  EXPECT_EQ(CacheRecords(cache_).size(), 3u);
  Send(3, true);
  EXPECT_EQ(CacheRecords(cache_).size(), 4u);
}

// ---- resends ----

TEST_F(ChannelTest, WouldBlockKeepsTheItemAndConnectionAndTheThirtyFirstFailureDropsIt) {
  ASSERT_TRUE(collector_->Start());
  MakeChannel();
  Send(0, false);
  ASSERT_TRUE(StepUntil([&] { return collector_->FrameCount() == 1; }));
  channel_->SetSendHookForTesting([](const void*, size_t, const DataReportTCPChannelImpl::RealSend&) { return -2L; });
  Send(1, false);
  for (int i = 0; i < 30; ++i) channel_->RunSendTaskForTesting();
  auto snap = channel_->SnapshotForTesting();
  EXPECT_EQ(snap.queued, 1u);
  EXPECT_EQ(snap.resend_count, 30);
  EXPECT_EQ(snap.state, 1) << "would-block keeps the connection";
  channel_->RunSendTaskForTesting();  // the 31st failure
  snap = channel_->SnapshotForTesting();
  EXPECT_EQ(snap.queued, 0u);
  EXPECT_EQ(snap.resend_count, 0);
  EXPECT_EQ(LogCount("SendPacketsTask drop data nRet:-2， mResendTimes:31, mMaxResendTimes:30"), 1);

  // Unlimited resends with 0.
  channel_->SetMaxResendTimes(0);
  Send(2, false);
  for (int i = 0; i < 40; ++i) channel_->RunSendTaskForTesting();
  EXPECT_EQ(channel_->SnapshotForTesting().queued, 1u);
  channel_->SetSendHookForTesting(nullptr);
  ASSERT_TRUE(StepUntil([&] { return collector_->FrameCount() == 2; }));
  EXPECT_EQ(Seqs().back(), "2");
  EXPECT_EQ(collector_->Connections(), 1);
}

TEST_F(ChannelTest, OtherSendErrorsCloseTheConnectionAndTheItemGoesOutOnTheNext) {
  ASSERT_TRUE(collector_->Start());
  MakeChannel();
  int calls = 0;
  channel_->SetSendHookForTesting([&calls](const void* d, size_t n, const DataReportTCPChannelImpl::RealSend& real) {
    return ++calls == 1 ? -3L : real(d, n);
  });
  Send(7, true);
  ASSERT_TRUE(StepUntil([&] { return collector_->FrameCount() == 1; }));
  EXPECT_EQ(Seqs(), std::vector<std::string>{"7"});
  EXPECT_EQ(LogCount("CZVDataReportNetThread Send item.dataLen:"), 1);
  EXPECT_EQ(collector_->Connections(), 2);
}

TEST_F(ChannelTest, PartialSendFinishesTheFrameFirstOnTheSameConnection) {
  ASSERT_TRUE(collector_->Start());
  MakeChannel();
  int calls = 0;
  channel_->SetSendHookForTesting([&calls](const void* d, size_t n, const DataReportTCPChannelImpl::RealSend& real) {
    // The first send of each item goes out by halves.
    return ++calls % 2 == 1 ? real(d, n / 2) : real(d, n);
  });
  for (int i = 0; i < 4; ++i) Send(i, i == 1);
  ASSERT_TRUE(StepUntil([&] { return collector_->FrameCount() == 4; }));
  EXPECT_EQ(Seqs(), (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(collector_->MalformedBytes(), 0u);
  EXPECT_EQ(collector_->Connections(), 1);
  EXPECT_GE(LogCount("CZVDataReportNetThread Send nRet:"), 4);
}

TEST_F(ChannelTest, HalfSentItemIsResentWholeAfterTheConnectionBreaks) {
  ASSERT_TRUE(collector_->Start());
  MakeChannel();
  int calls = 0;
  channel_->SetSendHookForTesting([&calls](const void* d, size_t n, const DataReportTCPChannelImpl::RealSend& real) {
    ++calls;
    if (calls == 1) return real(d, n / 2);
    if (calls == 2) return -4L;  // reset by the peer
    return real(d, n);
  });
  Send(5, false);
  ASSERT_TRUE(StepUntil([&] { return collector_->FrameCount() == 1; }));
  const auto frames = collector_->Frames();
  EXPECT_EQ(frames[0].Value("seq"), "5");
  EXPECT_EQ(frames[0].connection, 2);
  EXPECT_EQ(collector_->MalformedBytes(), 0u);
}

TEST_F(ChannelTest, SlowReaderProvokesPartialSendsYetEveryFrameArrivesWhole) {
  collector_->SetSlowReader(true);
  ASSERT_TRUE(collector_->Start());
  MakeChannel();
  for (int i = 0; i < 150; ++i) Send(i, false, 8000);
  // Sends until the socket stops taking bytes.
  ASSERT_TRUE(StepUntil([&] { return LogCount("CZVDataReportNetThread Send nRet:") >= 1; }));
  const size_t before = channel_->SnapshotForTesting().queued;
  EXPECT_GT(before, 0u);
  collector_->SetSlowReader(false);
  ASSERT_TRUE(StepUntil([&] { return collector_->FrameCount() == 150; }));
  EXPECT_EQ(collector_->MalformedBytes(), 0u);
  auto seqs = Seqs();
  for (int i = 0; i < 150; ++i) EXPECT_EQ(seqs[i], std::to_string(i));
}

TEST_F(ChannelTest, ServerClosingMidFrameMakesTheNextItemReconnect) {
  collector_->SetCloseMidFrameAfter(5);
  ASSERT_TRUE(collector_->Start());
  MakeChannel();
  Send(0, false);
  ASSERT_TRUE(StepUntil([&] { return channel_->SnapshotForTesting().queued == 0; }));
  // The close reaches the channel as OnClose.
  ASSERT_TRUE(WaitUntil([&] { return channel_->SnapshotForTesting().state == 3; }));
  EXPECT_GE(LogCount("CZVDataReportNetThread OnClose socketId:"), 1);
  collector_->SetCloseMidFrameAfter(std::nullopt);
  Send(1, false);
  ASSERT_TRUE(StepUntil([&] { return collector_->FrameCount() == 1; }));
  EXPECT_EQ(Seqs(), std::vector<std::string>{"1"});
  EXPECT_EQ(collector_->Connections(), 2);
}

// ---- connecting ----

TEST_F(ChannelTest, ConnectFailuresBackOffAndLookTheAddressesUpAgainAfterAllFailed) {
  MakeChannel();  // no collector: connections are refused
  Send(0, false);
  channel_->RunSendTaskForTesting();  // first attempt
  ASSERT_TRUE(WaitUntil([&] { return channel_->SnapshotForTesting().connect_failures == 1; }));
  auto snap = channel_->SnapshotForTesting();
  EXPECT_EQ(snap.wait_ticks, 30) << "3000 / (0 + 100)";
  // The domain and the access address: two entries.
  EXPECT_EQ(snap.addresses, (std::vector<std::string>{address_, address_}));
  for (int i = 0; i < 30; ++i) channel_->RunSendTaskForTesting();
  EXPECT_EQ(channel_->SnapshotForTesting().wait_ticks, 0);
  channel_->RunSendTaskForTesting();  // second attempt, the other address
  ASSERT_TRUE(WaitUntil([&] { return channel_->SnapshotForTesting().connect_failures == 2; }));
  // Every address failed: the next run waits ten seconds before a new lookup.
  channel_->RunSendTaskForTesting();
  EXPECT_EQ(channel_->SnapshotForTesting().wait_ticks, 100);
  // The collector comes up; after the back-off the item goes out.
  ASSERT_TRUE(collector_->Start());
  ASSERT_TRUE(StepUntil([&] { return collector_->FrameCount() == 1; }));
}

TEST_F(ChannelTest, IdleConnectionClosesAfterAMinuteOfRuns) {
  ASSERT_TRUE(collector_->Start());
  MakeChannel();
  channel_->SetSendInterval(900);  // period 1000 ms: the limit is 60 runs
  EXPECT_EQ(channel_->SnapshotForTesting().idle_limit, 60);
  Send(0, false);
  // Stops on the run that sent the item, so the idle runs count from 0.
  ASSERT_TRUE(StepUntil([&] { return channel_->SnapshotForTesting().queued == 0; }));
  ASSERT_TRUE(collector_->WaitForFrames(1));
  for (int i = 0; i < 60; ++i) channel_->RunSendTaskForTesting();
  EXPECT_EQ(channel_->SnapshotForTesting().state, 1);
  channel_->RunSendTaskForTesting();
  EXPECT_EQ(channel_->SnapshotForTesting().state, 3);
  EXPECT_EQ(LogCount("【DR】Idle time > 60s Close TCP"), 1);
  // A new item opens a new connection.
  Send(1, false);
  ASSERT_TRUE(StepUntil([&] { return collector_->FrameCount() == 2; }));
  EXPECT_EQ(collector_->Connections(), 2);
}

TEST_F(ChannelTest, PeriodFollowsTheSendInterval) {
  ASSERT_TRUE(collector_->Start());
  MakeChannel(true);
  Send(0, false);
  ASSERT_TRUE(WaitUntil([&] { return channel_->SnapshotForTesting().period_ms == 100; }));
  EXPECT_EQ(channel_->SnapshotForTesting().idle_limit, 600);
  ASSERT_TRUE(collector_->WaitForFrames(1));
  channel_->SetSendInterval(900);
  ASSERT_TRUE(WaitUntil([&] { return channel_->SnapshotForTesting().period_ms == 1000; }));
  EXPECT_EQ(channel_->SnapshotForTesting().idle_limit, 60);
  Send(1, false);
  ASSERT_TRUE(collector_->WaitForFrames(2));
}

// ---- the period task's rests ----
// These run the product's period timer; each waits on what the channel
// reports, never on time alone.

TEST_F(ChannelTest, PeriodTaskRestsWhileNothingIsQueuedAndClosedAndTheNextItemWakesIt) {
  ASSERT_TRUE(collector_->Start());
  MakeChannel(true);
  Send(0, false);
  ASSERT_TRUE(collector_->WaitForFrames(1));
  // The server goes away: the connection closes with nothing queued, and
  // the task stops waking the thread.
  collector_->Stop();
  ASSERT_TRUE(WaitUntil([&] {
    const auto snap = channel_->SnapshotForTesting();
    return snap.state == 3 && snap.period_ms == 0;
  }));
  const uint64_t runs = channel_->SnapshotForTesting().runs;
  // A new item starts the period again and goes out on a new connection.
  collector_ = std::make_unique<ReportTcpCollector>(address_);
  ASSERT_TRUE(collector_->Start());
  Send(1, false);
  ASSERT_TRUE(collector_->WaitForFrames(1));
  EXPECT_EQ(Seqs(), (std::vector<std::string>{"1"}));
  EXPECT_GT(channel_->SnapshotForTesting().runs, runs);
}

TEST_F(ChannelTest, ConnectBackOffIsSleptThroughAndTheNextAttemptStillDelivers) {
  MakeChannel(true);  // no collector yet: the first attempt is refused
  Send(0, false);
  ASSERT_TRUE(WaitUntil([&] { return channel_->SnapshotForTesting().connect_failures == 1; }));
  auto snap = channel_->SnapshotForTesting();
  EXPECT_TRUE(snap.backing_off);
  EXPECT_EQ(snap.period_ms, 0) << "no period runs while backing off";
  EXPECT_EQ(snap.wait_ticks, 30);
  ASSERT_TRUE(collector_->Start());
  ASSERT_TRUE(collector_->WaitForFrames(1));
  // Counted down a period at a time the three seconds would have been 30
  // runs; slept through, only the attempts and the send ran.
  EXPECT_LT(channel_->SnapshotForTesting().runs, 10u);
  EXPECT_FALSE(channel_->SnapshotForTesting().backing_off);
}

TEST_F(ChannelTest, PeriodTaskKeepsRunningWhileConnectedWithNothingQueued) {
  ASSERT_TRUE(collector_->Start());
  MakeChannel(true);
  Send(0, false);
  ASSERT_TRUE(collector_->WaitForFrames(1));
  const uint64_t runs = channel_->SnapshotForTesting().runs;
  // The open connection's idle close is counted in runs: they go on.
  ASSERT_TRUE(WaitUntil([&] { return channel_->SnapshotForTesting().runs >= runs + 3; }));
  const auto snap = channel_->SnapshotForTesting();
  EXPECT_EQ(snap.state, 1);
  EXPECT_EQ(snap.period_ms, 100);
}

}  // namespace
