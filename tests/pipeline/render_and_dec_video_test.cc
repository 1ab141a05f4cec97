// The video half of the remote stream controller: decoder life, key-frame
// requests, decode failures and restarts, decoder events, size and
// first-picture reports, and a real stream through the decoder it owns.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "base/sink/zvc_sink_manager.h"
#include "base/time/zvc_clock.h"
#include "pipeline/zvc_render_and_dec.h"
#include "platform/media/core_media.h"
#include "support/test_support.h"
#include "video/codec/zvc_video_decoder.h"
#include "video/codec/zvi_video_jitter_buffer_listener.h"
#include "video/codec/zvs_video_frame.h"

namespace zvmorvik {
namespace {

namespace platform = kivo::platform;

// Drives a ZVCRenderAndDec that has no view. Tests call onDecodeFrame and onNotifyEvent by hand,
// or push x264 frames into the decode sink found under the controller's id, then read back status
// values, the current decoder and what the two recording delegates collected. After starting or
// failing a decoder they drain the decode queue before comparing decoders. The fixture installs a
// fake clock, which lets a test step past the key-frame rate limit; the two tests that decode a
// real stream switch it off.
class KeyFrames : public ZVIRenderAndDecDelegate {
 public:
  void onRequestKeyFrame(const std::string& userId, int32_t streamType) override {
    std::lock_guard<std::mutex> lock(mutex);
    requests.push_back(userId + "/" + std::to_string(streamType));
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return requests.size();
  }
  std::mutex mutex;
  std::vector<std::string> requests;
};

class Events : public ZVINotifyDelegate {
 public:
  // One entry goes into each list per event, so the same index describes the same event in all
  // three. A missing key or text is stored as an empty string to keep them aligned.
  void onNotifyEvent(int32_t eventId, const json::Object& params) override {
    std::lock_guard<std::mutex> lock(mutex);
    codes.push_back(eventId);
    keys.push_back(params.HasKey("type") ? "type" : "");
    messages.push_back(params.HasKey("EVT_MSG") ? json::Object(params)["EVT_MSG"].ToString() : "");
  }
  std::mutex mutex;
  std::vector<int32_t> codes;
  std::vector<std::string> keys;
  std::vector<std::string> messages;
};

class ControllerVideoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is installed before the controller exists, so the controller cannot pick up a real
    // time first.
    SetClockSourceForTesting(&clock_);
    controller_ = std::make_shared<ZVCRenderAndDec>();
    controller_->init();
    controller_->setID(id_);
    controller_->setDelegate(keyFrames_);
    controller_->setNotifyDelegate(events_);
  }
  void TearDown() override {
    controller_->stopVideo();
    // Work queued before or by stopVideo finishes here, while the controller and the fake clock
    // are both still in place.
    Drain();
    controller_.reset();
    // The clock is a member of the fixture, so the global pointer to it has to go before the
    // fixture does.
    SetClockSourceForTesting(nullptr);
  }
  // Waits for an empty task on the decode queue, so that tasks queued earlier have finished.
  void Drain() { controller_->decodeQueue()->Sync([] {}).wait(); }
  void Error(uint64_t code, uint64_t index, int64_t type) {
    // A failure is a null picture with a nonzero code. The third argument 0 marks the frame as
    // H.264; the H.265 tests call onDecodeFrame themselves with 1 there.
    controller_->onDecodeFrame(nullptr, type, 0, index, 0, 0, 0, code);
  }
  // Wraps a pixel buffer of the given size in a sample. The pixels are never filled in, since the
  // tests using it look only at size and timing.
  platform::CMSampleBufferRef Picture(int w, int h) {
    platform::CVPixelBufferAttributes a;
    a.width = w;
    a.height = h;
    a.pixelFormat = platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
    platform::CVPixelBufferRef image;
    platform::CVPixelBufferCreate(a, &image);
    platform::CMVideoFormatDescriptionRef format;
    platform::CMVideoFormatDescriptionCreateForImageBuffer(image, &format);
    const platform::CMSampleTimingInfo timing{platform::CMTimeMake(1, 1000), platform::CMTimeMake(0, 1000),
                                              platform::kCMTimeInvalid};
    platform::CMSampleBufferRef sample;
    platform::CMSampleBufferCreateForImageBuffer(image, true, format, &timing, &sample);
    return sample;
  }

