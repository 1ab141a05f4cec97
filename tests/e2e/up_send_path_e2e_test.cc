// The local send path against the local room service: an anchor publishes
// Opus audio from the local publishing stream (through the audio sink the
// room core registers) and synthetic video frames; every packet its up
// streams send reaches the other member of the room, and nothing fails to
// open on the service.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/engine/audio_data_callbacks.h"
#include "audio/engine/audio_frame.h"
#include "audio/engine/local_audio_stream.h"
#include "base/sink/encoder_sinks.h"
#include "base/sink/zvc_sink_manager.h"
#include "net/env/zv_global_env_config.h"
#include "room-service/test_room_fixture.h"
#include "room/kivo_network.h"
#include "room/kivo_network_impl.h"
#include "support/publisher_packets.h"
#include "support/test_signals.h"
#include "support/test_support.h"
#include "e2e/room_client.h"
#include "e2e/silent_room_delegate.h"
#include "transport/up_stream.h"
#include "video/codec/zvs_video_frame.h"

namespace zvmorvik::e2e {
namespace {

using kivo::test::WaitUntil;

constexpr uint32_t kRoom = 4321;
constexpr auto kDeadline = std::chrono::seconds(20);

// Records the enter results and the first-frame reports.
class SendDelegate : public SilentRoomDelegate {
 public:
  void onEnterRoom(int code, const std::string& m) override {
    Add("onEnterRoom(" + std::to_string(code) + "," + m + ")");
  }
  void onSendFirstLocalAudioFrame() override { Add("onSendFirstLocalAudioFrame"); }
  void onSendFirstLocalVideoFrame(int type) override {
    Add("onSendFirstLocalVideoFrame(" + std::to_string(type) + ")");
  }
};

// What an audio engine does with the local stream's packed output: find the
// local audio sink and hand it the frame.
class AudioSinkBridge : public audio::EncodedAudioDataPackWithULMAHeaderCallback {
 public:
  void OnEncodedDataPackWithULMAHeader(AudioFrame* frame) override {
    std::weak_ptr<SinkManager::ISink> handle;
    long extra = 0;
    if (!ZVCSinkManager::Instance()->QuerySink(SINK_AUDIO_ENCODE_COMPLETE, kSinkLocalUserID, 1, handle, extra)) {
      ++unsunk;
      return;
    }
    auto wrapper = handle.lock();
    auto sink = wrapper ? wrapper->get() : nullptr;
    if (!sink) {
      ++unsunk;
      return;
    }
    static_cast<IAudioEncodeComplete*>(sink.get())->onSinkCall(ToZVSAudioFrame(*frame));
    ++handed;
  }
  std::atomic<uint64_t> handed{0};
  std::atomic<uint64_t> unsunk{0};
};

using Client = RoomClient<SendDelegate>;

class UpSendPathE2ETest : public testroom::TestRoomFixture {
 protected:
  void SetUp() override {
    TestRoomFixture::SetUp();
    ZVGlobalEnvConfig::setGlobalEnv("default");
    ASSERT_EQ(ZVGlobalEnvConfig::setGlobalEnv(room().envOverrideJson().c_str()), 0);
  }

  static Client Enter(const std::string& user, uint32_t role, uint32_t recvMode) {
    return EnterRoomClient<SendDelegate>(user, kRoom, role, recvMode);
  }

  static bool Entered(Client& c) { return c.delegate->Count("onEnterRoom(0,)") > 0; }
};

TEST_F(UpSendPathE2ETest, AnchorAudioAndVideoReachTheOtherMember) {
  Client a = Enter("alice", 20, 4);
  Client b = Enter("bob", 20, 1);
  ASSERT_TRUE(WaitUntil([&] { return Entered(a) && Entered(b); }, kDeadline));
  const uint64_t ida = room().tinyIdFor("alice");
  const uint64_t idb = room().tinyIdFor("bob");
  ASSERT_NE(ida, 0u);
  ASSERT_NE(idb, 0u);
  KIVONetworkImpl& core = *a.network->impl();

  // ---- Audio: 2 s of a 1 kHz tone, Opus 48 kHz mono in 20 ms frames ----
  a.network->AddUpStream({KivoStreamTypeAudio});
  ASSERT_TRUE(WaitUntil([&] { return core.UpStreamOf(KivoStreamTypeAudio) != nullptr; }, kDeadline));
  auto audio_up = core.UpStreamOf(KivoStreamTypeAudio);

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
    EXPECT_TRUE(WaitUntil([&] { return audio_up->pendingFrames() == 0; }, kDeadline));
  });
  stream->UnInit();

