/*
 * Feeds a RemoteAudioStatistics with packets, settings and playout reads on a fake clock, then
 * checks the figures it reports under numeric keys. Input calls add to the running interval, the
 * clock is moved past its end, and GetStatus then closes it and returns the bucket to check.
 * Closing also resets the per-interval figures, while a few totals run on. Stall checks need a
 * warm-up of 5 s before their reads. Log lines reach the tests through a hook that stores them in
 * globals guarded by a mutex.
 */
#include <gtest/gtest.h>

#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine/audio_frame.h"
#include "audio/engine/audio_statistics.h"
#include "audio/engine/pcm_utils.h"
#include "audio/jitter/packet.h"
#include "base/log/zvc_log.h"
#include "base/time/zvc_clock.h"

namespace zvmorvik::audio {
namespace {

std::mutex g_log_mutex;
std::vector<std::pair<int, std::string>> g_log_lines;
void CaptureLog(ZVELogLevel level, const char*, const char* message) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log_lines.emplace_back(level, message);
}

const std::string kUser = "4711";

Packet MakePacket(uint16_t seq, uint32_t packet_type, int length = 10) {
  Packet p;
  p.frame.seq = seq;
  p.frame.packet_type = packet_type;
  p.frame.length = length;
  return p;
}

std::list<Packet> Packets(std::initializer_list<std::pair<uint16_t, uint32_t>> list) {
  std::list<Packet> out;
  for (auto [seq, type] : list) out.push_back(MakePacket(seq, type));
  return out;
}

class RemoteAudioStatisticsTest : public ::testing::Test {
 protected:
  // The fake clock is installed before the object is built, so its start time and the 5 s warm-up
  // are on fake time. The lines are cleared last, so a test counts only what its own calls log.
  void SetUp() override {
    SetClockSourceForTesting(&clock_);
    stats_ = std::make_unique<RemoteAudioStatistics>(kUser);
    zvf_log_set_hooker(&CaptureLog);
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log_lines.clear();
  }
  void TearDown() override {
    zvf_log_set_hooker(nullptr);
    stats_.reset();
    SetClockSourceForTesting(nullptr);
  }
  int Logged(const std::string& fragment, int level) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    int n = 0;
    for (const auto& [l, line] : g_log_lines) n += (l == level && line.find(fragment) == 0) ? 1 : 0;
    return n;
  }
  // A new interval's values: moves past the interval and asks.
  std::shared_ptr<basic::StatusBucket> CloseInterval(unsigned seconds = 2) {
    // One extra millisecond takes the clock past the interval, which is why the bit rates below
    // divide by 2001 and not 2000.
    clock_.AdvanceMs(seconds * 1000 + 1);
    return stats_->GetStatus(seconds);
  }
  // Reads every 10 ms for `ms` with data (or an empty buffer).
  void Reads(int ms, bool empty, bool low_energy = false, bool muted = false) {
    for (int t = 0; t < ms; t += 10) {
      // Time moves before each read, so a gap runs from the last read with data to the next one:
      // Reads(140, true) and one read with data make 150 ms.
      clock_.AdvanceMs(10);
      stats_->RTCBlockCalculate(empty, low_energy, muted);
    }
  }
  // Past the 5 s warm-up, with one read with data.
  void WarmUp() {
    clock_.AdvanceMs(5001);
    stats_->RTCBlockCalculate(false, false, false);
  }
  unsigned Key(const std::shared_ptr<basic::StatusBucket>& b, int key) {
    return b->GetUint32Status(kUser, key);
  }

  FakeClock clock_;
  std::unique_ptr<RemoteAudioStatistics> stats_;
};

