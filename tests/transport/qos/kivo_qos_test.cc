// The QoS facade and the strategy base: input smoothing and its timing,
// the reporting rules, strategy selection with the history hand-over, and
// the server-controlled strategy.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/status/zvc_status_recorder.h"
#include "transport/qos/kivo_qos.h"
#include "transport/qos/kivo_qos_stragy.h"
#include "transport/qos/kivo_qos_stragy_server.h"
#include "transport/qos/kivo_resolution_proxy.h"
#include "transport/qos/qos_recording_observer.h"

namespace zvmorvik {
namespace {

using qos_test::kT0;
using qos_test::RecordingObserver;

// A strategy that counts its rounds and lets the test report decisions.
class ProbeStragy : public KIVOQosStragy {
 public:
  using KIVOQosStragy::KIVOQosStragy;
  int getEstimatePeriod() const override { return 875; }
  void UpdateEstimate(int64_t now) override { rounds.push_back(now); }
  using KIVOQosStragy::onAudioQosChanged;
  using KIVOQosStragy::onIdrFpsChanged;
  using KIVOQosStragy::onVideoQosChanged;
  std::vector<int64_t> rounds;
};

// One round with everything but loss, packets and rtt left at rest.
void Round(KIVOQosStragy& s, int64_t now, int loss = 0, int packets = 0, int64_t rtt = 0, int videoLoss = 0) {
  // The argument order changes here: the strategy takes loss, video loss, RTT and then packets,
  // while Round takes packets before RTT and video loss last. An RTT of 0 counts as not measured
  // and leaves the filtered value alone.
  s.onReceiveStatisData(loss, videoLoss, rtt, packets, now, QosBitrateStatis{});
}

// The first statistics only start the clock. 438 is half the period of 875, rounded up, so 437 ms
// is too early. From then on the time of the last round counts, and 874 ms after it is too early
// again.
TEST(QosStragyTest, FirstRoundComes438MsAfterTheFirstStatisticsThenEvery875) {
  auto observer = std::make_shared<RecordingObserver>();
  ProbeStragy s(observer, 0, nullptr);
  Round(s, kT0);
  Round(s, kT0 + 437);
  EXPECT_TRUE(s.rounds.empty());
  Round(s, kT0 + 438);
  ASSERT_EQ(s.rounds.size(), 1u);
  Round(s, kT0 + 438 + 874);
  EXPECT_EQ(s.rounds.size(), 1u);
  Round(s, kT0 + 438 + 875);
  EXPECT_EQ(s.rounds.size(), 2u);
}

// Each case makes three calls on a new strategy: one to start the clock, one to set the earlier
// loss and the one under test. Packet count and level both matter: 20 after 40 is taken whole over
// 200 packets but gives (40 + 20) / 2 = 30 over 120, and 5 after 0 gives 5 / 4 = 1 in integers.
TEST(QosStragyTest, LossSmoothingByPacketCount) {
  struct Case {
    const char* name;
    int priorLoss;  // one estimated round before, over 200 packets (0: none)
    int loss;
    int packets;
    uint32_t expected;
  };
  const Case cases[] = {
      {"lossy round after a loss-free one is taken at once", 0, 30, 80, 30},
      {"80 packets after a lossy round move a quarter", 20, 40, 80, 25},  // (3*20+40)/4
      {"under 11 packets change nothing", 20, 90, 10, 20},
      {"20 % over 200 packets replaces", 40, 20, 200, 20},
      {"40 % over 200 packets averages", 20, 40, 200, 30},
      {"20 % over 120 packets averages", 40, 20, 120, 30},
      {"small loss after a loss-free round stays averaged", 0, 5, 80, 1},  // (3*0+5)/4
      {"loss-free round after a loss-free one clears", 0, 0, 5, 0},
  };
  for (const Case& c : cases) {
    auto observer = std::make_shared<RecordingObserver>();
    ProbeStragy s(observer, 0, nullptr);
    int64_t now = kT0;
    Round(s, now);  // sets the clock
    now += 438;
    Round(s, now, c.priorLoss, 200);
    ASSERT_EQ(s.smoothedLoss(), static_cast<uint32_t>(c.priorLoss)) << c.name;
    now += 875;
    Round(s, now, c.loss, c.packets);
    EXPECT_EQ(s.smoothedLoss(), c.expected) << c.name;
    EXPECT_EQ(s.qosData().loss, c.expected) << c.name;
  }
}

// The raw samples are 100, 400, 400. The first 400 is a jump against 100 and is held back; the
// second has a 400 before it and is believed. One late answer between two rounds therefore cannot
// move the filtered value.
TEST(QosStragyTest, SingleRttSpikeBetweenRoundsIsHeldBack) {
  auto observer = std::make_shared<RecordingObserver>();
  ProbeStragy s(observer, 0, nullptr);
  EXPECT_EQ(s.filteredRtt(), 20);
  Round(s, kT0, 0, 0, 100);
  EXPECT_EQ(s.filteredRtt(), 100);
  Round(s, kT0 + 10, 0, 0, 400);
  EXPECT_EQ(s.filteredRtt(), 100);  // spike held at the previous raw sample
  Round(s, kT0 + 20, 0, 0, 400);
  EXPECT_EQ(s.filteredRtt(), 400);  // a second one is taken
  Round(s, kT0 + 30, 0, 0, 0);
  EXPECT_EQ(s.filteredRtt(), 400);  // no RTT measured: kept
  // An estimating round forgets the raw sample, so the next jump is taken.
  Round(s, kT0 + 500, 0, 0, 100);
  ASSERT_EQ(s.rounds.size(), 1u);
  Round(s, kT0 + 510, 0, 0, 900);
  EXPECT_EQ(s.filteredRtt(), 900);
}

// The interval starts at 4 and drops to 2 at the first round, which also starts the quiet period.
// After 30000 ms the limit is only reached; after 30875 ms it is passed and gives 4. The last
// round has video loss but an overall loss of 0, so the video figure alone brings back 2.
TEST(QosStragyTest, KeyFrameIntervalGrowsAfter30SecondsWithoutVideoLoss) {
  auto observer = std::make_shared<RecordingObserver>();
  ProbeStragy s(observer, 0, nullptr);
  EXPECT_EQ(s.videoGop(), 4u);
  int64_t now = kT0 + 438;
  Round(s, kT0);
  Round(s, now);
  EXPECT_EQ(s.videoGop(), 2u);  // the first round starts the quiet period
  now += 30000;
  Round(s, now);
  EXPECT_EQ(s.videoGop(), 2u);  // exactly 30 s: not yet
  now += 875;
  Round(s, now);
  EXPECT_EQ(s.videoGop(), 4u);
  now += 875;
  Round(s, now, 0, 0, 0, /*videoLoss=*/3);
  EXPECT_EQ(s.videoGop(), 2u);
}

// Bitrate and total leave shifted right by 10, as in 800000 >> 10 = 781, while arq_max_bitrate
// passes as given and the strategy remembers its own last bitrate unshifted.
TEST(QosStragyTest, VideoDecisionsCarryKbpsAndTheCaptureSize) {
  auto observer = std::make_shared<RecordingObserver>();
  KIVOResolutionProxy proxy;
  proxy.setResolutionProfile(368, 640);
  ProbeStragy s(observer, 0, &proxy);
  Round(s, kT0, 0, 0, 120);
  s.onVideoQosChanged(0, 50, 1000, 15, 1, 9000, KivoStreamTypeBigVideo);
  EXPECT_TRUE(observer->video.empty());  // bitrate 0 never leaves
  EXPECT_EQ(s.qosData().last_video_bitrate, 0u);

  s.onVideoQosChanged(600000, 33, 100000, 15, 2, 800000, KivoStreamTypeBigVideo);
  s.onVideoQosChanged(500000, 50, 100000, 15, 2, 800000, KivoStreamTypeBigVideo);
  ASSERT_EQ(observer->video.size(), 2u);
  const VideoQosPara& p = observer->video[0];
  EXPECT_EQ(p.bitrate, 585u);  // 600000 >> 10
  EXPECT_EQ(p.total_bitrate, 781u);
  EXPECT_EQ(p.fec, 33u);
  EXPECT_EQ(p.arq_max_bitrate, 100000u);
  EXPECT_EQ(p.rps_nearest_mode, 2u);
  EXPECT_EQ(p.stream_type, 2);
  EXPECT_EQ(p.width, 368u);
  EXPECT_EQ(p.height, 640u);
  // Only one statistics call was made, so no round has run and this is still the starting value.
  EXPECT_EQ(p.video_gop, 4);
  EXPECT_EQ(p.enable_hevc_enc, 0u);
  EXPECT_EQ(s.qosData().video_fec, 50u);
  EXPECT_EQ(s.qosData().last_video_fec, 33u);
  EXPECT_EQ(s.qosData().last_video_bitrate, 500000u);
  EXPECT_EQ(s.qosData().last_change_rtt, 120);
  EXPECT_EQ(p.toString(),
            "VideoQosPara:  fps:15 bitrate:585 fec:33 arq_max_bitrate:100000 rps_nearest_mode:2 total_bitrate:781 "
            "stream_type:2 width: 368 height: 640 video_gop: 4 enable_hevc_enc: 0");
}

// The status store is shared by the whole process and looked up by ID. The ID is therefore set
// before the decision is reported, and a name of its own keeps these values apart from those of
// other tests.
TEST(QosStragyTest, AudioDecisionsAreRecordedAsStatusValues) {
  auto observer = std::make_shared<RecordingObserver>();
  ProbeStragy s(observer, 0, nullptr);
  s.setID("qos-test-audio");
  s.onAudioQosChanged(32000, 50, 4, 20000, 40);
  ASSERT_EQ(observer->audio.size(), 1u);
  const AudioQosPara& a = observer->audio[0];
  EXPECT_EQ(a.frame_len, 40u);
  EXPECT_EQ(a.bitrate, 32000u);
  EXPECT_EQ(a.fec, 50u);
  EXPECT_EQ(a.reserved, 4u);
  EXPECT_EQ(a.arq_max_bitrate, 20000u);
  EXPECT_EQ(s.audioBitrate(), 32000u);
  auto* store = ZVCStatusRecorder::sharedInstance();
  EXPECT_EQ(store->getIntValue("qos-test-audio", 15007), 32000);
  EXPECT_EQ(store->getIntValue("qos-test-audio", 15008), 50);
}

// The strategy holds the observer weakly, so reset() ends it. A report that cannot be delivered is
// not remembered either, hence the zeros. Smoothing does not depend on the observer: 30 after a
// loss-free start is taken whole.
TEST(QosStragyTest, GoneObserverSilencesReportsButStateAdvances) {
  auto observer = std::make_shared<RecordingObserver>();
  ProbeStragy s(observer, 0, nullptr);
  observer.reset();
  s.onVideoQosChanged(600000, 33, 0, 15, 0, 0, KivoStreamTypeBigVideo);
  s.onAudioQosChanged(32000, 50, 4, 0, 20);
  s.onIdrFpsChanged(2);
  EXPECT_EQ(s.qosData().last_video_bitrate, 0u);
  EXPECT_EQ(s.audioBitrate(), 0u);
  Round(s, kT0);
  Round(s, kT0 + 438, 30, 80);
  EXPECT_EQ(s.smoothedLoss(), 30u);
}

// Only the retransmission rate is averaged, half old and half new: 1000 / 2 + 3001 / 2 = 500 +
// 1500 = 2000. Taking the first sample whole keeps the mean from starting at half its value.
TEST(QosStragyTest, RetransmissionRateIsARunningMean) {
  QosData data;
  QosBitrateStatis sample;
  sample.video_arq_bitrate = 1000;
  sample.video_send_bitrate = 7;
  data.onUpdateBitrate(sample);
  EXPECT_EQ(data.statis.video_arq_bitrate, 1000u);  // first sample taken
  sample.video_arq_bitrate = 3001;
  sample.video_send_bitrate = 9;
  data.onUpdateBitrate(sample);
  EXPECT_EQ(data.statis.video_arq_bitrate, 500u + 1500u);
  EXPECT_EQ(data.statis.video_send_bitrate, 9u);  // others copied
}

// ---- the facade ----

// A strategy that records what the facade tells it and hands over a set history.
struct Calls {
  // One list serves all strategies of a test, and each line starts with the strategy's type, so
  // the order of calls across a replacement can be checked.
  std::vector<std::string> lines;
};

// The setters overridden here stop at the fake and do not reach the base class. Target bitrate,
// ID, RTT and the receiver's figures are left to the base class, so its getters show whether the
// facade passed them on.
class FakeStragy : public KIVOQosStragy {
 public:
  FakeStragy(int type, std::shared_ptr<Calls> calls, QosHistoryValue handOver, std::weak_ptr<Observer> observer,
             uint32_t target, KIVOResolutionProxy* proxy)
      : KIVOQosStragy(std::move(observer), target, proxy), type_(type), calls_(std::move(calls)), out_(handOver) {}
  int getStragyType() const override { return type_; }
  int getEstimatePeriod() const override { return 875; }
  void UpdateEstimate(int64_t) override {}
  QosHistoryValue getHistoryValue() const override { return out_; }
  void setStragyMode(int m) override { Add("mode " + std::to_string(m)); }
  void setHistoryValue(const QosHistoryValue& v) override {
    received = v;
    Add("history " + std::to_string(v.network_limit));
  }
  void onMemberSizeChanged(int n) override { Add("members " + std::to_string(n)); }
  void muteLocalAudio(bool m) override { Add(std::string("mute ") + (m ? "1" : "0")); }
  void setTargetResolution(uint32_t w, uint32_t h) override {
    Add("resolution " + std::to_string(w) + "x" + std::to_string(h));
  }
  QosHistoryValue received;

