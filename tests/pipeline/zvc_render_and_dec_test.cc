// The audio half of the remote stream controller: jitter-buffer events
// become notify events with the user's id, playout PCM reaches the host's
// receiver untouched and uncopied, and the status read-backs.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "audio/engine/audio_frame.h"
#include "pipeline/zvc_render_and_dec.h"
#include "pipeline/zvc_render_stats.h"
#include "support/test_signals.h"
#include "support/test_support.h"

namespace zvmorvik {
namespace {

class Events : public ZVINotifyDelegate {
 public:
  void onNotifyEvent(int32_t eventId, const json::Object& params) override {
    json::Object copy = params;
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(std::to_string(eventId) + ":" + copy["ID"].ToString());
  }
  std::mutex mutex;
  std::vector<std::string> seen;
};

class PlayData : public ZVIAudioPlayDataDelegate {
 public:
  void onAudioPlayData(std::span<const uint8_t> pcm, uint32_t timeStamp, int32_t sampleRate,
                       int32_t channels, std::span<const uint8_t> extraData) override {
    lastData = pcm.data();
    samples.assign(reinterpret_cast<const int16_t*>(pcm.data()),
                   reinterpret_cast<const int16_t*>(pcm.data() + pcm.size()));
    lastTimeStamp = timeStamp;
    lastRate = sampleRate;
    lastChannels = channels;
    extra.assign(extraData.begin(), extraData.end());
    ++calls;
  }
  const uint8_t* lastData = nullptr;
  std::vector<int16_t> samples;
  std::vector<uint8_t> extra;
  uint32_t lastTimeStamp = 0;
  int32_t lastRate = 0;
  int32_t lastChannels = 0;
  int calls = 0;
};

std::shared_ptr<ZVCRenderAndDec> MakeController(const std::string& id) {
  auto controller = std::make_shared<ZVCRenderAndDec>();
  controller->init();
  controller->setID(id);
  return controller;
}

TEST(ZVCRenderAndDecAudio, InitMakesItsQueueStatisticsAndAdapters) {
  auto controller = MakeController("7001");
  ASSERT_TRUE(controller->decodeQueue());
  EXPECT_EQ(ZVCRenderAndDec::kDecodeQueueName, controller->decodeQueue()->name());
  ASSERT_TRUE(controller->renderStats());
  EXPECT_EQ(800, controller->renderStats()->blockThreshold);
  EXPECT_EQ("7001", controller->renderStats()->getID());
  EXPECT_TRUE(controller->playoutCallback());
  EXPECT_TRUE(controller->audioEventCallback());
}

TEST(ZVCRenderAndDecAudio, JitterBufferEventsReachTheNotifyDelegateWithTheUsersId) {
  auto controller = MakeController("7002");
  auto events = std::make_shared<Events>();
  controller->setNotifyDelegate(events);
  auto& callback = *controller->audioEventCallback();
  callback.OnAudioFirstPlay("7002");
  callback.OnAudioBlockBegin("7002");
  callback.OnAudioBlockEnd("7002");
  EXPECT_EQ((std::vector<std::string>{"2026:7002", "2024:7002", "2025:7002"}), events->seen);

  // The adapters hold the controller weakly: once it is gone they do nothing.
  std::shared_ptr<KIVORemoteAudioEventCallback> kept = controller->audioEventCallback();
  const std::weak_ptr<ZVCRenderAndDec> gone = controller;
  controller.reset();
  // The task setID posted to the controller's decode queue may hold it a
  // moment longer; the adapter is checked once the controller is gone.
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return gone.expired(); }));
  kept->OnAudioFirstPlay("7002");
  EXPECT_EQ(3u, events->seen.size());
}

TEST(ZVCRenderAndDecAudio, PlayoutPcmReachesTheHostAsItIs) {
  auto controller = MakeController("7003");
  auto host = std::make_shared<PlayData>();
  // No receiver yet: nothing to call, nothing to fail.
  const kivo::test::Pcm tone = kivo::test::MakeTone(48000, 600, 0.02, -6.0, 2);
  AudioFrame frame(static_cast<int>(tone.size() * 2));
  frame.AppendData(reinterpret_cast<const uint8_t*>(tone.data()), static_cast<int>(tone.size() * 2));
  frame.sample_rate = 48000;
  frame.channels = 2;
  frame.timestamp_ms = 123456;
  const uint8_t extra[] = {1, 2, 3};
  frame.extra_data = ZVCopyOnWriteBuffer(extra, sizeof(extra));
  controller->playoutCallback()->OnRemoteStreamPlayoutData(&frame, "7003");

  controller->setAudioPlayDataDelegate(host);
  controller->playoutCallback()->OnRemoteStreamPlayoutData(&frame, "7003");
  ASSERT_EQ(1, host->calls);
  EXPECT_EQ(frame.data, host->lastData);  // handed over, not copied
  EXPECT_EQ(123456u, host->lastTimeStamp);
  EXPECT_EQ(48000, host->lastRate);
  EXPECT_EQ(2, host->lastChannels);
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), host->extra);
  const kivo::test::Pcm left = kivo::test::TakeChannel(host->samples, 2, 0);
  EXPECT_NEAR(600.0, kivo::test::DominantFrequency(left.data(), left.size(), 48000), 10.0);
  EXPECT_NEAR(kivo::test::RmsDbfs(tone), kivo::test::RmsDbfs(host->samples), 0.01);

  // An empty frame is not passed on.
  AudioFrame empty;
  controller->playoutCallback()->OnRemoteStreamPlayoutData(&empty, "7003");
  EXPECT_EQ(1, host->calls);
}

TEST(ZVCRenderAndDecAudio, StatusReadBacksAndAudioInfo) {
  auto controller = MakeController("7004");
  controller->setStatusValue(ZVCStatusValue(static_cast<int64_t>(40)), 2019);
  controller->setStatusValue(ZVCStatusValue(static_cast<int64_t>(60)), 2020);
  controller->setStatusValue(ZVCStatusValue(static_cast<int64_t>(1500)), 2021);
  controller->setStatusValue(ZVCStatusValue(static_cast<int64_t>(220)), 2007);
  EXPECT_EQ("0|40,60|48000,2", controller->audioInfo());
  EXPECT_FLOAT_EQ(1.5f, controller->cacheThreshold());
  EXPECT_EQ(220, controller->audioCacheDuration());
  EXPECT_EQ(0, controller->videoGop());
}

TEST(ZVCRenderAndDecAudio, StartAndStopFlipThePlayingState) {
  auto controller = MakeController("7005");
  controller->setSessionId(99);
  EXPECT_EQ(0, controller->startForRealTimePlay(true));
  EXPECT_TRUE(controller->isPlaying());
  // Playing opens no video decoder until the stream is rendered (a view or
  // the host's receiver alone): a member that only sends audio has none.
  EXPECT_EQ(nullptr, controller->videoDecoder());
  controller->renderToView(nullptr, 0);
  EXPECT_NE(nullptr, controller->videoDecoder());
  controller->setVolume(-5);  // clamping is the room object's
  EXPECT_EQ(-5, controller->volume());
  controller->stopKeepLastFrame(true);
  EXPECT_FALSE(controller->isPlaying());
  controller->stop();
  EXPECT_FALSE(controller->isPlaying());
}

}  // namespace
}  // namespace zvmorvik
