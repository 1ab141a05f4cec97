// The software encoder's reference-picture-selection loop between two
// clients on the local room service: A encodes a clip with x264 (RPS on,
// nearest cycle 3, 640x360 at 15 fps) straight into its room up stream; the
// service loses 5 % of the media it relays down; B decodes what its jitter
// buffer hands on with libavcodec and acknowledges every decoded picture
// through the room (0x200B, pushed to A as 0x2104 and handed to the
// encoder's RPS sink). Lost packets are repaired by the stream where it
// can; after any frame that still goes missing A's next picture must
// predict from a picture B acknowledged. No IDR may follow the opening one,
// and every picture B shows must be close to the source.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/sink/zvc_sink_manager.h"
#include "e2e/room_client.h"
#include "e2e/silent_room_delegate.h"
#include "net/env/zv_global_env_config.h"
#include "room-service/test_room_fixture.h"
#include "room/kivo_network.h"
#include "room/kivo_network_impl.h"
#include "support/sanitizer_build.h"
#include "support/test_support.h"
#include "video/codec/zvc_software_video_codec.h"
#include "video/codec/zvi_video_jitter_buffer_listener.h"
#include "video/codec/zvs_video_frame.h"
#include "video/encode_test_util.h"
#include "video/sw_codec_test_util.h"

namespace zvmorvik::e2e {
namespace {

using kivo::test::WaitUntil;

constexpr uint32_t kRoom = 4391;
constexpr auto kDeadline = std::chrono::seconds(30);
constexpr int kW = 640;
constexpr int kH = 360;
// 20 s of pictures at 15 fps; under the thread sanitizer at 5 fps, as the
// instrumented encoder, relay and decoder take longer than 66 ms for a
// picture and its acknowledgement, and the encoder falls back to a key frame
// once no acknowledged reference lies within its distance limit.
constexpr int kFps = kivo::test::kThreadSanitizer ? 5 : 15;
constexpr int kFrames = 20 * kFps;
constexpr uint64_t kFrameMs = 1000 / kFps;
// The codec's own copy of each frame, beside the room's stream-type sink.
constexpr int kRecordStreamId = 8;
constexpr uint32_t kVideoCtrl = 0x200B;
constexpr uint32_t kVideoCtrlPush = 0x2104;

class EnterDelegate : public SilentRoomDelegate {
 public:
  void onEnterRoom(int code, const std::string& m) override {
    Add("onEnterRoom(" + std::to_string(code) + "," + m + ")");
  }
};
using Client = RoomClient<EnterDelegate>;

int64_t FrameNumber(const ZVSVideoFrame& f) {
  return static_cast<int64_t>(f.gop_index) * 256 + f.gop_frame_index;
}
int64_t RefNumber(const ZVSVideoFrame& f) {
  return FrameNumber(f) - ((f.gop_frame_index - f.ref_frame_index) % 256 + 256) % 256;
}

// B's decoder: decodes each frame its jitter buffer hands on, acknowledges
// what it decoded through B's room session, and asks for a key frame when
// the decoder refuses a frame whose reference it holds.
class Viewer : public ZVIVideoDecodeDataSink {
 public:
  Viewer(std::shared_ptr<KIVONetwork> network, uint64_t anchor) : network_(std::move(network)), anchor_(anchor) {}

  struct Arrival {
    int64_t frame = 0;
    int64_t ref = 0;
    int32_t type = 0;
    bool afterGap = false;
    bool decoded = false;
    bool refAcked = false;  // B had acknowledged the reference when the frame came
  };

