// A room kept by its heartbeat: A publishes the microphone into the room
// with B present while the service loses a fifth of A's uplink media. The
// service's heartbeat answers carry what arrived, so A's upstream loss and
// its audio loss window follow the impairment; the service sees A's audio
// send rates in the heartbeat request; status reports follow the server's
// interval; a member whose heartbeats go unanswered declares the connection
// lost, retries, and recovers once they are answered again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "audio/device/zvc_audio_device_apple_impl.h"
#include "audio/engine/audio_engine.h"
#include "base/status/zvc_status_recorder.h"
#include "e2e/room_client.h"
#include "e2e/silent_room_delegate.h"
#include "net/env/zv_global_env_config.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "platform/audio/mic_source.h"
#include "platform/audio/virtual_audio_hardware.h"
#include "room-service/pb_message.h"
#include "room-service/test_room_fixture.h"
#include "room/kivo_network.h"
#include "room/kivo_network_impl.h"
#include "support/test_support.h"
#include "transport/up_stream.h"

namespace zvmorvik::e2e {
namespace {

using kivo::test::WaitUntil;
using testroom::PbMessage;

constexpr uint32_t kRoom = 4321;
constexpr auto kDeadline = std::chrono::seconds(30);
constexpr const char* kRoomLevelId = "18446744073709551615";

class HeartbeatDelegate : public SilentRoomDelegate {
 public:
  void onEnterRoom(int code, const std::string& m) override {
    Add("onEnterRoom(" + std::to_string(code) + "," + m + ")");
  }
  void onConnectionLost() override { Add("onConnectionLost"); }
  void onTryToReconnect() override { Add("onTryToReconnect"); }
  void onConnectionRecovery() override { Add("onConnectionRecovery"); }
};

using Client = RoomClient<HeartbeatDelegate>;

long long RoomInt(int key) { return ZVCStatusRecorder::sharedInstance()->getIntValue(kRoomLevelId, key); }

class HeartbeatStatusE2ETest : public testroom::TestRoomFixture {
 protected:
  void SetUp() override {
    TestRoomFixture::SetUp();
    ZVGlobalEnvConfig::setGlobalEnv("default");
    ASSERT_EQ(ZVGlobalEnvConfig::setGlobalEnv(room().envOverrideJson().c_str()), 0);
    auto& card = kivo::platform::VirtualAudioHardware::Instance();
    card.ResetForTesting();
    kivo::platform::MicGeneratorConfig tone;
    tone.kind = kivo::platform::MicGeneratorConfig::Kind::kSine;
    tone.hz = 440.0;
    card.SetMicrophoneGenerator(tone);
    card.SetSpeakerNowhere();
    audio::AudioEngine::GetInstance()->ResetForTesting();
  }
  void TearDown() override {
    if (controller_) controller_->stopAudioRecord();
    audio::AudioEngine::GetInstance()->ResetForTesting();
    audio::ZVCAudioDeviceAppleImpl::sharedInstance()->WaitIdleForTesting();
    kivo::platform::VirtualAudioHardware::Instance().ResetForTesting();
    TestRoomFixture::TearDown();
  }

  // A and B in the room; A publishes audio.
  void EnterBothAndPublish() {
    a_ = EnterRoomClient<HeartbeatDelegate>("alice", kRoom, 20, 4);
    b_ = EnterRoomClient<HeartbeatDelegate>("bob", kRoom, 20, 1);
    ASSERT_TRUE(WaitUntil([&] {
      return a_.delegate->Has("onEnterRoom(0,)") && b_.delegate->Has("onEnterRoom(0,)");
    }, kDeadline));
    ida_ = room().tinyIdFor("alice");
    a_.network->AddUpStream({KivoStreamTypeAudio});
    KIVONetworkImpl& core = *a_.network->impl();
    ASSERT_TRUE(WaitUntil([&] { return core.UpStreamOf(KivoStreamTypeAudio) != nullptr; }, kDeadline));
    controller_ = ZVCCaptureAndEnc::initWithStreamType(2);
    controller_->setAudioFormat(11);
    controller_->startAudioRecord();
  }

