// The local stream as its controller drives a type-1 front: 1280x720 at
// 15 fps with a 2 s GOP, 20 s of a generated Y4M clip, a bitrate drop at
// 10 s and an invalid session at picture 100 on which the encoder is
// restarted. The packets go through the room-call jitter buffer (threadless,
// fake clock) and the decoder front (hardware type) and must come back as
// clean pictures.
#include <gtest/gtest.h>

#include <map>

#include "base/time/zvc_clock.h"
#include "platform/app_directories.h"
#include "platform/dispatch_queue.h"
#include "platform/media/video_toolbox_encode.h"
#include "support/test_support.h"
#include "video/codec/zvc_rtc_video_jitter_buffer.h"
#include "video/codec/zvc_video_decoder.h"
#include "video/codec/zvc_video_encoder.h"
#include "video/encode_test_util.h"
#include "video/jitter_test_util.h"

namespace kivo::test {
namespace {

using namespace zvmorvik;

constexpr int kW = 1280, kH = 720, kFps = 15, kFrames = 300;
constexpr int kInvalidAt = 100, kDropAt = 150;
constexpr uint32_t kFirstPts = 200000;
constexpr char kUser[] = "6201";

int64_t PtsOf(int i) { return 1000 + int64_t{i} * 1000 / kFps; }
int IndexOf(uint64_t ptsMs) { return static_cast<int>((int64_t(ptsMs - 1000) * kFps + 500) / 1000); }

// Restarts the front the way the local stream controller does.
void StartFront(ZVCVideoEncoder& front, const std::shared_ptr<RecordingEncoderDelegate>& delegate,
                const std::shared_ptr<RecordingNotify>& notify, int64_t kbps, uint64_t firstGop) {
  front.setEncoderType(1);
  front.setID("round-trip");
  front.setDelegate(delegate);
  front.setNotifyDelegate(notify);
  front.setBitrate(kbps);
  ZVSVideoEncoderParam p;
  p.width = kW;
  p.height = kH;
  p.fps = kFps;
  p.bitrate = static_cast<uint32_t>(kbps);
  p.gop = 2;
  p.profile = 3;
  p.rcMethod = 1;
  p.realtimeMode = true;
  p.isAnnexB = true;
  p.streamType = 2;
  p.firstGopIndex = firstGop;
  ASSERT_EQ(0, front.startWith(&p));
}

TEST(EncodeRoundTripTest, ControllerDrivenStreamDecodesCleanAcrossARestartAndABitrateDrop) {
  const std::string clip = platform::TemporaryDirectory() + "/round-trip.y4m";
  WriteClipY4m(clip, kW, kH, kFps, kFrames);

  auto delegate = std::make_shared<RecordingEncoderDelegate>();
  auto notify = std::make_shared<RecordingNotify>();
  auto front = ZVCVideoEncoder::encoder(1);
  StartFront(*front, delegate, notify, 800, 1);
  size_t expected = 0;
  for (int i = 0; i < kFrames; ++i) {
    if (i == kDropAt) front->setBitrate(400);
    if (i == kInvalidAt) {
      ASSERT_TRUE(WaitUntil([&] { return delegate->PacketCount() == expected; }, std::chrono::seconds(60)));
      platform::VTInjectEncodeStatusForTesting(platform::kVTInvalidSessionErr, 1);
    }
    const Picture picture = ReadY4mPicture(clip, i);
    ASSERT_EQ(kW, picture.width);
    ASSERT_EQ(0, front->pushSampleBuffer(PictureSample(picture, 0), uint64_t(PtsOf(i))));
    if (i == kInvalidAt) {
      ASSERT_TRUE(WaitUntil([&] { return notify->Count(kVideoEncodeEventSessionInvalid) == 1; }));
      const uint64_t lastGop = delegate->Packets().back().gopIndex;
      front->stop();
      StartFront(*front, delegate, notify, 800, ((lastGop + 1) % 255) + 1);
      continue;  // this picture never became a packet
    }
    ++expected;
    ASSERT_TRUE(WaitUntil([&] { return delegate->PacketCount() + 4 >= expected; }, std::chrono::seconds(60)));
  }
  ASSERT_TRUE(WaitUntil([&] { return delegate->PacketCount() == expected; }, std::chrono::seconds(60)));
  front->stop();
  const auto packets = delegate->Packets();
  ASSERT_EQ(size_t(kFrames - 1), packets.size());
  EXPECT_TRUE(delegate->Errors().empty());

  // Every GOP opens with a key frame carrying its parameter sets.
  for (const auto& pk : packets) {
    EXPECT_EQ(pk.gopFrameIndex == 0, pk.nalType == 0) << pk.pts;
    if (pk.nalType == 0) {
      const auto types = NalTypes(pk.nalData, false);
      ASSERT_GE(types.size(), 3u);
      EXPECT_EQ(7, types[0]);
      EXPECT_EQ(8, types[1]);
    }
  }
  EXPECT_EQ(0, packets[kInvalidAt].nalType);  // the restart begins with a key frame

  // Bitrate from one GOP after the drop to the end, in the encoder's kbps.
  size_t bytes = 0;
  int pictures = 0;
  for (const auto& pk : packets) {
    if (IndexOf(pk.pts) >= kDropAt + 30) {
      bytes += pk.nalData.size();
      ++pictures;
    }
  }
  const double kbps = bytes * 8.0 / (double(pictures) / kFps) / 1024;
  EXPECT_NEAR(kbps, 400, 400 * 0.2);

  // Receive side: jitter buffer on the test thread against the fake clock,
  // decoding on a real decode queue.
  FakeClock clock;
  SetClockSourceForTesting(&clock);
  auto queue = platform::DispatchQueue::Create("com.kivo.render.VideoDecoderQueue");
  auto pictures_out = std::make_shared<RecordingDecoderDelegate>();
  auto decoder = std::make_shared<ZVCVideoDecoder>();
  decoder->initBy(ZVCVideoDecoder::kTypeHardware, false, queue, nullptr);
  decoder->setDelegate(pictures_out);
  decoder->setI420Out(false);
  decoder->updateUserID(kUser);
  decoder->setStreamType(2);
  decoder->start(false);
  queue->Sync([] {}).wait();
  const int64_t start = clock.SteadyMs();
  auto senderMs = [&] { return clock.SteadyMs() - start; };
  RecordingListener listener;
  listener.audio_fn = [&] {
    const int64_t played = senderMs() - 120 - 110;
    AudioState a;
    if (played < 0) return a;
    a.play = kFirstPts + 1000 + static_cast<uint32_t>(played);
    a.received = kFirstPts + 1000 + static_cast<uint32_t>(senderMs() - 20);
    a.buffered = 100;
    a.target = 350;
    return a;
  };
  auto jb = std::make_shared<ZVCRTCVideoJitterBuffer>();
  jb->SetThreadlessForTesting(true);
  jb->Start(kUser, KivoStreamTypeBigVideo, &listener);
  size_t next = 0;
  while (senderMs() < int64_t{kFrames} * 1000 / kFps + 3000) {
    while (next < packets.size() && int64_t(packets[next].pts) - 1000 + 20 <= senderMs()) {
      const auto& pk = packets[next];
      ZVSVideoFrame f;
      f.stream_type = 2;
      f.profile_type = 1;
      f.frame_type = pk.nalType == 0 ? 0 : 1;
      f.data = ZVCopyOnWriteBuffer(pk.nalData.data(), pk.nalData.size());
      f.gop_index = static_cast<uint32_t>(pk.gopIndex);
      f.gop_frame_index = static_cast<uint32_t>(pk.gopFrameIndex);
      f.pid = (uint64_t{f.gop_index} << 8) + pk.gopFrameIndex;
      f.dts = kFirstPts + static_cast<uint32_t>(pk.dts);
      f.pts = kFirstPts + static_cast<uint32_t>(pk.pts);
      f.seq = static_cast<uint32_t>(next);
      jb->PushFrame(f);
      ++next;
    }
    jb->RunPassForTesting();
    clock.AdvanceMs(jb->LoopIntervalForTesting());
  }
  queue->Sync([] {}).wait();
  decoder->stop();
  queue->Sync([] {}).wait();
  const auto entries = pictures_out->Entries();
  jb->Stop();
  decoder.reset();
  queue->Stop();
  SetClockSourceForTesting(nullptr);

  ASSERT_EQ(packets.size(), entries.size());
  double worst = 99;
  for (const auto& e : entries) {
    ASSERT_EQ(0u, e.error);
    const int index = IndexOf(e.pts - kFirstPts);
    worst = std::min(worst, Psnr(e.picture, ReadY4mPicture(clip, index)));
  }
  EXPECT_GE(worst, 32.0);
  ::testing::Test::RecordProperty("worst_psnr_db", std::to_string(worst));
  std::remove(clip.c_str());
}

}  // namespace
}  // namespace kivo::test
