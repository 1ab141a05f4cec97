// Receive statistics: NetStatistics periods and repairs, the download-rate
// estimator, the packet-count record, and a down stream's counts, jitter,
// one-way delay and status values.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine/audio_engine.h"
#include "base/log/zvc_log.h"
#include "base/loop/io_looper.h"
#include "base/status/zvc_status_recorder.h"
#include "base/time/zvc_clock.h"
#include "base/util/seq_num_unwrapper.h"
#include "room/log_lines.h"
#include "support/test_support.h"
#include "transport/bbr_bandwidth_est.h"
#include "transport/kivo_down_stream.h"
#include "transport/net_statistics.h"
#include "transport/udt_pkg_count_info.h"
#include "transport/udt_test_packets.h"

namespace zvmorvik {
namespace {

using kivo::test::MakeUdtPacket;
using kivo::test::WithSenderSeq;
using kivo::test::WaitUntil;
using room_test::LogLines;

// Swaps the process-wide time source for one that moves only when told to. TearDown withdraws the
// pointer before clock_ is destroyed with the fixture.
class FakeClockTest : public ::testing::Test {
 protected:
  void SetUp() override { SetClockSourceForTesting(&clock_); }
  void TearDown() override { SetClockSourceForTesting(nullptr); }
  FakeClock clock_;
};

using NetStatisticsTest = FakeClockTest;

TEST_F(NetStatisticsTest, ReportsThePeriodBeforeLastWithItsRepairs) {
  NetStatistics stats;
  // Period 1: 100..199 with 100, 199 present and 5 missing (150..154).
  for (uint32_t seq = 100; seq <= 199; ++seq) {
    // 95 of the 100 sequences arrive. The gap lies inside the range, so both ends are known and
    // the missing five can be counted.
    if (seq < 150 || seq > 154) stats.AddRAWReceivePacket(seq);
  }
  // Two of the five missing packets are asked for again, and just 153 is answered later.
  stats.AddARQRequestPacket(153);
  stats.AddARQRequestPacket(154);
  // Starts at -1 so that the 0 below must have been written by the call. Outputs that are not
  // wanted may be null.
  int expected = -1;
  stats.GetNetStatisticInfo(&expected, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(expected, 0);  // nothing analysed yet
  clock_.AdvanceMs(2000);
  stats.AddRAWReceivePacket(300);  // closes period 1 (the trigger lands in it, outside the repairs)
  // Repairs arrive during period 2.
  for (uint32_t seq : {150u, 151u, 152u}) stats.AddFECRecoverPacket(seq);
  stats.AddARQReceivePacket(153);
  // Period 1 is analysed at the close of the one after it, which gives repairs a whole further
  // period to arrive and still count for it.
  clock_.AdvanceMs(2000);
  stats.AddRAWReceivePacket(400);
  int e = 0, lost = 0, fec = 0, arq = 0, requested = 0, answered = 0;
  stats.GetNetStatisticInfo(&e, &lost, &fec, &arq, &requested, &answered);
  // The trigger 300 widened the period to 100..300: 201 expected.
  EXPECT_EQ(e, 201);
  // 95 packets plus the trigger 300 make 96 received. The 105 lost are the five in the gap and the
  // 100 between 199 and 300.
  EXPECT_EQ(lost, 201 - 96);
  EXPECT_EQ(fec, 3);
  EXPECT_EQ(arq, 1);
  EXPECT_EQ(requested, 2);
  EXPECT_EQ(answered, 1);
}

TEST_F(NetStatisticsTest, HundredSequencesWithFecAndRetransmission) {
  NetStatistics stats;
  stats.AddRAWReceivePacket(1);  // first call: starts the clock
  clock_.AdvanceMs(2000);
  // Closes a period that holds nothing but sequence 1, so the hundred sequences below start in a
  // period of their own.
  stats.AddRAWReceivePacket(1);  // swaps: the next period collects
  std::vector<uint32_t> missing = {110, 120, 130, 140, 150};
  for (uint32_t seq = 100; seq <= 199; ++seq) {
    if (std::find(missing.begin(), missing.end(), seq) == missing.end()) stats.AddRAWReceivePacket(seq);
  }
  clock_.AdvanceMs(2000);
  // The period is already due here, and a repair, not a raw packet, comes first after it. The
  // closing packet 500 therefore does not widen the range: 100 are expected, where 100..500 would
  // give 401.
  stats.AddFECRecoverPacket(110);
  stats.AddFECRecoverPacket(120);
  stats.AddFECRecoverPacket(130);
  stats.AddARQReceivePacket(140);  // swapped; this period is analysed next
  clock_.AdvanceMs(2000);
  stats.AddRAWReceivePacket(500);
  int e = 0, lost = 0, fec = 0, arq = 0;
  stats.GetNetStatisticInfo(&e, &lost, &fec, &arq, nullptr, nullptr);
  EXPECT_EQ(e, 100);
  EXPECT_EQ(lost, 5);
  // Sequence 150 stays unrepaired: five lost, three rebuilt by FEC and one retransmitted. Lost
  // counts the packets before repair.
  EXPECT_EQ(fec, 3);
  EXPECT_EQ(arq, 1);
}

TEST_F(NetStatisticsTest, RepairRecordsOlderThanFiveSecondsDoNotCount) {
  NetStatistics stats;
  stats.AddRAWReceivePacket(10);
  stats.AddFECRecoverPacket(11);  // recorded now, used 6 s later
  stats.AddRAWReceivePacket(12);
  clock_.AdvanceMs(2000);
  // The trigger repeats 12, so the range stays 10..12 with three expected and 11 missing.
  stats.AddRAWReceivePacket(12);
  // The analysis now runs 6 s after the repair of 11 was recorded, past the 5 s limit, so the
  // packet counts as lost but not as rebuilt.
  clock_.AdvanceMs(4000);
  stats.AddRAWReceivePacket(99);
  int e = 0, lost = 0, fec = -1;
  stats.GetNetStatisticInfo(&e, &lost, &fec, nullptr, nullptr, nullptr);
  EXPECT_EQ(e, 3);
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(fec, 0);
}

// Packets reordered by network jitter are not lost: with 300 ms of jitter
// and no loss every period reports none; real loss reads the same with and
// without jitter. 50 packets a second for 30 s, in arrival order.
TEST_F(NetStatisticsTest, ReorderingIsNotCountedAsLoss) {
  struct Case {
    int jitterMs;
    double loss;
  };
  for (const Case& k : {Case{300, 0.0}, Case{300, 0.05}, Case{0, 0.05}, Case{120, 0.1}}) {
    SCOPED_TRACE("jitter " + std::to_string(k.jitterMs) + " ms, loss " + std::to_string(k.loss));
    NetStatistics stats;
    // Seeded anew for each case, and a kept packet draws a second number even when the jitter is
    // 0. The two cases with 5 % loss therefore lose the very same packets and differ in arrival
    // order alone.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<std::pair<int64_t, uint32_t>> arrivals;  // (ms, seq)
    constexpr int kSent = 50 * 30;
    for (uint32_t seq = 1000; seq < 1000 + kSent; ++seq) {
      if (unit(random) < k.loss) continue;
      const int64_t sent = static_cast<int64_t>(seq - 1000) * 20;
      // Packets leave 20 ms apart, so with jitter just under 300 ms one can be overtaken by up to
      // 14 later ones.
      arrivals.emplace_back(sent + static_cast<int64_t>(unit(random) * k.jitterMs), seq);
    }
    // Sorts by arrival time, and by sequence for equal times. Without it the clock step in the
    // loop below could be negative.
    std::sort(arrivals.begin(), arrivals.end());
    // The fake clock runs on from the case before, so arrival times are taken relative to this
    // point.
    const int64_t start = clock_.SteadyMs();
    int64_t lastAnalysis = -1;
    int64_t expectedSum = 0, lostSum = 0;
    int worstLost = 0;
    for (const auto& [at, seq] : arrivals) {
      clock_.AdvanceMs(start + at - clock_.SteadyMs());
      stats.AddRAWReceivePacket(seq);
      if (lastAnalysis < 0) lastAnalysis = clock_.SteadyMs();
      // Follows the statistics' own period, so each result is added once. Reading after every
      // packet would sum the same period many times.
      if (clock_.SteadyMs() < lastAnalysis + static_cast<int64_t>(NetStatistics::kAnalysisPeriodMs)) continue;
      lastAnalysis = clock_.SteadyMs();
      int expected = 0, lost = 0;
      stats.GetNetStatisticInfo(&expected, &lost, nullptr, nullptr, nullptr, nullptr);
      expectedSum += expected;
      lostSum += lost;
      worstLost = std::max(worstLost, lost);
    }
    // Guards against a comparison over too little data: more than 1000 of the 1500 sent must have
    // been analysed. The first and last periods cannot all be in, since results lag behind.
    ASSERT_GT(expectedSum, 50 * 20);
    const double measured = static_cast<double>(lostSum) / static_cast<double>(expectedSum);
    // The drawn loss; a packet lost between two periods is in neither.
    const double dropped = 1.0 - static_cast<double>(arrivals.size()) / kSent;
    // The reference is the share really dropped, not the nominal loss. With 5 % dropped the
    // tolerance is 0.01 + 0.005 = 0.015.
    EXPECT_NEAR(measured, dropped, 0.2 * dropped + 0.005) << lostSum << " of " << expectedSum;
    if (k.loss == 0) {
      // An average could hide one bad period, so without loss the worst single period must be
      // clean as well.
      EXPECT_EQ(worstLost, 0);
    }
  }
}

using BbrTest = FakeClockTest;

TEST_F(BbrTest, WindowRateAndPublication) {
  BbrBandwidthEst est;
  EXPECT_EQ(est.getDownloadBandwidthEst(), 0u);  // first call starts the clock
  // Three packets form a window: 3000 bytes in 10 ms give 300 bytes per ms, and x 8000 turns that
  // into 2,400,000 bit/s.
  est.onRecvPacket(1000, 1000);
  est.onRecvPacket(1005, 1000);
  est.onRecvPacket(1010, 1000);
  EXPECT_EQ(est.maxRateForTesting(), 2400000u);
  EXPECT_EQ(est.secondRateForTesting(), 0u);
  clock_.AdvanceMs(1000);
  EXPECT_EQ(est.getDownloadBandwidthEst(), 0u);  // no second rate yet
  // A slower window: (3000 / 20) * 8000 = 1,200,000 becomes the second.
  est.onRecvPacket(1015, 1000);
  // The window begins where the last one ended, at 1010, and closes at 1030, hence the 20 ms in
  // the sum.
  est.onRecvPacket(1020, 1000);
  est.onRecvPacket(1030, 1000);
  EXPECT_EQ(est.secondRateForTesting(), 1200000u);
  // The second highest rate is published, not the highest, so one unusually fast window does not
  // set the estimate.
  EXPECT_EQ(est.getDownloadBandwidthEst(), 1200000u);
  // Publishing clears the collected rates, so the next estimate starts afresh.
  EXPECT_EQ(est.maxRateForTesting(), 0u);
  // Ignored inputs.
  est.onRecvPacket(0, 1000);
  est.onRecvPacket(2000, 0);
  est.onRecvPacket(1020, 1000);  // before the window start
  // Three packets with one and the same time still form a window, as its length is counted from
  // the previous end: 300 bytes / 10 ms x 8000 = 240,000.
  est.onRecvPacket(1040, 100);
  est.onRecvPacket(1040, 100);
  est.onRecvPacket(1040, 100);  // window 1030..1040: 300 bytes over 10 ms
  EXPECT_EQ(est.maxRateForTesting(), (300u / 10u) * 8000u);
}

TEST_F(BbrTest, PublishesOnlyAfterNineHundredMilliseconds) {
  BbrBandwidthEst est;
  est.getDownloadBandwidthEst();
  // Makes two full windows: 10 to 30 gives 1,200,000 and 30 to 60 gives 800,000, the second rate.
  // The packet at 70 opens a third.
  for (uint64_t t : {10ull, 20ull, 30ull, 40ull, 50ull, 60ull, 70ull}) est.onRecvPacket(t, 1000);
  ASSERT_NE(est.secondRateForTesting(), 0u);
  // The bound is exclusive: at exactly 900 ms nothing is published yet, and one millisecond more
  // is enough.
  clock_.AdvanceMs(900);
  EXPECT_EQ(est.getDownloadBandwidthEst(), 0u);
  clock_.AdvanceMs(1);
  EXPECT_NE(est.getDownloadBandwidthEst(), 0u);
}

TEST(BbrThreads, TwoThreadsSeeConsistentResults) {
  BbrBandwidthEst est;
  std::thread feeder([&] {
    // After the first window, three packets of 1000 bytes span 3 ms: 3000 / 3 x 8000 = 8,000,000,
    // the bound checked below.
    for (uint64_t t = 1; t <= 30000; ++t) est.onRecvPacket(t, 1000);
  });
  uint32_t last = 0;
  // This runs on the real clock and may end before anything is published. The last value is then
  // 0, which also meets the bound.
  for (int i = 0; i < 2000; ++i) last = est.getDownloadBandwidthEst();
  feeder.join();
  EXPECT_LE(last, 8000000u);  // no torn value above the fastest window rate
}

TEST(UdtPkgCountInfoTest, IntervalsCountSpanAndCapReceived) {
  struct Case {
    std::vector<uint32_t> seqs;
    int expected;
    int received;
  } cases[] = {
      {{5, 7, 6}, 3, 3},
      {{5, 7, 6, 6}, 3, 3},  // duplicate capped at expected
      {{}, 0, 0},
      {{0xFFFFFFFEu, 0xFFFFFFFFu, 0u, 1u}, 4, 4},  // across the 32-bit wrap
      {{10, 14}, 5, 2},
  };
  for (const Case& c : cases) {
    UdtPkgCountInfo info;
    for (uint32_t seq : c.seqs) info.UpdateUdtPkgIndex(seq);
    // Closes the interval and makes its counts readable. Expected is the span from the lowest to
    // the highest sequence: 10 and 14 give 5 expected and 2 received.
    info.FreshUdtPkgInfo();
    int received = -1, expected = -1;
    // Received comes first, expected second. Both are plain int references, so swapped arguments
    // would still compile.
    info.GetPkgRecvInfo(received, expected);
    EXPECT_EQ(expected, c.expected) << c.seqs.size();
    EXPECT_EQ(received, c.received) << c.seqs.size();
    info.FreshUdtPkgInfo();  // an empty interval follows
    info.GetPkgRecvInfo(received, expected);
    // An empty interval reports zeros and does not keep the counts of the one before.
    EXPECT_EQ(expected, 0);
    EXPECT_EQ(received, 0);
  }
}

TEST(SeqNumUnwrapperStats, OutOfRangeValueLogsAndReturnsZero) {
  zvf_log_set_hooker(&LogLines::Hook);
  LogLines::Clear();
  SeqNumUnwrapper unwrapper(0, 0xFFFF);
  // 0x10000 is one past the upper bound 0xFFFF given to the constructor.
  EXPECT_EQ(unwrapper.Unwrap(0x10000), 0u);
  zvf_log_set_hooker(nullptr);
  EXPECT_EQ(LogLines::Count("value is out of range"), 1);
}

TEST(OneWayDelay, WrapLimitAndClock) {
  uint32_t delay = 0;
  // Receive time 10 ms before now; the synchronised clock reads 70,000 now.
  EXPECT_TRUE(KIVODownStream::ComputeOneWayDelay(70000, 5000, 4990, static_cast<uint16_t>(69990 - 40), &delay));
  // The packet came 10 ms ago, at 69,990 on the synchronised clock, and was sent at 69,950. The
  // 16-bit stamp holds 4,414 and the receive time cuts down to 4,454, so the difference is still
  // 40.
  EXPECT_EQ(delay, 40u);
  // Sent just below the wrap, received just above it.
  EXPECT_TRUE(KIVODownStream::ComputeOneWayDelay(65536 + 5, 100, 100, 65530, &delay));
  // 65,541 cuts down to 5 in 16 bits, and from 65,530 to 5 across the wrap is 11 ms.
  EXPECT_EQ(delay, 11u);
  EXPECT_TRUE(KIVODownStream::ComputeOneWayDelay(10000, 100, 100, 7000, &delay));
  // 3000 ms is the largest delay accepted; the next line fails by one more.
  EXPECT_EQ(delay, 3000u);
  EXPECT_FALSE(KIVODownStream::ComputeOneWayDelay(10000, 100, 100, 6999, &delay));  // 3001 ms
  // The packet arrived 10 ms ago, but the synchronised clock reads just 5, so its receive time
  // would be negative.
  EXPECT_FALSE(KIVODownStream::ComputeOneWayDelay(5, 100, 90, 0, &delay));           // clock before the packet
}

class DownStreamStatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine is one shared instance, so it is reset here and in TearDown to keep one test's
    // state from the next.
    audio::AudioEngine::GetInstance()->ResetForTesting();
    audio::AudioEngine::GetInstance()->SetRemotePacketReceiver([](const std::string&, const ZVSAudioFrame&) {});
    loop_ = std::make_shared<ZVCIOLooper>("KIVODownStreamThread", false);
    loop_->Start();
    // The record id is the text form of the 77 that Make gives to each stream, which is how the
    // tests find the stream's values.
    ZVCStatusRecorder::sharedInstance()->startRecord("77");
  }
  void TearDown() override {
    // Streams are stopped while their loop still runs, and the loop is stopped after they are
    // released.
    for (auto& s : streams_) s->Stop();
    streams_.clear();
    loop_->Stop();
    ZVCStatusRecorder::sharedInstance()->stopRecord("77");
    audio::AudioEngine::GetInstance()->ResetForTesting();
  }
  std::shared_ptr<KIVODownStream> Make(int type) {
    auto stream = std::make_shared<KIVODownStream>("key", loop_);
    stream->SetCommonInfo(type, 77, 0);
    if (type == 1) {
      _KIVOCommonPlayConfigParam config;
      config.low_latency = 1;  // audio on the calling thread
      stream->SetCommonPlayConfig(config, false);
    }
    // The fixture keeps a reference too, so TearDown stops the stream even when a failed ASSERT
    // ends the test early.
    streams_.push_back(stream);
    return stream;
  }
  std::shared_ptr<ZVCIOLooper> loop_;
  std::vector<std::shared_ptr<KIVODownStream>> streams_;
};

TEST_F(DownStreamStatisticsTest, AudioCountsJitterAndStatus) {
  auto stream = Make(1);
  // The play configuration need not be in force when Make returns. Packets sent before that could
  // take the other path and be counted later than the checks below expect.
  ASSERT_TRUE(WaitUntil([&] { return stream->lowLatency(); }));
  // Sender sequences 5, 7, 6 and a duplicate 6; arrivals 20, 45, 60 ms apart.
  const uint64_t times[] = {1000, 1020, 1065, 1125};
  const uint32_t seqs[] = {5, 7, 6, 6};
  for (int i = 0; i < 4; ++i) {
    // The fourth packet has a new packet number, 103, but repeats sender sequence 6. Counting goes
    // by the sender sequence, which is why it is a duplicate.
    stream->ReceiveUdtPkg(WithSenderSeq(MakeUdtPacket(77, 1, 1010, 100 + i, std::vector<uint8_t>(40, 1), {}),
                                        seqs[i]), times[i]);
  }
  // Against the expected 20 ms the gaps 20, 45 and 60 are off by 0, 25 and 40. The result is
  // neither their sum nor their mean.
  EXPECT_EQ(stream->audioJitterForTesting(), 40u);  // |60 - 20|
  stream->FreshStatisticInfo();
  int received = 0, expected = 0;
  stream->GetAudioPkgRecvInfo(received, expected);
  EXPECT_EQ(expected, 3);
  EXPECT_EQ(received, 3);
  auto* recorder = ZVCStatusRecorder::sharedInstance();
  // The refresh writes the interval's jitter to the status record and then starts again from 0, as
  // the next check shows.
  EXPECT_EQ(recorder->getIntValue("77", 16003), 40);
  EXPECT_EQ(stream->audioJitterForTesting(), 0u);
  // The audio side's values, read back scaled.
  recorder->setValue("77", 18001, 40LL);
  recorder->setValue("77", 18002, 32LL);
  recorder->setValue("77", 18008, 25LL);
  int total = 0, codec = 0, fec_audio = 0, fec_video = 0;
  stream->GetAudioBitrate(total, codec);
  stream->GetFECRatio(fec_audio, fec_video);
  // The two bitrates are recorded in units of 1024: 40 is read back as 40,960. The FEC ratio below
  // comes back unscaled.
  EXPECT_EQ(total, 40 << 10);
  EXPECT_EQ(codec, 32 << 10);
  EXPECT_EQ(fec_audio, 25);
  // The expected interval follows 18016: 40 ms arrivals are then on time.
  recorder->setValue("77", 18016, 40LL);
  stream->FreshStatisticInfo();
  // Arrives 40 ms after the last packet at 1125. The refresh above took over the new interval;
  // against the old 20 ms this would have read 20.
  stream->ReceiveUdtPkg(WithSenderSeq(MakeUdtPacket(77, 1, 1010, 200, std::vector<uint8_t>(40, 1), {}), 8), 1165);
  EXPECT_EQ(stream->audioJitterForTesting(), 0u);
  stream->FreshStatisticInfo();
  stream->GetAudioPkgRecvInfo(received, expected);
  EXPECT_EQ(expected, 1);
  stream->Stop();
  EXPECT_EQ(recorder->getIntValue("77", 18002), 0);  // reset on stop
}

TEST_F(DownStreamStatisticsTest, VideoCountsRatesAndLossThroughTheLoop) {
  auto stream = Make(2);
  const uint64_t now = 1;
  for (uint32_t i = 0; i < 20; ++i) {
    // Sequence 1007 is left out, the one gap in the run.
    if (i == 7) continue;
    stream->ReceiveUdtPkg(WithSenderSeq(MakeUdtPacket(77, 2, 1010, 500 + i, std::vector<uint8_t>(900, 2), {}),
                                        1000 + i), now);
  }
  // A packet of the other type continues the same sender sequence, so the span is 1000..1020: 21
  // expected and 20 received.
  stream->ReceiveUdtPkg(WithSenderSeq(MakeUdtPacket(77, 2, 1012, 600, std::vector<uint8_t>(900, 2), {}), 1020), now);
  ASSERT_TRUE(WaitUntil([&] { return stream->pendingPackets() == 0; }));
  // Let the loop finish the drained batch.
  std::promise<void> done;
  // An empty queue shows that the packets were taken, not that they were counted. A task posted
  // now runs after the one in progress, so waiting for it makes the counts complete.
  loop_->PostTask(ZV_FROM_HERE, [&] { done.set_value(); });
  done.get_future().wait();
  stream->FreshStatisticInfo();
  int received = 0, expected = 0;
  stream->GetVideoPkgRecvInfo(received, expected);
  EXPECT_EQ(expected, 21);
  EXPECT_EQ(received, 20);
  int receive = 0, output = 0;
  stream->GetVideoBitrate(receive, output);
  EXPECT_GE(receive, 0);
  EXPECT_EQ(output, 0);
}

TEST(VideoStatisticInfo, LossRateFromTheNetworkStatistics) {
  // Total 0 gives loss rate 0.
  auto loop = std::make_shared<ZVCIOLooper>("KIVODownStreamThread", false);
  KIVODownStream stream("key", loop);
  // All start at -1, so the zeros below must come from the call. With no packets the total is 0,
  // and the rate has to be 0 without a division by it.
  int total = -1, rate = -1, lost = -1, final_loss = -1, fec = -1, arq = -1, req = -1, ans = -1;
  stream.GetVideoStatisticInfo(total, rate, lost, final_loss, fec, arq, req, ans);
  EXPECT_EQ(total, 0);
  EXPECT_EQ(rate, 0);
  EXPECT_EQ(final_loss, 0);
}

}  // namespace
}  // namespace zvmorvik