  FakeClock clock_;
  std::string id_ = "8101";
  std::shared_ptr<ZVCRenderAndDec> controller_;
  std::shared_ptr<KeyFrames> keyFrames_ = std::make_shared<KeyFrames>();
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

TEST_F(ControllerVideoTest, KeyFrameRequestsAreRateLimited) {
  Error(kVideoDecodeErrDecodeFailed, 5, 2);
  // The failures fall at 0, 1000 and 3001 ms. The first asks for a key frame, the second comes too
  // soon, and the third is far enough from both to ask again.
  clock_.AdvanceMs(1000);
  Error(kVideoDecodeErrDecodeFailed, 6, 2);
  EXPECT_EQ(1u, keyFrames_->Count());
  clock_.AdvanceMs(2001);
  Error(kVideoDecodeErrDecodeFailed, 7, 2);
  EXPECT_EQ(2u, keyFrames_->Count());
  EXPECT_EQ("8101/2", keyFrames_->requests[0]);
  // Only the requests are limited: all three failures are counted, and the last error code is kept
  // as well.
  EXPECT_EQ(3, controller_->intValueForKey(17014, 2));
  EXPECT_EQ(kVideoDecodeErrDecodeFailed, controller_->intValueForKey(5006));
}

// One decode failure and whether it should replace the hardware decoder. The name becomes the
// suffix of the generated test.
struct RestartCase {
  const char* name;
  uint64_t code;
  uint64_t index;
  int64_t type;
  bool restarts;
};

class ControllerRestartTest : public ControllerVideoTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(ControllerRestartTest, HardwareFailuresMoveTheStreamToSoftware) {
  const RestartCase c = GetParam();
  controller_->setEnableVideoHWAcceleration(true);
  controller_->startVideo();
  Drain();
  auto before = controller_->videoDecoder();
  ASSERT_TRUE(before);
  EXPECT_EQ(1u, keyFrames_->Count()) << "a new decoder asks for a key frame at once";
  // The rate-limit test shows a request passing after 3001 ms, so 5000 ms keeps the decoder's own
  // starting request from suppressing the one this failure makes.
  clock_.AdvanceMs(5000);
  Error(c.code, c.index, c.type);
  Drain();
  EXPECT_EQ(c.restarts, controller_->videoDecoder() != before);
  // A restart also clears the acceleration switch; a failure that causes no restart leaves it on.
  EXPECT_EQ(!c.restarts, controller_->enableVideoHWAcceleration());
  EXPECT_EQ(1, controller_->intValueForKey(17014, 2));
  // The rate-limited request, plus the new decoder's own.
  EXPECT_EQ(c.restarts ? 3u : 2u, keyFrames_->Count());
}

// A malfunction restarts even at index 3. A failed decode restarts at index 0 but not at index 5,
// and an invalid session does not restart even at index 0.
INSTANTIATE_TEST_SUITE_P(Cases, ControllerRestartTest,
                         ::testing::Values(RestartCase{"malfunction", kVideoDecodeErrMalfunction, 3, 2, true},
                                           RestartCase{"first_key_frame", kVideoDecodeErrDecodeFailed, 0, 1, true},
                                           RestartCase{"later_frame", kVideoDecodeErrDecodeFailed, 5, 1, false},
                                           RestartCase{"session_invalid", kVideoDecodeErrSessionInvalid, 0, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerVideoTest, H265FailureWithoutAppDecoderIsReported) {
  controller_->setEnableVideoHWAcceleration(true);
  controller_->startVideo();
  Drain();
  auto before = controller_->videoDecoder();
  // The same malfunction restarts an H.264 stream. With H.265 and no app factory the old decoder
  // stays and the event is sent instead.
  controller_->onDecodeFrame(nullptr, 1, 1, 0, 0, 0, 0, kVideoDecodeErrMalfunction);
  Drain();
  EXPECT_EQ(before, controller_->videoDecoder());
  std::lock_guard<std::mutex> lock(events_->mutex);
  ASSERT_FALSE(events_->codes.empty());
  EXPECT_EQ(-2304, events_->codes.back());
  EXPECT_EQ("H265 hardware decoder failed to start", events_->messages.back());
}

// An app factory that makes nothing: the front falls back to its software
// H.265 decoder, which is enough to see who takes over.
class AppFactory : public ZVMorvikDecoderFactoryInterface {};

TEST_F(ControllerVideoTest, H265FailureWithAnAppFactoryMovesToItsDecoder) {
  auto factory = std::make_shared<AppFactory>();
  // The provider returns the one factory it captured, so the factory lives as long as the provider
  // is installed.
  ZVCRenderAndDec::setDecoderFactoryProvider([factory] { return factory; });
  controller_->setEnableVideoHWAcceleration(true);
  controller_->startVideo();
  Drain();
  auto before = controller_->videoDecoder();
  json::Object params;
  params["EVT_MSG"] = json::Value("H265 hardware decoder failed to start");
  // The event that the previous test sees reported is fed in here as if a decoder had sent it.
  // With a factory present it triggers the switch and is not forwarded.
  controller_->onNotifyEvent(-2304, params);
  Drain();
  EXPECT_NE(before, controller_->videoDecoder()) << "a new decoder from the app's factory";
  EXPECT_FALSE(controller_->enableVideoHWAcceleration());
  EXPECT_TRUE(controller_->isH265());
  // A malfunction of an H.265 stream now restarts too, without the event.
  controller_->onDecodeFrame(nullptr, 1, 1, 0, 0, 0, 0, kVideoDecodeErrMalfunction);
  Drain();
  // The provider belongs to the class, not to this controller, so leaving it set would carry the
  // factory into later tests.
  ZVCRenderAndDec::setDecoderFactoryProvider(nullptr);
  std::lock_guard<std::mutex> lock(events_->mutex);
  EXPECT_EQ(0, std::count(events_->codes.begin(), events_->codes.end(), -2304)) << "not passed on";
}

TEST_F(ControllerVideoTest, DecoderEventsAreMappedBeforeTheyArePassedOn) {
  json::Object started;
  started["type"] = json::Value(true);
  started["EVT_MSG"] = json::Value("Enables H265 hardware decoding");
  controller_->onNotifyEvent(2021, started);
  // Event 2021 sets the decoder status to 3, and 2022 with a false "type" puts it back to 0.
  EXPECT_EQ(3, controller_->intValueForKey(5002, 2));
  started["type"] = json::Value(false);
  controller_->onNotifyEvent(2022, started);
  EXPECT_EQ(0, controller_->intValueForKey(5002, 2));
  controller_->onNotifyEvent(2020, json::Object());
  controller_->onNotifyEvent(2023, json::Object());
  std::lock_guard<std::mutex> lock(events_->mutex);
  // Four events go in and three come out: 2020 and 2023 are missing from the list, and 2024
  // appears in their place.
  EXPECT_EQ((std::vector<int32_t>{2021, 2022, 2024}), events_->codes);
  EXPECT_EQ("", events_->keys[0]) << "\"type\" is not passed on";
  EXPECT_EQ(1u, keyFrames_->Count()) << "2020 asks for a key frame";
}

TEST_F(ControllerVideoTest, SizeChangesAndTheFirstPictureAreReported) {
  controller_->onDecodeFrame(Picture(640, 360), 1, 0, 0, 40, 40, 0, 0);
  // Width and height share one integer, with width in the upper 16 bits: 640 x 360 gives 41943040
  // + 360 = 41943400.
  EXPECT_EQ((640 << 16) | 360, controller_->intValueForKey(5003, 2));
  EXPECT_EQ(static_cast<int64_t>(FakeClock::kStartSteadyMs), controller_->intValueForKey(5005));
  // Moving the clock makes a second report of the first picture visible, because it would store a
  // time 40 ms later.
  clock_.AdvanceMs(40);
  controller_->onDecodeFrame(Picture(1280, 720), 2, 0, 1, 80, 80, 0, 0);
  EXPECT_EQ((1280 << 16) | 720, controller_->intValueForKey(5003, 2));
  EXPECT_EQ(static_cast<int64_t>(FakeClock::kStartSteadyMs), controller_->intValueForKey(5005)) << "once";
  EXPECT_EQ(1280.0, controller_->videoSize().first);
  controller_->stopVideo();
  // Stopping clears the stored size, so the last picture's 1280 must not survive.
  EXPECT_EQ(0.0, controller_->videoSize().first);
}

// x264 through libavcodec's encoder; nothing when it is not built in.
std::vector<std::vector<uint8_t>> EncodeFrames(int frames) {
  std::vector<std::vector<uint8_t>> out;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) return out;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = 320;
  ctx->height = 240;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->time_base = {1, 25};
  ctx->gop_size = 30;
  // With no B-frames and the zerolatency tune, each picture comes out at once and in input order.
  // That is why pts can equal dts later and why the encoder needs no flush at the end.
  ctx->max_b_frames = 0;
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "preset", "ultrafast", 0);
  av_dict_set(&opts, "tune", "zerolatency", 0);
  if (avcodec_open2(ctx, codec, &opts) < 0) {
    // avcodec_open2 leaves the options it did not use in the dictionary, so it is freed on both
    // paths.
    av_dict_free(&opts);
    avcodec_free_context(&ctx);
    return out;
  }
  av_dict_free(&opts);
  AVFrame* pic = av_frame_alloc();
  pic->format = AV_PIX_FMT_YUV420P;
  pic->width = 320;
  pic->height = 240;
  av_frame_get_buffer(pic, 0);
  AVPacket* pkt = av_packet_alloc();
  for (int i = 0; i < frames; ++i) {
    // The encoder may still hold a reference to the previous picture's buffer; this call copies
    // the buffer in that case, so the writes below cannot alter it.
    av_frame_make_writable(pic);
    for (int p = 0; p < 3; ++p) {
      // In 4:2:0 the two chroma planes have half the width and half the height of luma.
      const int h = p ? 120 : 240, w = p ? 160 : 320;
      for (int y = 0; y < h; ++y) {
        // A diagonal ramp that shifts by 3 per picture and 40 per plane, wrapping at 256. Picture
        // 1, plane 1, x 10, y 20 gives 10 + 20 + 3 + 40 = 73. Rows are addressed by linesize,
        // which may be wider than the picture.
        for (int x = 0; x < w; ++x) pic->data[p][y * pic->linesize[p] + x] = static_cast<uint8_t>(x + y + 3 * i + 40 * p);
      }
    }
    pic->pts = i;
    avcodec_send_frame(ctx, pic);
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      // The bytes are copied out before the unref, which gives up the packet's data.
      out.emplace_back(pkt->data, pkt->data + pkt->size);
      av_packet_unref(pkt);
    }
  }
  av_packet_free(&pkt);
  av_frame_free(&pic);
  avcodec_free_context(&ctx);
  return out;
}

