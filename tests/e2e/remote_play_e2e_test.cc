// One remote user played through a remote stream controller: B publishes a
// 600 Hz tone (real Opus packets) into room 4321; A receives every user's
// audio; a ZVCRenderAndDec made for B's tiny id and started for real-time
// play puts the tone on the virtual speaker, reports first play once, and
// with 10 % downlink loss asks B's down stream for retransmissions through
// its audio-NACK sink.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/device/zvc_audio_device_apple_impl.h"
#include "audio/engine/audio_engine.h"
#include "base/sink/zvc_sink_manager.h"
#include "e2e/room_client.h"
#include "e2e/silent_room_delegate.h"
#include "net/env/zv_global_env_config.h"
#include "pipeline/zvc_render_and_dec.h"
#include "platform/audio/virtual_audio_hardware.h"
#include "room-service/test_room_fixture.h"
#include "room/kivo_network.h"
#include "room/kivo_network_impl.h"
#include "support/publisher_packets.h"
#include "support/test_signals.h"
#include "support/test_support.h"
#include "transport/kivo_down_stream_callback.h"

namespace zvmorvik::e2e {
namespace {

using kivo::test::WaitUntil;

constexpr uint32_t kRoom = 4321;
constexpr auto kDeadline = std::chrono::seconds(20);

class EnterDelegate : public SilentRoomDelegate {
 public:
  void onEnterRoom(int code, const std::string& m) override {
    Add("onEnterRoom(" + std::to_string(code) + "," + m + ")");
  }
};

// The controller's events: how often each came, and with which "ID".
class Events : public ZVINotifyDelegate {
 public:
  void onNotifyEvent(int32_t eventId, const json::Object& params) override {
    json::Object copy = params;
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(std::to_string(eventId) + ":" + copy["ID"].ToString());
  }
  size_t Count(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& e : seen_) n += e == event;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

// Sits in the registry in front of the down stream's audio-NACK sink:
// counts the requests and passes each one on.
class NackTap : public IAudioSendARQRequest {
 public:
  explicit NackTap(std::shared_ptr<IAudioSendARQRequest> target) : target_(std::move(target)) {}
  void OnSendAudioARQRequest(const std::vector<uint32_t>& seqs) override {
    requests += 1;
    sequences += seqs.size();
    if (auto target = target_.lock()) target->OnSendAudioARQRequest(seqs);
  }
  std::atomic<size_t> requests{0};
  std::atomic<size_t> sequences{0};

 private:
  std::weak_ptr<IAudioSendARQRequest> target_;
};

using Client = RoomClient<EnterDelegate>;

class RemotePlayE2ETest : public testroom::TestRoomFixture {
 protected:
  void SetUp() override {
    TestRoomFixture::SetUp();
    ZVGlobalEnvConfig::setGlobalEnv("default");
    ASSERT_EQ(ZVGlobalEnvConfig::setGlobalEnv(room().envOverrideJson().c_str()), 0);
    auto& card = kivo::platform::VirtualAudioHardware::Instance();
    card.ResetForTesting();
    card.SetMicrophoneSilence();
    ASSERT_TRUE(card.SetSpeakerWav(wav_));
    audio::AudioEngine::GetInstance()->ResetForTesting();
  }
  void TearDown() override {
    if (controller_) controller_->stop();
    audio::AudioEngine::GetInstance()->ResetForTesting();
    audio::ZVCAudioDeviceAppleImpl::sharedInstance()->WaitIdleForTesting();
    kivo::platform::VirtualAudioHardware::Instance().ResetForTesting();
    TestRoomFixture::TearDown();
  }

  // Replaces the audio-NACK sink of `user`'s down stream with a tap that
  // forwards to it; null while the down stream has not registered.
  static std::shared_ptr<NackTap> TapNackSink(const std::string& user) {
    std::weak_ptr<SinkManager::ISink> handle;
    long extra = 0;
    if (!ZVCSinkManager::Instance()->QuerySink(SINK_AUDIO_SEND_ARQ_REQUEST, user, 1, handle, extra)) return nullptr;
    auto wrapper = handle.lock();
    std::shared_ptr<void> target = wrapper ? wrapper->get() : nullptr;
    if (!target) return nullptr;
    auto tap = std::make_shared<NackTap>(std::static_pointer_cast<IAudioSendARQRequest>(target));
    std::shared_ptr<IAudioSendARQRequest> facet = tap;
    if (ZVCSinkManager::Instance()->Reg(SINK_AUDIO_SEND_ARQ_REQUEST, std::shared_ptr<void>(facet), user, 1, 0) != 0) {
      return nullptr;
    }
    return tap;
  }