TEST_F(RemoteAudioStatisticsTest, LossAccountingPerInterval) {
  stats_->ExtractPackets({});
  stats_->ExtractPackets(Packets({{100, 1}}));  // the first extraction sets the start
  // Sequence 100 is the base, so 101 to 105 are 5 expected. Four arrive, 104 is missing, and only
  // 101 and 105 have type 1; the packets of types 2 and 3 count as recovered.
  stats_->ExtractPackets(Packets({{101, 1}, {102, 2}, {103, 3}, {105, 1}}));
  stats_->ExtractPackets(Packets({{110, 1}}));
  stats_->DiscardExpiredPackets(3);
  stats_->RequestARQ({1, 2});
  stats_->SetFECRatio(25);
  AudioFrame received;
  received.length = 500;
  received.packet_type = 3;
  stats_->ReceivePacket(received);
  auto b = CloseInterval();
  EXPECT_EQ(Key(b, 10202), 10u);         // expected: 5 + 5
  EXPECT_EQ(Key(b, 10203), 3u + 4u);     // lost before recovery: (5 - 2) + (5 - 1)
  EXPECT_EQ(Key(b, 10206), 1u + 4u);     // after recovery: (5 - 4) + (5 - 1)
  EXPECT_EQ(Key(b, 10207), 1u);
  EXPECT_EQ(Key(b, 10209), 1u);
  EXPECT_EQ(Key(b, 10208), 2u);
  EXPECT_EQ(Key(b, 10205), 3u);
  EXPECT_EQ(Key(b, 10303), 3u);
  EXPECT_EQ(Key(b, 10204), 25u);
  // Integer division decides both rates: 4000 / 2001 is 1 and 400 / 2001 is 0.
  EXPECT_EQ(Key(b, 10103), 8u * 500u / 2001u);
  EXPECT_EQ(Key(b, 10104), 8u * 50u / 2001u);

  unsigned loss = 0, final_loss = 0, expired = 0;
  // Read after the interval closed, these still describe it: 7 of 10 is 70 percent and 5 of 10 is
  // 50 percent.
  stats_->GetNetworkStats(loss, final_loss, expired);
  EXPECT_EQ(loss, 70u);
  EXPECT_EQ(final_loss, 50u);
  EXPECT_EQ(expired, 3u);

  // The next interval starts from zero (first extraction again).
  stats_->ExtractPackets(Packets({{200, 1}, {201, 1}}));
  b = CloseInterval();
  EXPECT_EQ(Key(b, 10202), 1u);
  EXPECT_EQ(Key(b, 10203), 0u);  // the batch's first packet is not a loss
  EXPECT_EQ(Key(b, 10208), 0u);
  EXPECT_EQ(Key(b, 10204), 0u);
}

TEST_F(RemoteAudioStatisticsTest, SequenceGoingBackIsLoggedAndNotCounted) {
  stats_->ExtractPackets(Packets({{500, 1}}));
  stats_->ExtractPackets(Packets({{501, 1}}));
  stats_->ExtractPackets(Packets({{490, 2}}));
  EXPECT_EQ(Logged("statistics error, seq go back!! seq[501|490] type[2]", kLevelDebug), 1);
  stats_->ExtractPackets(Packets({{491, 1}}));  // continues from the stored 490
  auto b = CloseInterval();
  EXPECT_EQ(Key(b, 10202), 2u);
  EXPECT_EQ(Key(b, 10203), 0u);
}

TEST_F(RemoteAudioStatisticsTest, StatusIsStableWithinAnInterval) {
  stats_->SetOriginSampleRate(16000);
  stats_->SetCacheDuration(100);
  stats_->SetCacheDuration(200);
  stats_->SetJitter(30);
  stats_->SetOperation(5);
  stats_->SetOperation(0);
  stats_->SetPlayEnergy(20000);
  stats_->SetDecodeType(1, 2);
  stats_->SetDecodeType(2, 4);
  stats_->SetDecodeType(3, 3);
  stats_->SetDecodeType(4, 0);
  stats_->SetHWDecodeEnabled(true);
  stats_->SetInbandFECEnabled(true);
  auto before = stats_->GetStatus(2);
  EXPECT_FALSE(before->CheckStatusExist(kUser));  // no interval closed yet
  auto b = CloseInterval();
  EXPECT_EQ(Key(b, 10100), 16000u);
  EXPECT_EQ(Key(b, 10101), 2u);
  EXPECT_EQ(Key(b, 10102), 21u);
  EXPECT_EQ(Key(b, 10105), 200u);
  EXPECT_EQ(Key(b, 10106), 150u);
  EXPECT_EQ(Key(b, 10108), 30u);
  EXPECT_EQ(Key(b, 10112), 150u);
  EXPECT_EQ(Key(b, 10113), 2001u);
  EXPECT_EQ(Key(b, 10116), 1u);
  EXPECT_EQ(Key(b, 10200), 250u);
  EXPECT_EQ(Key(b, 10210), 1u);
  EXPECT_EQ(Key(b, 10211), 500000u);
  EXPECT_EQ(Key(b, 10219), 20000u);
  EXPECT_EQ(Key(b, 10201), static_cast<unsigned>(PcmToDB(20000)));
  // Only 1000 ms of the 2 s interval have passed at the next call, so the earlier bucket is
  // returned and 999 shows up after the next close.
  stats_->SetCacheDuration(999);
  clock_.AdvanceMs(1000);
  auto again = stats_->GetStatus(2);
  EXPECT_EQ(again->ToString(), b->ToString());
  b = CloseInterval();
  EXPECT_EQ(Key(b, 10105), 999u);
  // This average keeps the values of the earlier interval, 1299 / 3 = 433, and the next key adds
  // up the time of both: 2001 and 1000 + 2001.
  EXPECT_EQ(Key(b, 10112), (100u + 200u + 999u) / 3u);
  EXPECT_EQ(Key(b, 10113), 2001u + 3001u);
  EXPECT_EQ(Key(b, 10219), 0u);  // cleared with the interval

  stats_->SetPlayEnergy(1000);
  b = CloseInterval(5);  // 5001 ms later the energy is stale
  EXPECT_EQ(Key(b, 10219), 0u);
}