 private:
  void Add(const std::string& line) { calls_->lines.push_back(std::to_string(type_) + ": " + line); }
  int type_;
  std::shared_ptr<Calls> calls_;
  QosHistoryValue out_;
};

struct FacadeFixture {
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  // History each scene's strategy hands over when replaced.
  std::map<int, QosHistoryValue> handOver;
  // The lambda keeps a pointer to the fixture, so the fixture is declared before the facade and
  // outlives it. handOver is read when a strategy is created: fill it before that. A scene without
  // an entry gets an empty history.
  KIVOQos::StragyFactory factory() {
    return [this](int scene, std::weak_ptr<Observer> o, uint32_t target, KIVOResolutionProxy* proxy) {
      return std::make_unique<FakeStragy>(scene, calls, handOver[scene], std::move(o), target, proxy);
    };
  }
};

// A new strategy is told mode, history, member count and mute state, in that order. The resolution
// follows only at construction. When scene 2 is selected, the member count of 3, the mute state
// and the ID given earlier are repeated to the new strategy.
TEST(KIVOQosTest, ConstructionSetsTheProfileAndTellsTheNewStrategyInOrder) {
  FacadeFixture f;
  KIVOQos qos(f.observer, 1, 368, 640, f.factory());
  EXPECT_EQ(qos.stragy()->targetBitrate(), 496640u);  // from the proxy
  EXPECT_EQ(f.calls->lines,
            (std::vector<std::string>{"1: mode 1", "1: history 0", "1: members 0", "1: mute 0", "1: resolution 368x640"}));
  f.calls->lines.clear();
  qos.onMemberSizeChanged(3);
  qos.muteLocalAudio(true);
  qos.setID("qos-test-facade");
  qos.selectQosStragy(2);
  EXPECT_EQ(qos.stragy()->getStragyType(), 2);
  EXPECT_EQ(qos.stragy()->getID(), "qos-test-facade");
  EXPECT_EQ(f.calls->lines, (std::vector<std::string>{"1: members 3", "1: mute 1", "2: mode 2", "2: history 0",
                                                      "2: members 3", "2: mute 1"}));
}

// Rebuilding the strategy for the scene already in use would throw away its smoothed loss and RTT.
TEST(KIVOQosTest, SameSceneKeepsTheStrategy) {
  FacadeFixture f;
  KIVOQos qos(f.observer, 2, 640, 368, f.factory());
  KIVOQosStragy* before = qos.stragy();
  qos.selectQosStragy(2);
  EXPECT_EQ(qos.stragy(), before);
}

// The 700000 goes straight from scene 3 to scene 1. Scene 1 then leaves 900000 with the facade.
// The server strategy hands back an empty value, which must not overwrite it, so the next scene 1
// strategy gets 900000 with its original timestamp.
TEST(KIVOQosTest, HistoryPassesFromLiveToSmoothAndAcrossTheServerStrategy) {
  FacadeFixture f;
  f.handOver[3] = QosHistoryValue{700000, 15, kT0, 2};  // the live strategy's
  f.handOver[100] = QosHistoryValue{};                 // the server keeps none
  f.handOver[1] = QosHistoryValue{900000, 20, kT0 + 5000, 0};
  KIVOQos qos(f.observer, 3, 640, 368, f.factory());
  qos.selectQosStragy(1);
  auto* smooth = static_cast<FakeStragy*>(qos.stragy());
  EXPECT_EQ(smooth->received.network_limit, 700000u);
  EXPECT_EQ(smooth->received.timestamp, kT0);
  qos.selectQosStragy(100);
  EXPECT_EQ(qos.savedHistory().network_limit, 900000u);
  qos.selectQosStragy(1);  // the server handed nothing: the saved one goes on
  smooth = static_cast<FakeStragy*>(qos.stragy());
  EXPECT_EQ(smooth->received.network_limit, 900000u);
  EXPECT_EQ(smooth->received.timestamp, kT0 + 5000);
}

TEST(KIVOQosTest, HandedOverHistoryIsUsableForThirtySeconds) {
  const QosHistoryValue value{700000, 15, kT0, 1};
  EXPECT_TRUE(QosHistoryUsable(value, kT0 + 29999));
  EXPECT_FALSE(QosHistoryUsable(value, kT0 + 30000));
  EXPECT_FALSE(QosHistoryUsable(QosHistoryValue{}, kT0));  // nothing handed over
}

// The fake overrides none of these calls, so the base class state shows that each one got through.
// The 300000 replaces the target that the facade took from the resolution.
TEST(KIVOQosTest, ForwardersAndReceiverFigures) {
  FacadeFixture f;
  KIVOQos qos(f.observer, 1, 640, 368, f.factory());
  EXPECT_EQ(qos.setTargetBitrate(300000), 0);
  EXPECT_EQ(qos.stragy()->targetBitrate(), 300000u);
  qos.OnReceivedREMBBitrate(812345);
  qos.OnReceivedDownloadAbility(7);
  EXPECT_EQ(qos.stragy()->rembBitrate(), 812345u);
  EXPECT_EQ(qos.stragy()->downloadAbility(), 7u);
  qos.onReceiveStatisData(30, 0, 150, 80, kT0, QosBitrateStatis{});
  EXPECT_EQ(qos.stragy()->filteredRtt(), 150);
}

// No factory is given, so the facade builds its own strategy. The second call comes 438 ms after
// the first and runs the first estimate. A loss of 40 after a loss-free call is taken whole, which
// is enough for video and audio to get FEC.
TEST(KIVOQosTest, SceneSevenGetsASmoothStrategyOfTypeSeven) {
  auto observer = std::make_shared<RecordingObserver>();
  KIVOQos qos(observer, 7, 640, 368);
  EXPECT_EQ(qos.stragy()->getStragyType(), 7);
  EXPECT_EQ(qos.stragy()->getEstimatePeriod(), 875);
  ASSERT_FALSE(observer->idr.empty());
  for (int seconds : observer->idr) EXPECT_EQ(seconds, 8);
  qos.onReceiveStatisData(0, 0, 50, 200, kT0, QosBitrateStatis{});
  qos.onReceiveStatisData(40, 1, 50, 200, kT0 + 438, QosBitrateStatis{});
  EXPECT_EQ(qos.stragy()->smoothedLoss(), 40u);
  ASSERT_FALSE(observer->video.empty());
  ASSERT_FALSE(observer->audio.empty());
  EXPECT_GT(observer->video.back().fec, 0u);
  EXPECT_GT(observer->audio.back().fec, 0u);
}

// The interval is reported on each member count call, even when the count stays at 2, hence three
// entries of 8.
TEST(KIVOQosTest, ServerStrategyReportsOnlyTheEightSecondKeyFrameInterval) {
  auto observer = std::make_shared<RecordingObserver>();
  KIVOResolutionProxy proxy;
  KIVOQosStragyServer server(observer, 100, &proxy);
  EXPECT_EQ(observer->idr, std::vector<int>{8});  // at creation
  server.onMemberSizeChanged(2);
  server.onMemberSizeChanged(2);
  EXPECT_EQ(observer->idr, (std::vector<int>{8, 8, 8}));
  EXPECT_EQ(server.memberCount(), 2);
  EXPECT_EQ(server.getStragyType(), 100);
  server.setTargetBitrate(123);
  server.setTargetFps(24);
  server.setStragyMode(100);
  EXPECT_EQ(server.targetBitrate(), 123u);
  EXPECT_EQ(server.fps(), 24);
  EXPECT_EQ(server.mode(), 100);
  EXPECT_EQ(server.getHistoryValue().timestamp, 0);
  // Calls 900 ms apart exceed the 875 ms period, so estimates come due and still yield no video or
  // audio decision.
  for (int i = 0; i < 5; ++i) {
    server.onReceiveStatisData(30, 1, 100, 200, kT0 + 900 * i, QosBitrateStatis{});
  }
  EXPECT_EQ(server.smoothedLoss(), 30u);  // smoothing still runs
  EXPECT_TRUE(observer->video.empty());
  EXPECT_TRUE(observer->audio.empty());
  EXPECT_EQ(observer->idr.size(), 3u);

  // Through the facade: creation, then the facade's member count, then each change.
  auto second = std::make_shared<RecordingObserver>();
  KIVOQos qos(second, 100, 640, 368);
  EXPECT_EQ(qos.stragy()->getStragyType(), 100);
  // Taken as a starting point rather than a fixed number, because construction already passes a
  // member count on; the test then checks for exactly one more report.
  const size_t at_start = second->idr.size();
  EXPECT_GE(at_start, 1u);
  qos.onMemberSizeChanged(4);
  EXPECT_EQ(second->idr.size(), at_start + 1);
}

}  // namespace
}  // namespace zvmorvik