  kivo::test::TempDir dir_;
  const std::string wav_ = dir_.file("speaker.wav");
  std::shared_ptr<ZVCRenderAndDec> controller_;
};

TEST_F(RemotePlayE2ETest, TheControllerPlaysTheTonesOfAUserAndAsksForLostPackets) {
  testroom::Impairment loss;
  loss.loss = 0.10;
  loss.seed = 46;
  room().setImpairment(testroom::Direction::kDownlink, loss);

  Client a = EnterRoomClient<EnterDelegate>("alice", kRoom, 20, 1);
  Client b = EnterRoomClient<EnterDelegate>("bob", kRoom, 20, 4);
  ASSERT_TRUE(WaitUntil([&] { return a.delegate->Count("onEnterRoom(0,)") > 0 && b.delegate->Count("onEnterRoom(0,)") > 0; },
                        kDeadline));
  const uint64_t ida = room().tinyIdFor("alice");
  const std::string idb = std::to_string(room().tinyIdFor("bob"));

  auto events = std::make_shared<Events>();
  controller_ = std::make_shared<ZVCRenderAndDec>();
  controller_->init();
  controller_->setID(idb);
  controller_->setNotifyDelegate(events);
  // Full volume, as the room object sets it up.
  controller_->setVolume(100);
  audio::AudioEngine::GetInstance()->SetMixingPlayoutVolume(100);
  ASSERT_EQ(0, controller_->startForRealTimePlay(true));

  // B announces its audio; A's down stream for B registers its NACK sink.
  KIVONetworkImpl& core = *b.network->impl();
  b.network->AddUpStream({KivoStreamTypeAudio});
  ASSERT_TRUE(WaitUntil([&] { return core.UpStreamOf(KivoStreamTypeAudio) != nullptr; }, kDeadline));

  // 4 s of the tone as B's real publisher would send it, at its pace; the
  // tap goes in as soon as A's down stream for B exists.
  const std::vector<kivo::test::SentPacket> packets =
      kivo::test::PublishPcm(kivo::test::MakeTone(48000, 600.0, 4.0, -10.0));
  std::shared_ptr<NackTap> tap;
  const auto start = std::chrono::steady_clock::now();
  size_t sent = 0;
  for (const auto& packet : packets) {
    if (packet.packet_type != 1) continue;
    ZVSAudioFrame frame;
    frame.timestamp_ms = packet.timestamp_ms;
    frame.seq = packet.seq;
    frame.packet_type = packet.packet_type;
    frame.payload = ZVCopyOnWriteBuffer(packet.bytes.data(), packet.bytes.size());
    frame.has_ulma_header = 1;
    core.onAudioEnc(frame);
    ++sent;
    if (!tap) tap = TapNackSink(idb);
    std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * sent));  // the encoder's pace
  }
  ASSERT_GE(sent, 190u);
  ASSERT_TRUE(tap) << "A's down stream for B never registered its NACK sink";
  ASSERT_TRUE(WaitUntil([&] { return room().relayed(room().tinyIdFor("bob"), ida, 1) > 0; }, kDeadline));

  EXPECT_TRUE(WaitUntil([&] { return events->Count("2026:" + idb) >= 1; }, kDeadline));
  EXPECT_TRUE(WaitUntil([&] { return tap->requests.load() > 0; }, kDeadline))
      << "no retransmission request reached the down stream";
  EXPECT_GT(tap->sequences.load(), 0u);

  // Stop playing, close the WAV and listen to what was played.
  controller_->stop();
  controller_.reset();
  kivo::platform::VirtualAudioHardware::Instance().SetSpeakerNowhere();
  EXPECT_EQ(1u, events->Count("2026:" + idb));
  kivo::test::Pcm played;
  int rate = 0;
  int channels = 0;
  ASSERT_TRUE(kivo::test::ReadWav(wav_, &played, &rate, &channels));
  ASSERT_GT(channels, 0);
  std::vector<int16_t> left;
  for (size_t i = 0; i + static_cast<size_t>(channels) <= played.size(); i += static_cast<size_t>(channels)) {
    left.push_back(played[i]);
  }
  // The loudest second: the tone, not the silence before it.
  const size_t second = static_cast<size_t>(rate);
  ASSERT_GE(left.size(), second);
  size_t best = 0;
  double bestEnergy = -1.0;
  for (size_t at = 0; at + second <= left.size(); at += second / 4) {
    double energy = 0.0;
    for (size_t i = at; i < at + second; ++i) energy += static_cast<double>(left[i]) * left[i];
    if (energy > bestEnergy) {
      bestEnergy = energy;
      best = at;
    }
  }
  ASSERT_GT(bestEnergy / static_cast<double>(second), 100.0 * 100.0) << "the speaker stayed silent";
  EXPECT_NEAR(kivo::test::DominantFrequency(left.data() + best, second, rate), 600.0, 10.0);
}

}  // namespace
}  // namespace zvmorvik::e2e