  void OnReceiveVideoFrame(ZVSVideoFrame& f) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Arrival a;
    a.frame = FrameNumber(f);
    a.ref = RefNumber(f);
    a.type = f.frame_type;
    a.afterGap = last_ >= 0 && a.frame > last_ + 1;
    a.refAcked = acked_.count(a.ref) != 0;
    last_ = std::max(last_, a.frame);
    const bool key = ZVSVideoFrame::IsKeyFrameType(f.frame_type);
    // A picture whose reference B does not hold is not decodable.
    const bool refHeld = held_.count(a.ref) != 0 && a.frame - a.ref < 16;
    bool accepted = false;
    if (key || refHeld) {
      for (auto& [frame, picture] : decoder_.Send(f.data.cdata(), f.data.size(), a.frame, &accepted)) {
        shown_.push_back({frame, picture.width == kW ? kivo::test::Psnr(picture, Source(frame)) : 0.0});
      }
    }
    if (accepted) {
      a.decoded = true;
      if (f.frame_type == 0) held_.clear();
      held_.insert(a.frame);
      uint16_t bitmap = 0;
      for (int i = 0; i < 16; ++i) {
        if (held_.count(a.frame - i) != 0) bitmap |= static_cast<uint16_t>(1u << (15 - i));
      }
      for (int i = 0; i < 16; ++i) {
        if (bitmap & (1u << (15 - i))) acked_.insert(a.frame - i);
      }
      network_->impl()->OnSendRPSAckInfo(KIVONetworkImpl::StreamKey(anchor_, KivoStreamTypeBigVideo), f.gop_index,
                                         static_cast<uint32_t>(f.gop_frame_index), 1, bitmap);
    } else if (key || refHeld) {
      // The decoder refused a unit it could have taken: only a key frame
      // helps. A frame skipped for its reference waits for selection.
      ++keyFrameRequests_;
      network_->RequestKeyFrame(anchor_, KivoStreamTypeBigVideo);
    }
    arrivals_.push_back(a);
  }
  int32_t OnRequestVideoDecoderCacheNum() override { return 0; }
  void OnSetHWCacheFrameCount(uint32_t, uint32_t) override {}

  // Source clip index of each frame number A produced.
  void SetSourceIndex(int64_t frame, int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    source_[frame] = index;
  }
  int64_t LastFrame() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }
  std::vector<Arrival> Arrivals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }
  std::vector<double> ShownPsnr() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<double> out;
    for (const auto& s : shown_) out.push_back(s.psnr);
    return out;
  }
  int KeyFrameRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return keyFrameRequests_;
  }

 private:
  struct Shown {
    int64_t frame;
    double psnr;
  };
  // Called with mutex_ held. Frames are numbered in push order, so the
  // fallback (frame 256 is the first picture) holds when the record of A
  // has not been read yet.
  kivo::test::Picture Source(int64_t frame) {
    auto it = source_.find(frame);
    const int index = it != source_.end() ? it->second : static_cast<int>(frame - 256);
    return kivo::test::ClipPicture(kW, kH, index);
  }

  std::shared_ptr<KIVONetwork> network_;
  const uint64_t anchor_;
  std::mutex mutex_;
  kivo::test::StepDecoder decoder_;
  std::map<int64_t, int> source_;
  std::set<int64_t> held_;
  std::set<int64_t> acked_;
  std::vector<Arrival> arrivals_;
  std::vector<Shown> shown_;
  int64_t last_ = -1;
  int keyFrameRequests_ = 0;
};

class SwEncoderRpsE2ETest : public testroom::TestRoomFixture {
 protected:
  void SetUp() override {
    TestRoomFixture::SetUp();
    ZVGlobalEnvConfig::setGlobalEnv("default");
    ASSERT_EQ(ZVGlobalEnvConfig::setGlobalEnv(room().envOverrideJson().c_str()), 0);
  }
};

