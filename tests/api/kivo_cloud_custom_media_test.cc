// The room object's custom media: which host video frames are taken, the
// PCM entry points' refusals, the external-audio results, and the frame
// delegates' registration codes and frame paths.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/kivo_cloud_test_fixture.h"
#include "api/kivo_config.h"
#include "api/kivo_util.h"
#include "api/kivo_video_frame.h"
#include "audio/engine/audio_sub_stream_apple.h"
#include "platform/media/core_media.h"
#include "video/capture/zvs_vframe.h"
#include "video/codec/zvc_video_utils.h"

namespace kivo::api {
namespace {

using platform::CVPixelBufferRef;

// Drives the room object through its public entry points and judges it by return codes, log lines,
// recorded host and core calls, and internal counters read on its queue. Switches and custom
// frames take effect asynchronously, so tests call settle() before they look at the outcome. The
// frame delegate tests instead call the render and preprocess callbacks directly with small
// pictures, and find the result in the receiver or the pixel buffers as soon as the call returns.
CVPixelBufferRef MakeBuffer(int w, int h, platform::OSType format) {
  return zvmorvik::ZVCVideoUtils::createPixelBufferWidth(w, h, format);
}

// The length is independent of the sides and format, so a test can build a frame whose bytes don't
// match its picture. Buffer type 2 marks a frame carried in data rather than in a pixel buffer or
// texture.
std::shared_ptr<KIVOVideoFrame> ByteFrame(int64_t format, uint32_t w, uint32_t h, size_t length) {
  auto frame = std::make_shared<KIVOVideoFrame>();
  frame->pixelFormat = format;
  frame->bufferType = 2;
  frame->width = w;
  frame->height = h;
  frame->data = std::vector<uint8_t>(length, 0x80);
  return frame;
}

class RenderReceiver : public KIVOVideoRenderDelegate {
 public:
  void onRenderVideoFrame(std::shared_ptr<KIVOVideoFrame> frame, std::optional<std::string> userId,
                          int64_t streamType) override {
    std::lock_guard<std::mutex> lock(mutex);
    // A copy is stored so that later checks don't depend on what happens to the delivered frame
    // after this callback returns.
    frames.push_back(frame->copy());
    // The user is kept as an optional because a local preview arrives without one, which differs
    // from an empty name.
    users.push_back(userId);
    types.push_back(streamType);
  }
  std::mutex mutex;
  std::vector<std::shared_ptr<KIVOVideoFrame>> frames;
  std::vector<std::optional<std::string>> users;
  std::vector<int64_t> types;
};

class CustomMediaTest : public CloudTestFixture {
 protected:
  // The main stream's counted custom frames (the first one after a start
  // only starts the count).
  uint64_t Counted() {
    uint64_t n = 0;
    // The counter is read on the object's queue, in step with the code that changes it. The lambda
    // has finished when onQueue returns, so capturing the local by reference works.
    onQueue([&] { n = cloud_->_captureFrameCount; });
    return n;
  }
};

struct SizeCase {
  const char* name;
  int64_t format;
  uint32_t width, height;
  size_t length;
  bool taken;
};

TEST_F(CustomMediaTest, ByteDataFramesAreTakenOnlyWithALengthTheirFormatCanFill) {
  cloud_->enableCustomVideoCapture(0, true);
  settle();  // the sender reads the switch on its own thread
  cloud_->sendCustomVideoData(ByteFrame(1, 64, 48, 64 * 48 * 3 / 2));  // starts the count
  settle();
  // For 640 x 480 there are 307200 pixels: 460800 bytes at 3/2 per pixel, 1228800 at four. The
  // length is a minimum, as the oversized I420 row shows. 65536 x 16384 x 4 is exactly 2^32, which
  // becomes 0 in 32 bits and would match the empty data, so the size has to be computed wider. For
  // 33 x 17, 561 x 3/2 rounds down to 841, 26 bytes less than the planes need.
  const SizeCase cases[] = {
      {"I420 w*h*3/2", 1, 640, 480, 460800, true},
      {"I420 w*h*4", 1, 640, 480, 1228800, true},
      {"I420 one short", 1, 640, 480, 460799, false},
      {"NV12 w*h*3/2", 5, 640, 480, 460800, true},
      {"BGRA w*h*3/2 would be read as w*h*4", 6, 640, 480, 460800, false},
      {"BGRA w*h*4", 6, 640, 480, 1228800, true},
      {"zero width", 1, 0, 480, 0, false},
      {"product that wraps 32 bits", 6, 65536, 16384, 0, false},
      {"unsupported format 2", 2, 640, 480, 460800, false},
      // Odd sides: the chroma planes round up (33 x 17: 561 + 2 x 17 x 9).
      {"I420 odd sides, plane sizes", 1, 33, 17, 867, true},
      {"I420 odd sides, w*h*3/2 rounded down", 1, 33, 17, 841, false},
      {"NV12 odd sides, plane sizes", 5, 33, 17, 867, true},
  };
  for (const SizeCase& c : cases) {
    // Each row is measured against the count just before it, so a wrong result in one row doesn't
    // carry over into the next.
    const uint64_t before = Counted();
    cloud_->sendCustomVideoData(ByteFrame(c.format, c.width, c.height, c.length));
    settle();
    EXPECT_EQ(before + (c.taken ? 1 : 0), Counted()) << c.name;
  }
  EXPECT_GE(Lines::Count("input video frame error!!"), 3u);
  // An unsupported format has its own log line, which ends with the rejected format number.
  EXPECT_EQ(1u, Lines::Count("input video pixel format error!! 2."));
  // The host hears of refusals too (at most one warning a second).
  EXPECT_GE(host_->CountPrefix("warning:6002:"), 1u);
}

TEST_F(CustomMediaTest, TextureFrameWithoutPixelBufferIsDroppedAndPixelBufferFrameIsTaken) {
  cloud_->enableCustomVideoCapture(true);
  settle();
  cloud_->sendCustomVideoData(ByteFrame(1, 64, 48, 64 * 48 * 3 / 2));
  settle();
  auto texture = std::make_shared<KIVOVideoFrame>();
  texture->pixelFormat = 1;
  texture->bufferType = 3;
  texture->textureId = 5;
  cloud_->sendCustomVideoData(texture);
  settle();
  // The byte frame before only started the count, so zero means the texture frame added nothing.
  // Had it been taken, this would be 1.
  EXPECT_EQ(0u, Counted());
  EXPECT_EQ(1u, Lines::Count("input video frame error!!"));

  auto pixel = std::make_shared<KIVOVideoFrame>();
  pixel->pixelFormat = 5;
  pixel->bufferType = 1;
  pixel->pixelBuffer = MakeBuffer(64, 48, platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
  // This rotation value doesn't keep the frame from being taken.
  pixel->rotation = 5;
  cloud_->sendCustomVideoData(pixel);
  settle();
  EXPECT_EQ(1u, Counted());
}

TEST_F(CustomMediaTest, FramesWhileNoCustomCaptureRunsAreDroppedSilently) {
  cloud_->sendCustomVideoData(ByteFrame(1, 64, 48, 64 * 48 * 3 / 2));
  cloud_->sendCustomVideoData(2, ByteFrame(1, 64, 48, 64 * 48 * 3 / 2));
  settle();
  // Starts at 1 so that the check can't pass on an untouched variable. The sum covers both
  // streams: a frame that got as far as the counting would leave a timestamp in one of them.
  uint64_t lastTs = 1;
  onQueue([&] { lastTs = cloud_->_lastCaptureCalculateTS + cloud_->_subStreamLastCaptureCalculateTS; });
  EXPECT_EQ(0u, lastTs);
  EXPECT_EQ(0u, Lines::Count("input video frame error!!"));
}

TEST_F(CustomMediaTest, SubStreamSwitchIsSeparateAndLogsUnchangedRepeats) {
  cloud_->enableCustomVideoCapture(2, true);
  // The repeat must change nothing and leave one log line, while the main stream's switch stays
  // off.
  cloud_->enableCustomVideoCapture(2, true);
  settle();
  EXPECT_TRUE(cloud_->_enableSubCustomVideoCapture);
  EXPECT_FALSE(cloud_->_enableCustomVideoCapture);
  EXPECT_EQ(1u, Lines::Count("enableSubCustomVideoCapture unchange. ignored!!!"));
  cloud_->sendCustomVideoData(2, ByteFrame(5, 64, 48, 64 * 48 * 3 / 2));
  // Two frames give a count of 1, because the sub stream's first frame also just starts its count.
  cloud_->sendCustomVideoData(2, ByteFrame(5, 64, 48, 64 * 48 * 3 / 2));
  settle();
  uint64_t sub = 0;
  onQueue([&] { sub = cloud_->_subStreamCaptureFrameCount; });
  EXPECT_EQ(1u, sub);
  cloud_->enableCustomVideoCapture(2, false);
  settle();
}

TEST_F(CustomMediaTest, AudienceGetsWarning6001ButTheSwitchGoesOn) {
  // Role 21 is handled as audience. It is set before the switches because the warnings are raised
  // when capture is enabled.
  onQueue([&] { cloud_->currentRole = 21; });
  cloud_->enableCustomVideoCapture(true);
  cloud_->enableCustomAudioCapture(true);
  settle();
  EXPECT_TRUE(cloud_->_enableCustomVideoCapture);
  EXPECT_TRUE(cloud_->_enableCustomAudioCapture);
  EXPECT_EQ(1u, host_->CountPrefix("warning:6001:ignore start send custom video,for role audience"));
  EXPECT_EQ(1u, host_->CountPrefix("warning:6001:ignore start send custom audio,for role audience"));
}

// ---- Audio ----

TEST_F(CustomMediaTest, CustomAudioWithoutWholeSampleFramesIsRefusedBeforeTheEngine) {
  std::vector<uint8_t> pcm(1920, 0);
  struct Case {
    int64_t rate;
    int32_t channels;
    size_t bytes;
  };
  // A sample frame takes two bytes per channel, so stereo needs a multiple of 4: 1918 leaves 2
  // over. Mono needs a multiple of 2, and 1919 leaves 1. The first two rows have a good length but
  // a zero rate or zero channels.
  const Case refused[] = {{0, 2, 1920}, {48000, 0, 1920}, {48000, 2, 1918}, {48000, 1, 1919}};
  for (const Case& c : refused) {
    KIVOAudioFrame frame;
    // The span doesn't own its bytes, so pcm has to outlive the call.
    frame.data = std::span<const uint8_t>(pcm.data(), c.bytes);
    frame.sampleRate = c.rate;
    frame.channels = c.channels;
    cloud_->sendCustomAudioData(frame);
  }
  EXPECT_EQ(4u, Lines::Count("sendCustomAudioData refused"));
  // The sample rate stays at the frame's default, which must therefore pass the zero-rate check.
  // The refusal count staying at 4 shows that this frame got through.
  KIVOAudioFrame good;
  good.data = std::span<const uint8_t>(pcm.data(), pcm.size());
  good.channels = 2;
  cloud_->sendCustomAudioData(good);
  EXPECT_EQ(4u, Lines::Count("sendCustomAudioData refused"));
}

TEST_F(CustomMediaTest, ExternalMixAnswersMinusTwoForEmptyDataAndMinusOneWithoutInput) {
  KIVOAudioFrame empty;
  // Empty data gets its own code even though an input exists at this point.
  EXPECT_EQ(-2, cloud_->mixExternalAudioFrame(empty));
  std::vector<uint8_t> pcm(1920, 0);
  KIVOAudioFrame frame;
  frame.data = std::span<const uint8_t>(pcm.data(), pcm.size());
  // An input without tracks answers its own code.
  EXPECT_EQ(zvmorvik::audio::AudioSubStreamApple::kNoTrack, cloud_->mixExternalAudioFrame(frame));
  // Dropped on the object's queue, so the next call finds no input at all and answers -1 instead
  // of the input's own code.
  onQueue([&] { cloud_->_audioSubStream.reset(); });
  EXPECT_EQ(-1, cloud_->mixExternalAudioFrame(frame));
}

TEST_F(CustomMediaTest, RenderingPullServesOnlyTenOrTwentyMillisecondFrames) {
  cloud_->enableCustomAudioRendering(true);
  settle();
  struct Case {
    size_t bytes;
    bool served;
  };
  // 48 kHz stereo: 3840 bytes are 20 ms, 1920 are 10 ms, 1000 about 5 ms.
  for (const Case c : {Case{3840, true}, Case{1920, true}, Case{1000, false}, Case{5760, false}}) {
    // The fill is non-zero so that written silence can be told from a buffer left alone.
    std::vector<uint8_t> pcm(c.bytes, 0x55);
    KIVOAudioFrame frame;
    frame.data = std::span<const uint8_t>(pcm.data(), pcm.size());
    frame.channels = 2;
    cloud_->getCustomAudioRenderingFrame(frame);
    // Nothing plays, so a served pull writes silence over the pattern.
    const bool touched = pcm.front() != 0x55 || pcm.back() != 0x55;
    EXPECT_EQ(c.served, touched) << c.bytes;
  }
}

TEST_F(CustomMediaTest, CustomAudioOffWhileLocalAudioRunsKeepsTheAudioUpStream) {
  // Sets the flag directly, so local audio counts as running without a real capture being started.
  onQueue([&] { cloud_->_startedLocalAudio = true; });
  cloud_->enableCustomAudioCapture(true);
  cloud_->enableCustomAudioCapture(false);
  settle();
  const std::string remove = "Remove(" + std::to_string(KivoStreamTypeAudio) + ")";
  // Searches the whole call record, since a removal at any point would cut off the local audio
  // that still uses this stream.
  for (const auto& call : core_->Calls()) EXPECT_NE(remove, call);
  onQueue([&] { cloud_->_startedLocalAudio = false; });
  cloud_->enableCustomAudioCapture(true);
  cloud_->enableCustomAudioCapture(false);
  settle();
  // With local audio off, custom audio was the stream's last user, so switching it off must end
  // with the removal.
  EXPECT_EQ(remove, core_->Calls().back());
}

// ---- Frame delegates ----

TEST_F(CustomMediaTest, RegistrationChecksFormatBeforeBufferType) {
  auto receiver = std::make_shared<RenderReceiver>();
  struct Case {
    int64_t format, type;
    int32_t result;
  };
  // The row 2/3 is wrong in both values and gets the format code -1327, which proves the order of
  // the checks. Rows 1/3 and 6/0 have a good format and reach the buffer type check, giving -1328.
  for (const Case c : {Case{2, 3, -1327}, Case{7, 1, -1327}, Case{1, 3, -1328}, Case{6, 0, -1328}, Case{5, 1, 0},
                       Case{1, 2, 0}}) {
    EXPECT_EQ(c.result, cloud_->setLocalVideoRenderDelegate(receiver, c.format, c.type)) << c.format << "/" << c.type;
    EXPECT_EQ(c.result, cloud_->setRemoteVideoRenderDelegate("bob", receiver, c.format, c.type))
        << c.format << "/" << c.type;
  }
  EXPECT_EQ(1u, Lines::Count("setLocalVideoRenderDelegate error pixelFormat 2 not support!"));
  // Two rows use buffer type 3, but the one with format 2 stops at the format check, so the line
  // appears once.
  EXPECT_EQ(1u, Lines::Count("setRemoteVideoRenderDelegate error, buffer type 3 not support!"));
}

TEST_F(CustomMediaTest, RemoteDelegateSetBeforeTheUserIsListedIsKept) {
  auto receiver = std::make_shared<RenderReceiver>();
  // Set before the user is known (as from onRemoteUserEnterRoom): kept, and
  // the user's decoded pictures reach the host once the user is listed.
  ASSERT_EQ(0, cloud_->setRemoteVideoRenderDelegate("bob", receiver, 1, 2));
  settle();
  // The delegate is registered under the name bob, while decoded pictures arrive under the id 77.
  // This entry links the two, and the host gets the name back.
  AddUser("bob", 77);
  auto image = MakeBuffer(32, 16, platform::kCVPixelFormatType_420YpCbCr8PlanarFullRange);
  auto sample = zvmorvik::ZVCVideoUtils::createSampleBufferFromPixelBuffer(image, platform::CMTimeMake(5, 1000));
  zvmorvik::ZVSVFrame frame;
  frame.setSampleBuffer(sample);
  EXPECT_FALSE(cloud_->onCustomRender("77", KivoStreamTypeSubVideo, &frame, 1, 5));
  // There is no settle() before this, so delivery has to happen inside onCustomRender. The assert
  // also guards the index reads that follow.
  ASSERT_EQ(1u, receiver->frames.size());
  EXPECT_EQ("bob", receiver->users[0].value_or(""));
  // The sub video stream is reported to the host as type 2; the big local picture in the next test
  // is reported as 0.
  EXPECT_EQ(2, receiver->types[0]);
  const auto& got = receiver->frames[0];
  EXPECT_EQ(1, got->pixelFormat);
  EXPECT_EQ(2, got->bufferType);
  EXPECT_EQ(1, got->rotation);
  EXPECT_EQ(5u, got->timestamp);
  EXPECT_EQ(KIVOUtil::copyDataFromPixelBuffer(image), got->data);

  // Removing the delegate stops delivery.
  ASSERT_EQ(0, cloud_->setRemoteVideoRenderDelegate("bob", nullptr, 1, 2));
  settle();
  // A different stream type is used here, so this also shows that the removal isn't limited to the
  // stream that delivered before.
  cloud_->onCustomRender("77", KivoStreamTypeBigVideo, &frame, 1, 5);
  EXPECT_EQ(1u, receiver->frames.size());
}

TEST_F(CustomMediaTest, LocalDelegateGetsI420BytesOfThePreview) {
  auto receiver = std::make_shared<RenderReceiver>();
  ASSERT_EQ(0, cloud_->setLocalVideoRenderDelegate(receiver, 1, 2));
  settle();
  auto image = MakeBuffer(640, 360, platform::kCVPixelFormatType_420YpCbCr8PlanarFullRange);
  auto sample = zvmorvik::ZVCVideoUtils::createSampleBufferFromPixelBuffer(image, platform::CMTimeMake(5, 1000));
  zvmorvik::ZVSVFrame frame;
  frame.setSampleBuffer(sample);
  frame.setTimeStamp(99);
  cloud_->onRenderVideoFrame(&frame, KivoStreamTypeBigVideo);
  ASSERT_EQ(1u, receiver->frames.size());
  EXPECT_FALSE(receiver->users[0].has_value());
  EXPECT_EQ(0, receiver->types[0]);
  ASSERT_TRUE(receiver->frames[0]->data.has_value());
  // 640 x 360 is 230400 pixels, and I420 takes 3/2 bytes for each: 345600.
  EXPECT_EQ(345600u, receiver->frames[0]->data->size());
  // The host gets the time set on the frame, not the sample buffer's presentation time of 5.
  EXPECT_EQ(99u, receiver->frames[0]->timestamp);
}

// Paints the BGRA copy it is handed white.
class PaintingReceiver : public KIVOVideoRenderDelegate {
 public:
  void onRenderVideoFrame(std::shared_ptr<KIVOVideoFrame> frame, std::optional<std::string>, int64_t) override {
    ASSERT_EQ(6, frame->pixelFormat);
    ASSERT_TRUE(frame->pixelBuffer);
    ASSERT_EQ(platform::kCVPixelFormatType_32BGRA, platform::CVPixelBufferGetPixelFormatType(frame->pixelBuffer));
    uint8_t* base = platform::CVPixelBufferGetBaseAddress(frame->pixelBuffer);
    const size_t stride = platform::CVPixelBufferGetBytesPerRow(frame->pixelBuffer);
    // Works row by row because a row's stride can be larger than its width times four bytes; one
    // continuous fill could then run into padding and miss the last rows.
    for (uint32_t r = 0; r < frame->height; ++r) std::fill_n(base + r * stride, frame->width * 4, uint8_t{255});
    // A failed assert above returns early and leaves this reference empty, which the test checks
    // before it compares buffers.
    painted = frame->pixelBuffer;
  }
  CVPixelBufferRef painted;
};

TEST_F(CustomMediaTest, BgraRenderDelegatePaintsWhatGoesOnToTheEncoder) {
  auto receiver = std::make_shared<PaintingReceiver>();
  ASSERT_EQ(0, cloud_->setLocalVideoRenderDelegate(receiver, 6, 1));
  settle();
  // The picture starts as bi-planar YUV while the delegate asked for BGRA, so the object has to
  // convert it before the callback.
  auto image = MakeBuffer(32, 16, platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
  auto sample = zvmorvik::ZVCVideoUtils::createSampleBufferFromPixelBuffer(image, platform::CMTimeMake(77, 1000));
  zvmorvik::ZVSVFrame frame;
  frame.setSampleBuffer(sample);
  cloud_->onRenderVideoFrame(&frame, KivoStreamTypeBigVideo);
  ASSERT_TRUE(receiver->painted);
  // The controller's own reference to the picture now holds the host's
  // painting, at the old presentation time.
  EXPECT_EQ(receiver->painted, platform::CMSampleBufferGetImageBuffer(sample));
  EXPECT_EQ(77, platform::CMSampleBufferGetPresentationTimeStamp(sample).value);
}

class EmptyingPreprocessor : public KIVOVideoFrameDelegate {
 public:
  std::optional<uint32_t> onProcessVideoFrame(std::shared_ptr<KIVOVideoFrame>,
                                              std::shared_ptr<KIVOVideoFrame> dst) override {
    // Returning 0 with no destination bytes imitates a host that reports success but delivers no
    // picture.
    dst->data.reset();
    ++calls;
    return 0;
  }
  int calls = 0;
};

TEST_F(CustomMediaTest, PreprocessDelegateThatLeavesTheDestinationEmptyPassesTheSourceThrough) {
  auto delegate = std::make_shared<EmptyingPreprocessor>();
  ASSERT_EQ(0, cloud_->setLocalVideoProcessDelegete(delegate, 1, 2));
  settle();
  auto srcImage = MakeBuffer(32, 16, platform::kCVPixelFormatType_420YpCbCr8PlanarFullRange);
  auto dstImage = MakeBuffer(32, 16, platform::kCVPixelFormatType_420YpCbCr8PlanarFullRange);
  std::vector<uint8_t> picture(32 * 16 * 3 / 2);
  // Multiplying by 7 gives 256 different values before the pattern repeats, so shifted or missing
  // bytes show up in the comparison. Index 37, for example, gives 259, stored as 3.
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(KIVOUtil::copyData(picture, srcImage));
  auto srcSample = zvmorvik::ZVCVideoUtils::createSampleBufferFromPixelBuffer(srcImage, platform::CMTimeMake(1, 1000));
  auto dstSample = zvmorvik::ZVCVideoUtils::createSampleBufferFromPixelBuffer(dstImage, platform::CMTimeMake(1, 1000));
  zvmorvik::ZVSVFrame src, dst;
  src.setSampleBuffer(srcSample);
  dst.setSampleBuffer(dstSample);
  cloud_->onCustomPreprocessFrame(&src, &dst, 2);
  // One call proves that the delegate really ran and that the picture didn't reach the destination
  // by skipping it.
  EXPECT_EQ(1, delegate->calls);
  // The test itself never fills dstImage, so a match means the source was copied there during the
  // call.
  EXPECT_EQ(picture, KIVOUtil::copyDataFromPixelBuffer(dstImage));
}

}  // namespace
}  // namespace kivo::api
