// Local audio published through the local stream controller: the virtual
// microphone plays a 1 kHz tone, the audio engine captures and packs it as
// Opus, the controller's sender hands every packet to A's room core, and B
// receives exactly those packets, which decode to the tone again. Stopping
// the record stops the packets and the device, whose stop event reaches the
// controller's notify delegate once; with A out of the room its frames are
// dropped without an error line.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/device/zvc_audio_device_apple_impl.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/audio_event_codes.h"
#include "audio/engine/audio_frame.h"
#include "base/event/event_dispatcher.h"
#include "base/log/zvc_log.h"
#include "e2e/room_client.h"
#include "e2e/silent_room_delegate.h"
#include "net/env/zv_global_env_config.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "platform/audio/mic_source.h"
#include "platform/audio/virtual_audio_hardware.h"
#include "room-service/test_room_fixture.h"
#include "room/kivo_network.h"
#include "room/kivo_network_impl.h"
#include "support/test_signals.h"
#include "support/test_support.h"
#include "support/ulma_opus_decode.h"
#include "transport/up_stream.h"

namespace zvmorvik::e2e {
namespace {

using kivo::test::WaitUntil;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kRoom = 4321;
constexpr auto kDeadline = std::chrono::seconds(20);

class EnterDelegate : public SilentRoomDelegate {
 public:
  void onEnterRoom(int code, const std::string& m) override {
    Add("onEnterRoom(" + std::to_string(code) + "," + m + ")");
  }
};

// Counts the controller's forwarded events.
class Notified : public ZVINotifyDelegate {
 public:
  void onNotifyEvent(int32_t id, const json::Object&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.push_back(id);
  }
  int Count(int32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count(ids_.begin(), ids_.end(), id));
  }

 private:
  std::mutex mutex_;
  std::vector<int32_t> ids_;
};

// Hands the audio engine's events to the controller, as the room object's
// audio event adapter does.
class EngineEvents : public basic::EventCallback {
 public:
  explicit EngineEvents(std::weak_ptr<ZVCCaptureAndEnc> controller) : controller_(std::move(controller)) {}
  void OnEvent(const std::string&, int code, const std::string&, const std::string&) override {
    if (auto c = controller_.lock()) c->onNotifyEvent(code, {});
  }
  void OnError(const std::string&, int, const std::string&, const std::string&) override {}

 private:
  std::weak_ptr<ZVCCaptureAndEnc> controller_;
};

// Error lines written from the controller's folder.
std::atomic<int> g_pipelineErrors{0};
void CountPipelineErrors(ZVELogLevel level, const char* file, const char*) {
  if (level >= kLevelError && file != nullptr && std::string(file).find("pipeline/") != std::string::npos) {
    ++g_pipelineErrors;
  }
}

using Client = RoomClient<EnterDelegate>;

class LocalAudioPublishE2ETest : public testroom::TestRoomFixture {
 protected:
  void SetUp() override {
    TestRoomFixture::SetUp();
    ZVGlobalEnvConfig::setGlobalEnv("default");
    ASSERT_EQ(ZVGlobalEnvConfig::setGlobalEnv(room().envOverrideJson().c_str()), 0);
    auto& card = kivo::platform::VirtualAudioHardware::Instance();
    card.ResetForTesting();
    kivo::platform::MicGeneratorConfig tone;
    tone.kind = kivo::platform::MicGeneratorConfig::Kind::kSine;
    tone.hz = 1000.0;
    card.SetMicrophoneGenerator(tone);
    card.SetSpeakerNowhere();
    audio::AudioEngine::GetInstance()->ResetForTesting();
    audio::AudioEngine::GetInstance()->SetRemotePacketReceiver([this](const std::string& user, const ZVSAudioFrame& f) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (user == watched_) received_.emplace_back(f.payload.cdata(), f.payload.cdata() + f.payload.size());
    });
  }
  void TearDown() override {
    zvf_log_set_hooker(nullptr);
    audio::AudioEngine::GetInstance()->ResetForTesting();
    audio::ZVCAudioDeviceAppleImpl::sharedInstance()->WaitIdleForTesting();
    kivo::platform::VirtualAudioHardware::Instance().ResetForTesting();
    TestRoomFixture::TearDown();
  }