  EXPECT_EQ(bridge->unsunk.load(), 0u);
  EXPECT_GE(bridge->handed.load(), 90u);  // about 100 frames, less the encoder's start-up
  ASSERT_TRUE(WaitUntil([&] {
    return audio_up->pendingFrames() == 0 && audio_up->audioPackets() == bridge->handed.load() &&
           room().relayed(ida, idb, 1) == audio_up->audioPackets();
  }, kDeadline)) << "handed " << bridge->handed.load() << ", sent " << audio_up->audioPackets() << ", relayed "
                 << room().relayed(ida, idb, 1);
  EXPECT_EQ(room().openFailures(), 0u);
  ASSERT_TRUE(WaitUntil([&] { return a.delegate->Count("onSendFirstLocalAudioFrame") >= 1; }, kDeadline));

  // ---- Video: thirty synthetic 20 KB frames, one key frame then P frames ----
  a.network->AddUpStream({KivoStreamTypeBigVideo});
  ASSERT_TRUE(WaitUntil([&] { return core.UpStreamOf(KivoStreamTypeBigVideo) != nullptr; }, kDeadline));
  auto video_up = core.UpStreamOf(KivoStreamTypeBigVideo);
  video_up->SetVideoRedundancyRatio(80);  // FEC only, no duplicates
  std::vector<uint8_t> bytes(20 * 1024);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
  for (int i = 0; i < 30; ++i) {
    ZVSVideoFrame frame;
    frame.stream_type = KivoStreamTypeBigVideo;
    frame.profile_type = 1;
    frame.frame_type = i == 0 ? 0 : 1;
    frame.gop_frame_index = i;
    frame.pts = frame.dts = static_cast<uint32_t>(i * 33);
    bytes[0] = static_cast<uint8_t>(i);
    frame.data = ZVCopyOnWriteBuffer(bytes.data(), bytes.size());
    a.network->PushVideo(frame);
    // One frame at a time: a backlog of 30 would start dropping, and the
    // service relays each frame before the next burst arrives.
    ASSERT_TRUE(WaitUntil([&] { return video_up->pendingFrames() == 0; }, kDeadline));
    ASSERT_TRUE(WaitUntil(
        [&] { return room().relayed(ida, idb, 2) == video_up->rawVideoPackets() + video_up->fecVideoPackets(); },
        kDeadline));
  }
  EXPECT_FALSE(video_up->droppingVideo());
  EXPECT_GT(video_up->rawVideoPackets(), 30u * 15);  // 20 KB in packets of at most 1300 bytes
  EXPECT_GT(video_up->fecVideoPackets(), 0u);
  const uint64_t produced = video_up->rawVideoPackets() + video_up->fecVideoPackets();
  ASSERT_TRUE(WaitUntil([&] { return room().relayed(ida, idb, 2) == produced; }, kDeadline))
      << "produced " << produced << ", relayed " << room().relayed(ida, idb, 2);
  EXPECT_EQ(room().openFailures(), 0u);
  ASSERT_TRUE(WaitUntil([&] { return a.delegate->Count("onSendFirstLocalVideoFrame(2)") >= 1; }, kDeadline));

  // Reports come once per stay, and nothing was relayed the other way.
  EXPECT_EQ(a.delegate->Count("onSendFirstLocalAudioFrame"), 1);
  EXPECT_EQ(a.delegate->Count("onSendFirstLocalVideoFrame(2)"), 1);
  EXPECT_EQ(room().relayed(idb, ida, 1), 0u);
  EXPECT_EQ(room().relayed(idb, ida, 2), 0u);
}

}  // namespace
}  // namespace zvmorvik::e2e