TEST_F(RemoteAudioStatisticsTest, ThreeLightGapsInOneSecondAreOneBlock) {
  WarmUp();
  EXPECT_EQ(Logged("AudioEngine: after start, begin block statistics!", kLevelInfo), 1);
  Reads(10, false);  // opens the light-gap window
  for (int g = 0; g < 3; ++g) {
    Reads(140, true);   // the buffer runs dry for 150 ms
    Reads(100, false);
  }
  // The three rounds took 3 * 240 = 720 ms, so 400 more go past one second.
  Reads(400, false);  // the window closes
  auto b = CloseInterval();
  EXPECT_EQ(Key(b, 10111), 1u);
  EXPECT_EQ(Key(b, 10110), 450u);
  EXPECT_EQ(Key(b, 10115), 1u);
  EXPECT_EQ(Key(b, 10212), 3u);  // each gap is over 100 ms
  EXPECT_EQ(Key(b, 10215), 450u);
}

TEST_F(RemoteAudioStatisticsTest, TwoLightGapsAreNoBlock) {
  WarmUp();
  Reads(10, false);
  for (int g = 0; g < 2; ++g) {
    Reads(140, true);
    Reads(100, false);
  }
  // 480 + 600 = 1080 ms also go past one second, so the window has closed with two gaps: each is
  // still counted as over 100 ms, but they make no block.
  Reads(600, false);
  auto b = CloseInterval();
  EXPECT_EQ(Key(b, 10111), 0u);
  EXPECT_EQ(Key(b, 10115), 0u);
  EXPECT_EQ(Key(b, 10212), 2u);
}

TEST_F(RemoteAudioStatisticsTest, LowEnergyGapIsABlockButNotALongGap) {
  WarmUp();
  Reads(10, false);
  Reads(690, true);
  Reads(10, false, /*low_energy=*/true);  // a 700 ms gap
  auto b = CloseInterval();
  EXPECT_EQ(Key(b, 10111), 1u);
  EXPECT_EQ(Key(b, 10110), 700u);
  EXPECT_EQ(Key(b, 10214), 0u);  // not over 1000 ms
  EXPECT_EQ(Key(b, 10213), 1u);  // over 250 ms
}

TEST_F(RemoteAudioStatisticsTest, LongStallsAreCappedAndMutedReadsNeverCount) {
  WarmUp();
  Reads(10, false);
  Reads(6990, true);
  Reads(10, false);  // a 7000 ms stall
  Reads(490, true, false, /*muted=*/true);
  Reads(10, false, false, /*muted=*/true);
  auto b = CloseInterval(10);
  EXPECT_EQ(Key(b, 10115), 1u);
  // The total keeps the full 6990 + 10 ms, while key 10117 stops at 5000.
  EXPECT_EQ(Key(b, 10114), 7000u);
  EXPECT_EQ(Key(b, 10117), 5000u);
  EXPECT_EQ(Key(b, 10214), 1u);
  EXPECT_EQ(Key(b, 10217), 7000u);
}