  static void EnterRoom(Client& client, uint32_t recvMode) { EnterRoomAs(*client.network, kRoom, 20, recvMode); }
  static Client Enter(const std::string& user, uint32_t recvMode) {
    return EnterRoomClient<EnterDelegate>(user, kRoom, 20, recvMode);
  }
  size_t ReceivedCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
  }
  std::vector<Bytes> Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

  std::mutex mutex_;
  std::string watched_;
  std::vector<Bytes> received_;
};

TEST_F(LocalAudioPublishE2ETest, ControllerPublishesTheMicrophoneToTheOtherMember) {
  Client a = Enter("alice", 4);
  Client b = Enter("bob", 1);
  auto entered = [](Client& c, int n) { return c.delegate->Count("onEnterRoom(0,)") >= n; };
  ASSERT_TRUE(WaitUntil([&] { return entered(a, 1) && entered(b, 1); }, kDeadline));
  const uint64_t ida = room().tinyIdFor("alice");
  const uint64_t idb = room().tinyIdFor("bob");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    watched_ = std::to_string(ida);
  }
  KIVONetworkImpl& core = *a.network->impl();
  a.network->AddUpStream({KivoStreamTypeAudio});
  ASSERT_TRUE(WaitUntil([&] { return core.UpStreamOf(KivoStreamTypeAudio) != nullptr; }, kDeadline));

  auto controller = ZVCCaptureAndEnc::initWithStreamType(2);
  auto notified = std::make_shared<Notified>();
  controller->setNotifyDelegate(notified);
  auto engineEvents = std::make_shared<EngineEvents>(controller);
  audio::AudioEngine::GetInstance()->AddEventCallback(engineEvents);
  controller->setAudioFormat(11);
  controller->startAudioRecord();
  AudioDataSender& sender = controller->audioDataSender();
  ASSERT_TRUE(WaitUntil([&] { return sender.sentFrames() >= 75; }, kDeadline));  // 1.5 s
  controller->stopAudioRecord();
  ASSERT_TRUE(WaitUntil([&] { return notified->Count(audio::kAudioEventStopCaptureDeviceSuccess) >= 1; }, kDeadline));
  ASSERT_TRUE(audio::ZVCAudioDeviceAppleImpl::sharedInstance()->WaitIdleForTesting());
  const uint64_t sent = sender.sentFrames();
  ASSERT_TRUE(WaitUntil([&] { return room().relayed(ida, idb, 1) == sent && ReceivedCount() == sent; }, kDeadline))
      << "sent " << sent << ", relayed " << room().relayed(ida, idb, 1) << ", received " << ReceivedCount();
  const double hz = kivo::test::DecodedUlmaOpusFrequency(Received());
  EXPECT_NEAR(hz, 1000.0, 10.0);
  // Stopped: nothing more leaves, and the device stopped once.
  EXPECT_EQ(sender.sentFrames(), sent);
  EXPECT_EQ(room().relayed(ida, idb, 1), sent);
  EXPECT_EQ(notified->Count(audio::kAudioEventStopCaptureDeviceSuccess), 1);

  // A leaves: its frames find no room, and nothing in the send path fails.
  g_pipelineErrors = 0;
  zvf_log_set_hooker(&CountPipelineErrors);
  a.network->ExitRoom();
  ASSERT_TRUE(WaitUntil([&] {
    const auto members = room().members(kRoom);
    return std::none_of(members.begin(), members.end(), [&](const auto& m) { return m.tiny_id == ida; });
  }, kDeadline));
  controller->startAudioRecord();
  ASSERT_TRUE(WaitUntil([&] { return sender.sentFrames() >= sent + 25; }, kDeadline));
  EXPECT_EQ(room().relayed(ida, idb, 1), sent);
  EXPECT_EQ(g_pipelineErrors.load(), 0);

  // A enters again (no new Init) and asks for its audio up stream: the
  // microphone's packets reach B again.
  EnterRoom(a, 4);
  ASSERT_TRUE(WaitUntil([&] { return entered(a, 2); }, kDeadline));
  a.network->AddUpStream({KivoStreamTypeAudio});
  ASSERT_TRUE(WaitUntil([&] { return room().relayed(ida, idb, 1) >= sent + 25; }, kDeadline));
  EXPECT_EQ(g_pipelineErrors.load(), 0);

  controller->stopAudioRecord();
  EXPECT_EQ(g_pipelineErrors.load(), 0);
  zvf_log_set_hooker(nullptr);
}

}  // namespace
}  // namespace zvmorvik::e2e
