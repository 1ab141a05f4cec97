// The remote audio path against the local room service: A publishes a
// 1 kHz tone as Opus through its up stream; B (receive mode 1) gets every
// packet at its audio engine, in order and byte-identical to A's ULMA
// packets, and the decoded packets are the tone again. With 5 % downlink
// loss at least 90 % arrive and none is altered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/engine/audio_data_callbacks.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/audio_frame.h"
#include "audio/engine/local_audio_stream.h"
#include "base/sink/encoder_sinks.h"
#include "base/sink/zvc_sink_manager.h"
#include "e2e/room_client.h"
#include "e2e/silent_room_delegate.h"
#include "net/env/zv_global_env_config.h"
#include "room-service/test_room_fixture.h"
#include "room/kivo_network.h"
#include "room/kivo_network_impl.h"
#include "support/publisher_packets.h"
#include "support/test_signals.h"
#include "support/test_support.h"
#include "support/ulma_opus_decode.h"
#include "transport/up_stream.h"

namespace zvmorvik::e2e {
namespace {

using kivo::test::WaitUntil;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kRoom = 4322;
constexpr auto kDeadline = std::chrono::seconds(20);

class ReceiveDelegate : public SilentRoomDelegate {
 public:
  void onEnterRoom(int code, const std::string& m) override {
    Add("onEnterRoom(" + std::to_string(code) + "," + m + ")");
  }
  void onRecvFirstAudio(uint64_t tinyId) override { Add("onRecvFirstAudio(" + std::to_string(tinyId) + ")"); }
};

// Hands the local stream's packed output to the room core's audio sink and
// keeps a copy of every ULMA packet sent.
class AudioSinkBridge : public audio::EncodedAudioDataPackWithULMAHeaderCallback {
 public:
  void OnEncodedDataPackWithULMAHeader(AudioFrame* frame) override {
    std::weak_ptr<SinkManager::ISink> handle;
    long extra = 0;
    if (!ZVCSinkManager::Instance()->QuerySink(SINK_AUDIO_ENCODE_COMPLETE, kSinkLocalUserID, 1, handle, extra)) return;
    auto wrapper = handle.lock();
    auto sink = wrapper ? wrapper->get() : nullptr;
    if (!sink) return;
    ZVSAudioFrame packet = ToZVSAudioFrame(*frame);
    {
      std::lock_guard<std::mutex> lock(mutex);
      sent.emplace_back(packet.payload.cdata(), packet.payload.cdata() + packet.payload.size());
    }
    static_cast<IAudioEncodeComplete*>(sink.get())->onSinkCall(packet);
  }
  std::mutex mutex;
  std::vector<Bytes> sent;
};

using Client = RoomClient<ReceiveDelegate>;

class DownReceiveE2ETest : public testroom::TestRoomFixture {
 protected:
  void SetUp() override {
    TestRoomFixture::SetUp();
    ZVGlobalEnvConfig::setGlobalEnv("default");
    ASSERT_EQ(ZVGlobalEnvConfig::setGlobalEnv(room().envOverrideJson().c_str()), 0);
    audio::AudioEngine::GetInstance()->ResetForTesting();
    audio::AudioEngine::GetInstance()->SetRemotePacketReceiver([this](const std::string& user, const ZVSAudioFrame& f) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (user == watched_) received_.emplace_back(f.payload.cdata(), f.payload.cdata() + f.payload.size());
    });
  }
  void TearDown() override {
    audio::AudioEngine::GetInstance()->ResetForTesting();
    TestRoomFixture::TearDown();
  }

  static Client Enter(const std::string& user, uint32_t recvMode) {
    return EnterRoomClient<ReceiveDelegate>(user, kRoom, 20, recvMode);
  }