TEST_F(ControllerVideoTest, AStreamReachesTheControllerThroughItsDecoder) {
  SetClockSourceForTesting(nullptr);  // the decode queue runs in real time
  const auto frames = EncodeFrames(30);
  if (frames.empty()) GTEST_SKIP() << "libavcodec has no libx264 encoder";
  controller_->setEnableVideoHWAcceleration(true);
  controller_->setEnableSortFrame(false);
  controller_->startVideo();
  Drain();
  std::weak_ptr<SinkManager::ISink> sink;
  long extra = 0;
  // The sink is looked up by controller id and stream type 2, so this also checks that startVideo
  // has registered the decoder.
  ASSERT_TRUE(ZVCSinkManager::Instance()->QuerySink(SINK_VIDEO_DECODE_DATA, id_, 2, sink, extra));
  // The object is kept in a variable because the decoder below is a raw pointer taken from it.
  auto object = sink.lock()->get();
  auto* decoder = static_cast<ZVIVideoDecodeDataSink*>(object.get());
  for (size_t i = 0; i < frames.size(); ++i) {
    ZVSVideoFrame f;
    f.stream_type = 2;
    f.frame_type = i == 0 ? 0 : 1;
    f.data = ZVCopyOnWriteBuffer(frames[i].data(), frames[i].size());
    // Timestamps start at 1000 and advance 40 ms per picture, matching the encoder's 25 per
    // second: frame 2 gets 1080.
    f.pts = f.dts = static_cast<uint32_t>(1000 + 40 * i);
    decoder->OnReceiveVideoFrame(f);
  }
  Drain();
  // Polled, because the picture may reach the controller after the decode queue has been drained.
  EXPECT_TRUE(kivo::test::WaitUntil([&] { return controller_->intValueForKey(5003, 2) == ((320 << 16) | 240); }));
  EXPECT_EQ(1, controller_->intValueForKey(5002, 2)) << "hardware H.264";
  EXPECT_EQ(0, controller_->intValueForKey(5006));
  EXPECT_EQ(0, controller_->frameDecErrCount());
  EXPECT_LE(controller_->onRequestVideoDecoderCacheNum(), 1);
}

