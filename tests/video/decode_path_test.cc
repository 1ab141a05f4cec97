// A remote stream from the room-call jitter buffer through the decoder front
// and the hardware decoder (over libavcodec) to the picture delegate: 300
// frames of 640x360 main profile with B-frames (GOP 60, QP 26). The buffer's
// loop runs on the test thread against the fake clock; decoding runs on a
// real decode queue.
#include <gtest/gtest.h>

#include <random>

#include "base/time/zvc_clock.h"
#include "platform/dispatch_queue.h"
#include "support/test_support.h"
#include "video/codec/zvc_rtc_video_jitter_buffer.h"
#include "video/codec/zvc_video_decoder.h"
#include "video/decode_test_util.h"
#include "video/jitter_test_util.h"

namespace zvmorvik {
namespace {

constexpr char kUser[] = "5107";
constexpr uint32_t kFirstPts = 200000;
constexpr uint32_t kReorderMs = 120;  // pts run ahead of dts by the B-frame delay
constexpr int kFrames = 300;
constexpr int kGop = 60;

struct RunResult {
  std::vector<kivo::test::RecordingDecoderDelegate::Entry> entries;
  int64_t cacheBeforeStop = -1;
  // Starts at -1, so a count that was never read cannot pass for the 0 both tests expect after the
  // stop.
  int64_t cacheAfterStop = -1;
  size_t pushed = 0;
};

// Both tests share one encoded stream, built once for the suite. Run only reads it and sets up its
// own clock, queue, decoder front and buffer each time, so neither test sees state left by the
// other.
class DecodePathTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kivo::test::X264Options o;
    o.frames = kFrames;
    o.keyint = kGop;
    o.bframes = 2;
    o.qp = 26;
    encoded_ = new std::vector<kivo::test::EncodedFrame>(kivo::test::EncodeX264(o));
  }
  static void TearDownTestSuite() { delete encoded_; }

  // Feeds the stream (minus the dropped frames) at 25 fps through the
  // buffer, with the remote audio 120 ms behind, then drains the decoder.
  RunResult Run(const std::vector<bool>& dropped) {
    FakeClock clock;
    SetClockSourceForTesting(&clock);
    auto queue = kivo::platform::DispatchQueue::Create("com.kivo.render.VideoDecoderQueue");
    auto delegate = std::make_shared<kivo::test::RecordingDecoderDelegate>();
    auto front = std::make_shared<ZVCVideoDecoder>();
    front->initBy(ZVCVideoDecoder::kTypeHardware, false, queue, nullptr);
    front->setDelegate(delegate);
    front->setI420Out(false);
    front->updateUserID(kUser);
    front->setStreamType(2);
    front->start(false);
    // Waiting on an empty task is a barrier: work posted to the queue before it has run by the
    // time the wait returns. The same idiom below makes the cache counts and recorded entries
    // settled before they are read.
    queue->Sync([] {}).wait();

    const int64_t start = clock.SteadyMs();
    auto sender_ms = [&] { return clock.SteadyMs() - start; };
    kivo::test::RecordingListener listener;
    listener.audio_fn = [&] {
      // Audio playout trails the sender by 240 ms in all, and until then the default state is
      // returned. Picture 0 has pts 200120 and is pushed at 20 ms; the playout position reaches
      // 200120 at 360 ms, which leaves the buffer 340 ms in hand.
      const int64_t played = sender_ms() - 120 - kReorderMs;
      kivo::test::AudioState a;
      if (played < 0) return a;
      a.play = kFirstPts + static_cast<uint32_t>(played);
      a.received = kFirstPts + static_cast<uint32_t>(sender_ms() - 20);
      a.buffered = 100;
      a.target = 350;
      return a;
    };
    auto jb = std::make_shared<ZVCRTCVideoJitterBuffer>();
    jb->SetThreadlessForTesting(true);
    jb->Start(kUser, KivoStreamTypeBigVideo, &listener);

    RunResult result;
    int next = 0;
    // Runs for 14000 ms of fake time: 12000 ms of stream plus 2000 ms for the tail. The last frame
    // is pushed once the clock reaches 11980 ms, so the rest lets the buffer empty itself.
    while (sender_ms() < 40 * kFrames + 2000) {
      // Catches up on each frame already due, since one loop interval may span several 40 ms
      // steps. Frame n is due at 40n + 20 ms.
      while (next < kFrames && 40 * next + 20 <= sender_ms()) {
        if (!dropped[next]) {
          const auto& e = (*encoded_)[next];
          ZVSVideoFrame f;
          f.stream_type = 2;
          f.profile_type = 1;
          f.frame_type = e.key ? 0 : 1;
          f.data = ZVCopyOnWriteBuffer(e.bytes.data(), e.bytes.size());
          f.gop_index = static_cast<uint32_t>(next / kGop);
          f.gop_frame_index = next % kGop;
          // Frame 125 is frame 5 of GOP 2, so its pid is 2 * 256 + 5 = 517. The low 8 bits are
          // enough because a GOP has 60 frames.
          f.pid = (uint64_t{f.gop_index} << 8) + static_cast<uint64_t>(f.gop_frame_index);
          f.dts = kFirstPts + 40 * static_cast<uint32_t>(next);
          // The encoder's pts counts in display order while next counts in decode order. A frame
          // shown one place earlier than it is decoded still has a pts 80 ms ahead of its dts.
          f.pts = kFirstPts + kReorderMs + 40 * static_cast<uint32_t>(e.pts);
          f.seq = static_cast<uint32_t>(next);
          jb->PushFrame(f);
          ++result.pushed;
        }
        // Advances for dropped frames too, so a loss leaves a gap in seq, pid and dts and the
        // later frames keep their send times.
        ++next;
      }
      jb->RunPassForTesting();
      // This is what moves time on, so the interval must be positive or the outer loop would never
      // end.
      clock.AdvanceMs(jb->LoopIntervalForTesting());
    }
    queue->Sync([] {}).wait();
    result.cacheBeforeStop = front->getCacheFrameCount();
    front->stop();
    queue->Sync([] {}).wait();
    result.cacheAfterStop = front->getCacheFrameCount();
    result.entries = delegate->Entries();
    // The buffer was given a raw pointer to the local listener, and the clock source points at the
    // local clock, so both are released before Run returns.
    jb->Stop();
    front.reset();
    queue->Stop();
    SetClockSourceForTesting(nullptr);
    return result;
  }

