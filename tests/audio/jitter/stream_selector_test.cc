// Stream selector and mute monitor.
#include "audio/jitter/stream_selector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "audio/jitter/audio_mute_monitor.h"
#include "base/time/zvc_clock.h"

namespace zvmorvik::audio {
namespace {

// Reports n packets of `energy` for id; returns the last answer.
bool Report(StreamSelector& s, const std::string& id, uint16_t energy, int n) {
  bool selected = false;
  for (int i = 0; i < n; ++i) selected = s.SetCurrentStreamEnergy(id, energy);
  return selected;
}

// A talker whose level varies a little, as speech does (-16 .. -20 dB).
void Talk(StreamSelector& s, const std::string& id, int n) {
  const uint16_t energies[] = {5000, 4000, 3300, 5200, 3600};
  for (int i = 0; i < n; ++i) s.SetCurrentStreamEnergy(id, energies[i % 5]);
}

TEST(StreamSelectorTest, MaximumZeroSelectsEveryone) {
  StreamSelector s;
  for (const char* id : {"a", "b", "c"}) s.AddStream(id);
  EXPECT_TRUE(Report(s, "a", 100, 10));
  EXPECT_TRUE(Report(s, "c", 1, 10));
  EXPECT_TRUE(s.IsStreamSelected("b"));
  EXPECT_EQ(s.NumSelected(), 0u);  // nothing recorded into the set
  EXPECT_TRUE(s.IsStreamSelected(""));
}

TEST(StreamSelectorTest, ThirdTalkerMustChallengeWithFivePacketsAndBeatTypicalLevel) {
  StreamSelector s;
  s.SetMaxSelectedStreams(2);
  for (const char* id : {"a", "b", "c"}) s.AddStream(id);
  Talk(s, "a", 50);
  Talk(s, "b", 50);
  EXPECT_TRUE(s.IsStreamSelected("a"));
  EXPECT_FALSE(s.IsStreamSelected("c"));
  // Quieter than the typical level of the selected talkers (about -19 dB).
  EXPECT_FALSE(Report(s, "c", 3000, 5));
  // Louder than everyone, but only 4 packets since the last challenge.
  EXPECT_FALSE(Report(s, "c", 30000, 4));
  EXPECT_TRUE(Report(s, "c", 30000, 1));  // the 5th wins the challenge
  EXPECT_TRUE(s.IsStreamSelected("c"));
  EXPECT_EQ(s.NumSelected(), 2u);
  EXPECT_NE(s.IsStreamSelected("a"), s.IsStreamSelected("b"));
}

TEST(StreamSelectorTest, ChallengeAgainstTypicalLevelWithMarginWhenQuiet) {
  // The defender's typical level is the mean energy of its entries above
  // -31 dB and at least 2 dB under its loudest entry.
  struct Case {
    uint16_t peak, typical;  // history: one peak entry, four typical ones
    uint16_t strength;
    bool wins;
  } cases[] = {
      {3000, 2000, 2000, false},  // -24 dB: no margin, must be louder
      {3000, 2000, 2001, true},
      {1300, 1000, 1412, false},  // -30.3 dB: 3 dB margin -> 1412.5
      {1300, 1000, 1413, true},
  };
  for (const auto& c : cases) {
    StreamSelector s;
    s.SetMaxSelectedStreams(1);
    s.AddStream("a");
    s.AddStream("n");
    for (int i = 0; i < 50; ++i) s.SetCurrentStreamEnergy("a", i % 5 == 0 ? c.peak : c.typical);
    EXPECT_EQ(Report(s, "n", c.strength, 5), c.wins) << c.typical << " vs " << c.strength;
    EXPECT_EQ(s.IsStreamSelected("a"), !c.wins);
  }
}

TEST(StreamSelectorTest, FlatOrSilentHistoryIsDisplacedByStrengthTwo) {
  for (uint16_t level : {0, 20, 1000}) {  // silence, below -31 dB, flat
    for (uint16_t strength : {1, 2}) {
      StreamSelector s;
      s.SetMaxSelectedStreams(1);
      s.AddStream("a");
      s.AddStream("n");
      Report(s, "a", level, 50);
      EXPECT_EQ(Report(s, "n", strength, 5), strength == 2) << level << " " << strength;
    }
  }
}

TEST(StreamSelectorTest, NewMaximumWaitsForEmptyRegistry) {
  StreamSelector s;
  s.AddStream("a");
  s.SetMaxSelectedStreams(3);
  EXPECT_EQ(s.applied_max_selected_streams(), 0);
  s.AddStream("b");
  s.RemoveStream("a");
  EXPECT_EQ(s.applied_max_selected_streams(), 0);
  s.RemoveStream("b");
  EXPECT_EQ(s.applied_max_selected_streams(), 3);
  s.SetMaxSelectedStreams(1);
  EXPECT_EQ(s.applied_max_selected_streams(), 1);  // empty registry: at once
}

TEST(StreamSelectorTest, LevelsAndVolumes) {
  EXPECT_EQ(StreamSelector::CalculateVolume(0), -90);
  EXPECT_EQ(StreamSelector::CalculateVolume(32768), 0);  // 0 - 0.5 truncates to 0
  EXPECT_EQ(StreamSelector::CalculateVolume(3277), -20);
  EXPECT_EQ(StreamSelector::CalculateVolume(1), -90);
  EXPECT_NEAR(StreamSelector::ComputeVoiceDB(0), -90.3, 0.05);
  EXPECT_NEAR(StreamSelector::ComputeVoiceDB(16384), -6.02, 0.01);
}

TEST(StreamSelectorTest, ConcurrentReportersAndChallengesStayConsistent) {
  StreamSelector s;
  s.SetMaxSelectedStreams(2);
  const int kStreams = 6;
  for (int i = 0; i < kStreams; ++i) s.AddStream("u" + std::to_string(i));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kStreams; ++i) {
    threads.emplace_back([&, i] {
      const std::string id = "u" + std::to_string(i);
      for (int k = 0; k < 3000; ++k) s.SetCurrentStreamEnergy(id, static_cast<uint16_t>((k * 37 + i * 1000) % 20000));
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      (void)s.IsStreamSelected("u0");
      (void)s.NumSelected();
    }
  });
  for (int i = 0; i < kStreams; ++i) threads[i].join();
  stop = true;
  threads.back().join();
  EXPECT_EQ(s.NumSelected(), 2u);
}

class MuteMonitorTest : public ::testing::Test {
 protected:
  MuteMonitorTest() { SetClockSourceForTesting(&clock_); }
  ~MuteMonitorTest() override { SetClockSourceForTesting(nullptr); }
  void Block(int16_t peak) {
    std::vector<int16_t> pcm(480, 0);
    pcm[100] = peak;
    pcm[200] = static_cast<int16_t>(-peak / 2);
    monitor_.Detect(pcm.data(), static_cast<uint32_t>(pcm.size()));
  }
  FakeClock clock_;
  ZVCAudioMuteMonitor monitor_;
};

TEST_F(MuteMonitorTest, TwoSecondsOfSilenceIsMute) {
  Block(5);
  clock_.AdvanceMs(1999);
  Block(9);
  EXPECT_FALSE(monitor_.IsMute());
  clock_.AdvanceMs(1);
  monitor_.Detect(nullptr, 0);  // no samples counts as silence
  EXPECT_TRUE(monitor_.IsMute());
  Block(10);
  EXPECT_FALSE(monitor_.IsMute());
  monitor_.SetSignalPlayerMuteState(true);
  EXPECT_TRUE(monitor_.IsMute());
}

TEST_F(MuteMonitorTest, LowEnergyFollowsLastCompletedWindow) {
  Block(0);  // closes the first window
  for (int16_t peak : {350, 351, -351, 350}) {
    Block(peak);
    clock_.AdvanceMs(301);
    Block(0);  // closes the window that holds the peak
    EXPECT_EQ(monitor_.IsLowEnergy(), peak > -351 && peak < 351) << peak;
  }
}

}  // namespace
}  // namespace zvmorvik::audio