TEST_F(ControllerVideoTest, ADecoderHoldingTooManyFramesIsReplaced) {
  SetClockSourceForTesting(nullptr);
  const auto frames = EncodeFrames(75);
  if (frames.empty()) GTEST_SKIP() << "libavcodec has no libx264 encoder";
  controller_->setEnableSortFrame(false);
  controller_->startVideo();
  Drain();
  std::weak_ptr<SinkManager::ISink> sink;
  long extra = 0;
  ASSERT_TRUE(ZVCSinkManager::Instance()->QuerySink(SINK_VIDEO_DECODE_DATA, id_, 2, sink, extra));
  auto object = sink.lock()->get();
  auto* decoder = static_cast<ZVIVideoDecodeDataSink*>(object.get());
  auto push = [&](size_t i) {
    ZVSVideoFrame f;
    f.stream_type = 2;
    f.frame_type = i == 0 ? 0 : 1;
    f.data = ZVCopyOnWriteBuffer(frames[i].data(), frames[i].size());
    f.pts = f.dts = static_cast<uint32_t>(1000 + 40 * i);
    decoder->OnReceiveVideoFrame(f);
  };
  push(0);
  // The first picture must be out before the decoder and the request count are noted, so that
  // start-up work is not mistaken for the replacement.
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return controller_->intValueForKey(5003, 2) != 0; }));
  Drain();
  const auto before = controller_->videoDecoder();
  const size_t requests = keyFrames_->Count();
  // The decode queue is held while the frames pile up in front of it.
  std::promise<void> gate;
  // A shared future can be copied into the queued task, which a plain future cannot.
  auto opened = gate.get_future().share();
  controller_->decodeQueue()->Async([opened] { opened.wait(); });
  for (size_t i = 1; i < frames.size(); ++i) push(i);
  // The gate opens before the next Drain, which would otherwise wait forever behind the blocked
  // task. By now 74 frames have been pushed.
  gate.set_value();
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return controller_->videoDecoder() != before; }));
  Drain();
  // A lower bound, since other requests may be made besides the one for the new decoder.
  EXPECT_GE(keyFrames_->Count(), requests + 1) << "a key frame is asked for";
}

}  // namespace
}  // namespace zvmorvik