  Client a_;
  Client b_;
  uint64_t ida_ = 0;
  std::shared_ptr<ZVCCaptureAndEnc> controller_;
};

// The audio send record of a heartbeat request body: {1 raw, 2 FEC, 3 resent}.
bool AudioSendStat(const std::vector<uint8_t>& body, PbMessage* send, PbMessage* enc) {
  PbMessage wrapper, beat, audio;
  return PbMessage::Parse(body.data(), body.size(), &wrapper) && wrapper.Message(3, &beat) &&
         beat.Message(2, &audio) && audio.Message(2, send) && audio.Message(1, enc);
}

TEST_F(HeartbeatStatusE2ETest, UplinkLossSendRatesAndReportCadence) {
  testroom::Impairment lossy;
  lossy.loss = 0.2;
  lossy.seed = 32;
  room().setImpairment(testroom::Direction::kUplink, lossy);
  ASSERT_NO_FATAL_FAILURE(EnterBothAndPublish());
  AudioDataSender& sender = controller_->audioDataSender();

  // Ten seconds of audio, then the loss of each following answer. One
  // answer covers about 25 packets (a standard deviation of 8 points at 20 %
  // loss), so the mean is taken over 24 answers to sit well inside ±6.
  ASSERT_TRUE(WaitUntil([&] { return sender.sentFrames() >= 500; }, kDeadline));
  std::vector<long long> losses;
  uint64_t beats = room().counters(0x2003).answered;
  while (losses.size() < 24) {
    ASSERT_TRUE(room().waitFor([&] { return room().counters(0x2003).answered >= beats + 1; }));
    beats = room().counters(0x2003).answered;
    losses.push_back(RoomInt(12003));
  }
  double mean = 0;
  for (long long loss : losses) mean += static_cast<double>(loss) / static_cast<double>(losses.size());
  EXPECT_NEAR(mean, 20.0, 6.0);
  // The audio window holds the worst recent sample of A's audio.
  const long long expected = RoomInt(14009);
  const long long lost = RoomInt(14010);
  EXPECT_GT(expected, 0);
  EXPECT_GT(lost, 0);
  EXPECT_LT(lost, expected);

  // The service reads A's audio send rates from A's latest heartbeat.
  PbMessage send, enc;
  ASSERT_TRUE(AudioSendStat(room().lastRequestBody(0x2003, ida_), &send, &enc));
  uint32_t total = 0, raw = 0, fec = 0, resent = 0;
  a_.network->impl()->UpStreamOf(KivoStreamTypeAudio)->GetAudioSendBitrate(&total, &raw, &fec, &resent);
  EXPECT_GT(send.Varint(1), 0u);
  EXPECT_GT(raw, 0u);
  EXPECT_GE(send.Varint(1), raw / 2);
  EXPECT_LE(send.Varint(1), raw * 2);
  EXPECT_GT(enc.Varint(1), 0u);

  // Both members report every 4 ticks by default, every 2 once the service
  // asks for a report each second. Each report period brings three requests:
  // A's and B's up reports and B's down batch for A's audio; each tick two
  // heartbeats.
  const auto reports_per_beat = [&]() {
    const uint64_t beats0 = room().counters(0x2003).received;
    const uint64_t reports0 = room().counters(0x2011).received;
    EXPECT_TRUE(room().waitFor([&] { return room().counters(0x2003).received >= beats0 + 48; }, kDeadline));
    return static_cast<double>(room().counters(0x2011).received - reports0) /
           static_cast<double>(room().counters(0x2003).received - beats0);
  };
  EXPECT_NEAR(reports_per_beat(), 3.0 / 8.0, 0.07);
  room().setReportInterval(1);
  const uint64_t answered = room().counters(0x2011).answered;
  // Each member takes the interval from its next report's answer.
  ASSERT_TRUE(room().waitFor([&] { return room().counters(0x2011).answered >= answered + 3; }, kDeadline));
  EXPECT_NEAR(reports_per_beat(), 3.0 / 4.0, 0.1);
}

TEST_F(HeartbeatStatusE2ETest, UnansweredHeartbeatsLoseTheConnectionUntilAnsweredAgain) {
  ASSERT_NO_FATAL_FAILURE(EnterBothAndPublish());
  const auto frozen_at = std::chrono::steady_clock::now();
  room().freezeHeartbeats(ida_);
  ASSERT_TRUE(WaitUntil([&] { return a_.delegate->Has("onConnectionLost"); }, kDeadline));
  // Sixteen ticks of 500 ms, each finding the last answer older than 1 s.
  EXPECT_GE(std::chrono::steady_clock::now() - frozen_at, std::chrono::milliseconds(7500));
  // The grade of 6 written at the loss is checked in the room core's unit
  // tests: here B shares this process's status store and writes the same
  // room-level grade every 500 ms, so a read after the callback races B.
  ASSERT_TRUE(WaitUntil([&] { return a_.delegate->Has("onTryToReconnect"); }, kDeadline));
  // Nothing recovers the connection before a retry: the service answers the
  // retry's enter (only heartbeats are frozen), which may come a few
  // milliseconds after the retry's callback, so the order is what is checked.
  {
    const auto calls = a_.delegate->Calls();
    const auto lost = std::find(calls.begin(), calls.end(), "onConnectionLost");
    const auto retry = std::find(lost, calls.end(), "onTryToReconnect");
    EXPECT_EQ(std::find(calls.begin(), retry, "onConnectionRecovery"), retry)
        << "the connection recovered before any retry";
  }
  room().freezeHeartbeats(ida_, false);
  ASSERT_TRUE(WaitUntil([&] { return a_.delegate->Has("onConnectionRecovery"); }, kDeadline));
  EXPECT_FALSE(b_.delegate->Has("onConnectionLost"));
}

}  // namespace
}  // namespace zvmorvik::e2e
