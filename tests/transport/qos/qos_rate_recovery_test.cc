// After anything that lowered what the streams may send ends, what they
// are told to send must come back: a link that narrowed and widened again,
// a loss episode, an RTT excursion, the microphone muted and unmuted, the
// host's bitrate raised or lowered, and a published stream stopping (its
// share goes to the others) or starting (each gets its own). Every
// deciding strategy (smooth in both modes, live) runs every route over the
// simulated bottleneck, the sender following each decision; the check is
// the mean of what each stream was told to send over a late window against
// its configured bitrate, and the audio bitrate against the configured
// maximum.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "transport/qos/qos_link_sim.h"

namespace zvmorvik {
namespace {

using qos_sim::kHeartbeatMs;
using qos_sim::LinkState;
using qos_sim::Scenario;

constexpr uint32_t kAudioMax = 51200;

struct Streams {
  uint32_t big = 1000, sub = 0, small = 0;  // kbit/s (1024 bits), 0: not published
};

struct Phase {
  double seconds;
  LinkState link;
  bool changeStreams = false;
  Streams streams = {};
  // The local audio's mute, set at the phase's start.
  enum class Mic { kKeep, kMute, kUnmute } mic = Mic::kKeep;
};

struct RecoveryRoute {
  const char* name;
  Streams start;
  std::vector<Phase> phases;
  // The window closes the last phase; it is this long.
  double windowSeconds = 30;
};

struct Figures {
  std::map<int, double> video;  // mean decided bitrate per stream, bps
  double audio = 0;             // mean decided audio bitrate, bps
  double sent = 0;              // mean total sent, bps
};

Figures RunRecoveryRoute(int scene, const RecoveryRoute& route, Streams* last) {
  Streams streams = route.start;
  Scenario sc(scene, (streams.big + streams.sub) * 1024, "qos-rate-recovery");
  sc.setStreams(streams.big, streams.sub, streams.small);
  Figures f;
  int samples = 0;
  for (size_t i = 0; i < route.phases.size(); ++i) {
    const Phase& p = route.phases[i];
    if (p.changeStreams) {
      streams = p.streams;
      sc.setStreams(streams.big, streams.sub, streams.small);
    }
    if (p.mic != Phase::Mic::kKeep) sc.qos().muteLocalAudio(p.mic == Phase::Mic::kMute);
    const bool final = i + 1 == route.phases.size();
    const int64_t beats = static_cast<int64_t>(p.seconds * 1000) / kHeartbeatMs;
    const int64_t windowBeats = static_cast<int64_t>(route.windowSeconds * 1000) / kHeartbeatMs;
    for (int64_t b = 0; b < beats; ++b) {
      sc.heartbeat(p.link);
      if (!final || b < beats - windowBeats) continue;
      for (const auto& [type, d] : sc.log().by_type) f.video[type] += d.first;
      f.audio += sc.log().audio_bps;
      f.sent += sc.lastSendBps();
      ++samples;
    }
  }
  for (auto& [type, v] : f.video) v /= samples;
  f.audio /= samples;
  f.sent /= samples;
  *last = streams;
  return f;
}

class QosRateRecoveryTest : public ::testing::TestWithParam<int> {};

TEST_P(QosRateRecoveryTest, WhatTheStreamsAreToldToSendComesBackAfterEveryEpisode) {
  const int scene = GetParam();
  const LinkState wide{5000000, 40};
  const Streams big{1000, 0, 0};
  const Streams bigAndShare{1000, 500, 0};
  const Streams bigAndBigShare{1000, 1000, 0};
  const Streams bigAndSmall{1000, 0, 600};
  const RecoveryRoute routes[] = {
      {"link narrows to 500 kbit/s for 10 s", big, {{20, wide}, {10, {500000, 40}}, {150, wide}}},
      {"link narrows to 800 kbit/s for 10 s", big, {{20, wide}, {10, {800000, 40}}, {150, wide}}},
      {"link narrows to 500 kbit/s for 60 s", big, {{20, wide}, {60, {500000, 40}}, {150, wide}}},
      {"20 % random loss for 10 s", big, {{20, wide}, {10, {5000000, 40, 0.2}}, {150, wide}}},
      {"no receiver estimate, link narrows to 500 kbit/s for 10 s",
       big,
       {{20, {5000000, 40, 0, 0}}, {10, {500000, 40, 0, 0}}, {150, {5000000, 40, 0, 0}}}},
      {"receiver estimate stays at half the link, link narrows for 10 s",
       big,
       {{20, {5000000, 40, 0, 0.5}}, {10, {500000, 40, 0, 0.5}}, {150, {5000000, 40, 0, 0.5}}}},
      {"40 +- 40 ms RTT jitter, link narrows for 10 s",
       big,
       {{20, {5000000, 40, 0, 1, 40}}, {10, {500000, 40, 0, 1, 40}}, {150, {5000000, 40, 0, 1, 40}}}},
      {"1 % random loss throughout, link narrows for 10 s",
       big,
       {{20, {5000000, 40, 0.01}}, {10, {500000, 40, 0.01}}, {150, {5000000, 40, 0.01}}}},
      {"RTT rises to 600 ms for 10 s", big, {{20, wide}, {10, {5000000, 600}}, {150, wide}}},
      {"big and screen share, link narrows to 700 kbit/s for 10 s",
       bigAndShare,
       {{20, wide}, {10, {700000, 40}}, {150, wide}}},
      {"big and small stream, link narrows to 700 kbit/s for 10 s",
       bigAndSmall,
       {{20, wide}, {10, {700000, 40}}, {150, wide}}},
      // 1.6 Mbit/s carries the big stream alone (with the live strategy's
      // lasting redundancy too) but not with the other one.
      {"screen share stops on a link too narrow for both",
       bigAndBigShare,
       {{30, {1600000, 40}}, {150, {1600000, 40}, true, big}}},
      {"small stream stops on a link too narrow for both",
       bigAndSmall,
       {{30, {1600000, 40}}, {150, {1600000, 40}, true, big}}},
      {"host raises the big stream to 2000 kbit/s", big, {{30, wide}, {150, wide, true, Streams{2000, 0, 0}}}},
      {"host raises the big stream to 2000 kbit/s after a narrow link",
       big,
       {{20, wide}, {10, {500000, 40}}, {30, wide}, {150, wide, true, Streams{2000, 0, 0}}}},
      {"host lowers the big stream to 500 kbit/s", big, {{30, wide}, {150, wide, true, Streams{500, 0, 0}}}},
      {"microphone muted for 10 s",
       big,
       {{20, wide}, {10, wide, false, {}, Phase::Mic::kMute}, {150, wide, false, {}, Phase::Mic::kUnmute}}},
      {"microphone muted during a narrow link",
       big,
       {{20, wide}, {10, {500000, 40}, false, {}, Phase::Mic::kMute}, {150, wide, false, {}, Phase::Mic::kUnmute}}},
      {"screen share starts", big, {{30, wide}, {150, wide, true, bigAndShare}}},
      {"screen share stops", bigAndShare, {{30, wide}, {150, wide, true, big}}},
  };
  for (const RecoveryRoute& route : routes) {
    SCOPED_TRACE(std::string("scene ") + std::to_string(scene) + ": " + route.name);
    Streams streams;
    const Figures f = RunRecoveryRoute(scene, route, &streams);
    std::printf("scene %d %-60s big %.0f share %.0f small %.0f audio %.0f sent %.0f kbit/s\n", scene, route.name,
                f.video.count(KivoStreamTypeBigVideo) ? f.video.at(KivoStreamTypeBigVideo) / 1024 : 0.0,
                f.video.count(KivoStreamTypeSubVideo) ? f.video.at(KivoStreamTypeSubVideo) / 1024 : 0.0,
                f.video.count(KivoStreamTypeSmallVideo) ? f.video.at(KivoStreamTypeSmallVideo) / 1024 : 0.0,
                f.audio / 1024, f.sent / 1000);
    const std::pair<int, uint32_t> published[] = {{KivoStreamTypeBigVideo, streams.big},
                                                  {KivoStreamTypeSubVideo, streams.sub},
                                                  {KivoStreamTypeSmallVideo, streams.small}};
    for (const auto& [type, kbps] : published) {
      if (kbps == 0) continue;
      SCOPED_TRACE("stream type " + std::to_string(type));
      ASSERT_EQ(f.video.count(type), 1u);
      // A decision is never above the configured bitrate; within 10 % of it
      // once the episode is over.
      EXPECT_GE(f.video.at(type), 0.9 * kbps * 1024);
      EXPECT_LE(f.video.at(type), 1.0 * kbps * 1024);
    }
    EXPECT_GE(f.audio, 0.95 * kAudioMax);
  }
}

// The other side: what lets a limit that binds rise again must not raise
// it while the link stays narrow (the queue full or near it). Over the
// last 30 s of a minute on a narrow link the streams send no more than the
// link, with and without a receiver estimate, and lose at most 5 % (a
// step-up rule that allowed loss probed a smooth limit without an
// estimate into 6-8 %). The live strategy's lasting redundancy takes it
// 8 % over a 1.2 Mbit/s link (7 % loss) and on 900 kbit/s its floor sends
// 1.37 Mbit/s (34 % loss), both unchanged by the step-up rule; that row
// is the smooth strategy's.
TEST_P(QosRateRecoveryTest, ALinkThatStaysNarrowKeepsTheStreamsUnderIt) {
  const int scene = GetParam();
  struct Row {
    double capacity;
    double smoothLoss, liveLoss;  // the most loss; negative: not run
  };
  for (const Row& row : {Row{900000, 0.05, -1}, Row{1200000, 0.05, 0.1}}) {
    const double maxLoss = scene == 3 ? row.liveLoss : row.smoothLoss;
    if (maxLoss < 0) continue;
    for (double remb : {1.0, 0.0}) {
      SCOPED_TRACE(std::to_string(row.capacity / 1000) + " kbit/s, " +
                   (remb != 0 ? "receiver estimate" : "no receiver estimate"));
      const LinkState narrow{row.capacity, 40, 0, remb};
      Scenario sc(scene, 1000 * 1024, "qos-rate-recovery");
      sc.run(LinkState{5000000, 40, 0, remb}, 20000);
      sc.run(narrow, 60000);
      double sent = 0, loss = 0;
      const int beats = 60;
      for (int i = 0; i < beats; ++i) {
        sc.heartbeat(narrow);
        sent += sc.lastSendBps() / beats;
        loss += sc.lastLoss() / beats;
      }
      std::printf("scene %d, %.0f kbit/s link, receiver estimate %s: sent %.0f kbit/s, loss %.3f\n", scene,
                  row.capacity / 1000, remb != 0 ? "on" : "off", sent / 1000, loss);
      EXPECT_LE(sent, 1.1 * row.capacity);
      EXPECT_LE(loss, maxLoss);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Strategies, QosRateRecoveryTest, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                           switch (info.param) {
                             case 1: return std::string("Smooth");
                             case 2: return std::string("SmoothMode2");
                             case 3: return std::string("Live");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace zvmorvik