TEST_F(SwEncoderRpsE2ETest, LossyRelayRecoversThroughAcknowledgedReferences) {
  testroom::Impairment loss;
  loss.loss = 0.05;
  loss.media = true;
  loss.signaling = false;
  loss.seed = 977;
  room().setImpairment(testroom::Direction::kDownlink, loss);

  Client a = EnterRoomClient<EnterDelegate>("anchor-a", kRoom, 20, 1);
  Client b = EnterRoomClient<EnterDelegate>("viewer-b", kRoom, 20, 1);
  ASSERT_TRUE(WaitUntil(
      [&] { return a.delegate->Count("onEnterRoom(0,)") > 0 && b.delegate->Count("onEnterRoom(0,)") > 0; },
      kDeadline));
  const uint64_t ida = room().tinyIdFor("anchor-a");
  ASSERT_NE(ida, 0u);
  ASSERT_TRUE(WaitUntil([&] { return a.network->impl()->state() == KIVONetworkImpl::Statu_InRoom; }, kDeadline));

  auto viewer = std::make_shared<Viewer>(b.network, ida);
  ASSERT_EQ(ZVCSinkManager::Instance()->Reg(SINK_VIDEO_DECODE_DATA, std::weak_ptr<void>(viewer),
                                            std::to_string(ida), KivoStreamTypeBigVideo, 0),
            0);
  ASSERT_TRUE(RequestDownStreamOnceKnown(*b.network, ida, KivoStreamTypeBigVideo, kDeadline));
  // The up stream takes the encoder's output for big video.
  a.network->AddUpStream({KivoStreamTypeBigVideo});
  ASSERT_TRUE(WaitUntil([&] { return a.network->impl()->UpStreamOf(KivoStreamTypeBigVideo) != nullptr; },
                        kDeadline));

  // A copy of every encoded frame, as the encoder made it.
  auto record = std::make_shared<kivo::test::EncodedFrameSink>();
  record->onFrame = [&](const ZVSVideoFrame& f) {
    viewer->SetSourceIndex(FrameNumber(f), static_cast<int>(f.pts / kFrameMs));
  };
  kivo::test::RegisterSink(record, kRecordStreamId);
  auto codec = std::make_shared<ZVCSoftwareVideoCodec>();
  ASSERT_EQ(0, codec->start(kivo::test::SwParam(kW, kH, kFps, true)));
  codec->enableNearestRPS(3);
  codec->setBitrate(586);  // 600 kbps for x264

  // Pictures leave on a kFps capture clock; the encoder never drops one.
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) {
    const auto bytes = kivo::test::ClipI420(kW, kH, i);
    codec->pushFrameSync(bytes.data(), kW, kH, static_cast<uint64_t>(i) * kFrameMs);
    next += std::chrono::milliseconds(1000 / kFps);
    std::this_thread::sleep_until(next);
  }
  ASSERT_TRUE(record->WaitFrames(kFrames));
  const auto sent = record->Frames();
  // The tail crosses the room and the jitter buffer (a lost last frame
  // never comes).
  WaitUntil([&] { return viewer->LastFrame() >= FrameNumber(sent.back()) - 2; }, kDeadline);
  codec->stop();
  ZVCSinkManager::Instance()->Unreg(SINK_VIDEO_DECODE_DATA, std::weak_ptr<void>(viewer), std::to_string(ida),
                                    KivoStreamTypeBigVideo);
  kivo::test::UnregisterSink(record, kRecordStreamId);

  // A: the opening IDR run ends once acknowledgements flow; after it, fewer
  // than 2 IDR pictures.
  ASSERT_EQ(static_cast<size_t>(kFrames), sent.size());
  size_t firstNonIdr = 0;
  while (firstNonIdr < sent.size() && sent[firstNonIdr].frame_type == 0) ++firstNonIdr;
  ASSERT_LT(firstNonIdr, sent.size());
  int idrsAfter = 0;
  for (size_t i = firstNonIdr; i < sent.size(); ++i) idrsAfter += sent[i].frame_type == 0;
  EXPECT_LT(idrsAfter, 2) << "key-frame requests of B: " << viewer->KeyFrameRequests();

  // B: after each gap the first picture predicts from an acknowledged one,
  // within the distance limit, and is decodable.
  const auto arrivals = viewer->Arrivals();
  int gaps = 0, decoded = 0;
  for (const auto& r : arrivals) {
    decoded += r.decoded;
    if (!r.afterGap) continue;
    ++gaps;
    if (ZVSVideoFrame::IsKeyFrameType(r.type)) continue;
    EXPECT_TRUE(r.refAcked) << "frame " << r.frame << " ref " << r.ref;
    EXPECT_LT(r.frame - r.ref, ZVCSoftwareVideoCodec::kRefDistanceLimit);
    EXPECT_TRUE(r.decoded) << "frame " << r.frame;
  }
  // The stream's own repair (resends, FEC) usually rebuilds every lost
  // packet of this seed; any frame that still goes missing is checked above.
  RecordProperty("frame_gaps", gaps);
  EXPECT_GT(decoded, kFrames * 7 / 10);

  // Every picture shown is close to the source; libavcodec withholds a few
  // after each frame-number gap, still using them as references.
  const auto shown = viewer->ShownPsnr();
  for (size_t i = 0; i < shown.size(); ++i) EXPECT_GE(shown[i], 30.0) << "shown picture " << i;
  EXPECT_GE(shown.size() * 10, static_cast<size_t>(decoded) * 8);
  // The acknowledgements crossed the service.
  EXPECT_GT(room().counters(kVideoCtrl).received, 0u);
  EXPECT_GT(room().pushesSent(kVideoCtrlPush), 0u);
}

}  // namespace
}  // namespace zvmorvik::e2e