  // Inverts the pts formula in Run: 200440 gives (440 - 120) / 40 = 8. The subtraction is
  // unsigned, so a pts below 200120 would wrap.
  static int DisplayIndex(uint64_t pts) { return static_cast<int>((pts - kFirstPts - kReorderMs) / 40); }

  static std::vector<kivo::test::EncodedFrame>* encoded_;
};

std::vector<kivo::test::EncodedFrame>* DecodePathTest::encoded_ = nullptr;

// Compares with the source pattern rather than a reference decode, so the 35 dB floor also covers
// what the encoder lost at QP 26.
TEST_F(DecodePathTest, EveryPictureArrivesInOrderAtBroadcastQuality) {
  ASSERT_EQ(static_cast<size_t>(kFrames), encoded_->size());
  const RunResult r = Run(std::vector<bool>(kFrames, false));
  ASSERT_EQ(static_cast<size_t>(kFrames), r.entries.size());
  double worst = 99;
  std::vector<uint64_t> pts;
  for (const auto& e : r.entries) {
    ASSERT_EQ(0u, e.error);
    pts.push_back(e.pts);
    const int index = DisplayIndex(e.pts);
    worst = std::min(worst, kivo::test::Psnr(e.picture, kivo::test::PatternPicture(640, 360, index)));
  }
  EXPECT_TRUE(std::is_sorted(pts.begin(), pts.end()));
  // is_sorted accepts equal neighbours; this check rules out a picture delivered twice.
  EXPECT_EQ(pts.end(), std::adjacent_find(pts.begin(), pts.end()));
  EXPECT_GE(worst, 35.0);
  ::testing::Test::RecordProperty("worst_psnr_db", std::to_string(worst));
  // Only the decoder's own reorder delay is still held at the end of the
  // stream; nothing once stopped.
  EXPECT_LE(r.cacheBeforeStop, 2);
  EXPECT_EQ(0, r.cacheAfterStop);
}

TEST_F(DecodePathTest, PicturesComeBackFromTheNextKeyFrameAfterLoss) {
  std::mt19937 rng(97);
  std::uniform_int_distribution<int> percent(0, 99);
  std::vector<bool> dropped(kFrames, false);
  int firstLoss = -1;
  for (int i = 1; i < kFrames; ++i) {
    // Key frames are never dropped, so each GOP offers a place to recover. The seed is fixed, but
    // the standard leaves the distribution's algorithm to the library, so the loss pattern may
    // differ between platforms.
    if (i % kGop != 0 && percent(rng) < 5) {
      dropped[i] = true;
      if (firstLoss < 0) firstLoss = i;
    }
  }
  ASSERT_GT(firstLoss, 0);
  // A first loss before frame 240 guarantees at least one later key frame, so the expected list
  // cannot be empty.
  ASSERT_LT(firstLoss, kFrames - kGop);
  const RunResult r = Run(dropped);
  ASSERT_FALSE(r.entries.empty());
  // Every key frame after the first loss is shown, clean.
  std::vector<int> keysShown;
  for (const auto& e : r.entries) {
    if (e.error != 0) continue;
    const int index = DisplayIndex(e.pts);
    if (index % kGop == 0 && index > firstLoss) {
      keysShown.push_back(index);
      EXPECT_GE(kivo::test::Psnr(e.picture, kivo::test::PatternPicture(640, 360, index)), 35.0) << index;
    }
  }
  std::vector<int> expectedKeys;
  // Rounds up to the next GOP start: a first loss at 75 gives (75 / 60 + 1) * 60 = 120, then 180
  // and 240.
  for (int k = (firstLoss / kGop + 1) * kGop; k < kFrames; k += kGop) expectedKeys.push_back(k);
  EXPECT_EQ(expectedKeys, keysShown);
  EXPECT_EQ(0, r.cacheAfterStop);
}

}  // namespace
}  // namespace zvmorvik