// A sender that mutes itself stops its stream, and so does a receiver that
// mutes the sender (it stops taking the stream): the 2 s of silence until
// the unmute are no stall either way; a stall after the unmute still counts.
TEST_F(RemoteAudioStatisticsTest, AMuteOnEitherSideIsNoStall) {
  using Setter = void (zvmorvik::audio::RemoteAudioStatistics::*)(bool);
  const struct {
    const char* side;
    Setter mute;
  } sides[] = {{"sender", &zvmorvik::audio::RemoteAudioStatistics::SetSenderMuted},
               {"receiver", &zvmorvik::audio::RemoteAudioStatistics::SetReceiverMuted}};
  for (const auto& side : sides) {
    SCOPED_TRACE(side.side);
    // The fixture's set-up runs again to give each side a new statistics object, with its own
    // warm-up and no counts from the other side.
    SetUp();
    WarmUp();
    Reads(100, false);
    ((*stats_).*side.mute)(true);
    Reads(2000, true);  // nothing arrives while it is muted
    ((*stats_).*side.mute)(false);
    Reads(200, true);   // its first packets take a moment
    Reads(100, false);
    auto quiet = CloseInterval();
    EXPECT_EQ(Key(quiet, 10115), 0u);
    EXPECT_EQ(Key(quiet, 10114), 0u);
    // CloseInterval moved the clock 2001 ms without a read. This read with data gives the next gap
    // a fresh start, so it measures 690 + 10 = 700 ms.
    Reads(10, false);
    Reads(690, true);  // a real 700 ms stall afterwards
    Reads(10, false);
    auto stalled = CloseInterval();
    EXPECT_EQ(Key(stalled, 10115), 1u);
    EXPECT_EQ(Key(stalled, 10114), 700u);
  }
}

TEST_F(RemoteAudioStatisticsTest, NothingCountsDuringTheWarmUp) {
  Reads(10, false);
  // With the next read this is a gap of 1010 ms, which would count as over 1000 ms once the
  // warm-up has ended.
  Reads(1000, true);
  Reads(10, false);
  clock_.AdvanceMs(3000);
  stats_->RTCBlockCalculate(false, false, false);  // 4030 ms after start: still warming up
  auto b = CloseInterval();
  EXPECT_EQ(Key(b, 10115), 0u);
  EXPECT_EQ(Key(b, 10214), 0u);
  // CloseInterval moves the clock past 5 s, but the start is logged by a read, and none follows.
  EXPECT_EQ(Logged("AudioEngine: after start, begin block statistics!", kLevelInfo), 0);
}

TEST_F(RemoteAudioStatisticsTest, LiveFiguresFromAnotherThread) {
  std::thread live([&] {
    for (int i = 0; i < 1000; ++i) {
      stats_->LiveBeginLoading(1000);
      stats_->LiveEndLoading(1300);
      stats_->LiveSpeedStatistics();
      stats_->LiveLightBlockStatistics();
    }
  });
  // The clock stands still here, so the interval of 100 s can't close and reset the counts while
  // the other thread adds to them.
  for (int i = 0; i < 100; ++i) stats_->GetStatus(100);
  live.join();
  stats_->LiveDecodeDataFailStatistics(4);
  auto b = CloseInterval();
  EXPECT_EQ(Key(b, 10115), 1000u);
  EXPECT_EQ(Key(b, 10114), 300000u);
  EXPECT_EQ(Key(b, 10300), 1000u);
  EXPECT_EQ(Key(b, 10301), 1000u);
  EXPECT_EQ(Key(b, 10302), 4u);
}

TEST_F(RemoteAudioStatisticsTest, NetworkStatsGuardTheirDivisions) {
  // Starting at 9 shows that the call writes all three values, with 0 where no packet was
  // expected.
  unsigned loss = 9, final_loss = 9, expired = 9;
  stats_->GetNetworkStats(loss, final_loss, expired);
  EXPECT_EQ(loss, 0u);
  EXPECT_EQ(final_loss, 0u);
  EXPECT_EQ(expired, 0u);
}

}  // namespace
}  // namespace zvmorvik::audio