  // A sends 2 s of a 1 kHz tone; returns A's ULMA packets.
  std::vector<Bytes> Publish(Client& a, uint64_t ida, uint64_t idb) {
    KIVONetworkImpl& core = *a.network->impl();
    a.network->AddUpStream({KivoStreamTypeAudio});
    EXPECT_TRUE(WaitUntil([&] { return core.UpStreamOf(KivoStreamTypeAudio) != nullptr; }, kDeadline));
    auto up = core.UpStreamOf(KivoStreamTypeAudio);
    auto stream = std::make_shared<audio::LocalAudioStream>();
    auto bridge = std::make_shared<AudioSinkBridge>();
    stream->Init();
    stream->SetEncodedDataPackWithULMAHeaderCallback(bridge);
    audio::AudioPublishParams params;
    params.sample_rate = 48000;
    params.channels = 1;
    params.bitrate = 51200;
    params.audio_format = 11;
    stream->Start(params);
    // The up stream drops audio beyond a second of backlog: each batch waits
    // for it to drain, as a real-time capture would.
    kivo::test::CapturePcm(*stream, kivo::test::MakeTone(48000, 1000.0, 2.0), 20, [&] {
      EXPECT_TRUE(WaitUntil([&] { return up->pendingFrames() == 0; }, kDeadline));
    });
    stream->UnInit();
    std::vector<Bytes> sent;
    {
      std::lock_guard<std::mutex> lock(bridge->mutex);
      sent = bridge->sent;
    }
    EXPECT_TRUE(WaitUntil([&] {
      return up->pendingFrames() == 0 && up->audioPackets() == sent.size() && room().relayed(ida, idb, 1) == sent.size();
    }, kDeadline));
    return sent;
  }

  std::vector<Bytes> Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

  std::mutex mutex_;
  std::string watched_;
  std::vector<Bytes> received_;
};

TEST_F(DownReceiveE2ETest, EveryAudioPacketReachesTheOtherMembersEngine) {
  Client a = Enter("alice", 4);
  Client b = Enter("bob", 1);
  ASSERT_TRUE(WaitUntil([&] { return a.delegate->Count("onEnterRoom(0,)") > 0 && b.delegate->Count("onEnterRoom(0,)") > 0; },
                        kDeadline));
  const uint64_t ida = room().tinyIdFor("alice");
  const uint64_t idb = room().tinyIdFor("bob");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    watched_ = std::to_string(ida);
  }
  const std::vector<Bytes> sent = Publish(a, ida, idb);
  ASSERT_GE(sent.size(), 90u);
  ASSERT_TRUE(WaitUntil([&] { return Received().size() == sent.size(); }, kDeadline))
      << "sent " << sent.size() << ", received " << Received().size();
  EXPECT_TRUE(Received() == sent);  // in order, byte for byte
  EXPECT_NEAR(kivo::test::DecodedUlmaOpusFrequency(Received(), 48000), 1000.0, 10.0);
  ASSERT_TRUE(WaitUntil([&] { return b.delegate->Count("onRecvFirstAudio(" + std::to_string(ida) + ")") == 1; },
                        kDeadline));
  EXPECT_EQ(b.network->impl()->rejectedSenderCount(), 0u);
}

TEST_F(DownReceiveE2ETest, FivePercentDownlinkLossLosesButNeverAlters) {
  testroom::Impairment loss;
  loss.loss = 0.05;
  loss.seed = 30;
  room().setImpairment(testroom::Direction::kDownlink, loss);
  Client a = Enter("alice", 4);
  Client b = Enter("bob", 1);
  ASSERT_TRUE(WaitUntil([&] { return a.delegate->Count("onEnterRoom(0,)") > 0 && b.delegate->Count("onEnterRoom(0,)") > 0; },
                        kDeadline));
  const uint64_t ida = room().tinyIdFor("alice");
  const uint64_t idb = room().tinyIdFor("bob");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    watched_ = std::to_string(ida);
  }
  const std::vector<Bytes> sent = Publish(a, ida, idb);
  ASSERT_GE(sent.size(), 90u);
  // Wait until the count stops growing (the relay has sent everything).
  ASSERT_TRUE(WaitUntil([&] { return Received().size() >= sent.size() * 9 / 10; }, kDeadline));
  size_t last = 0;
  WaitUntil([&] {
    const size_t now = Received().size();
    const bool still = now == last;
    last = now;
    return still && now > 0;
  }, std::chrono::seconds(2));
  const auto received = Received();
  EXPECT_GE(received.size() * 10, sent.size() * 9);
  // Every packet that arrived is one of A's, unchanged and in order.
  size_t at = 0;
  for (const Bytes& packet : received) {
    while (at < sent.size() && sent[at] != packet) ++at;
    ASSERT_LT(at, sent.size()) << "a received packet differs from every sent one";
    ++at;
  }
  EXPECT_EQ(b.delegate->Count("onRecvFirstAudio(" + std::to_string(ida) + ")"), 1);
}

}  // namespace
}  // namespace zvmorvik::e2e
