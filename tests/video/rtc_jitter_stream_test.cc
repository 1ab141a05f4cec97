// A whole remote stream through the room-call jitter buffer: 10 s of
// 25 fps 640x360 H.264 from libx264 (GOP 50), delivered through a seeded
// relay shim (jitter up to 80 ms, reordering up to 3 frames, 2 %
// duplicates), with remote audio playing 120 ms behind the sender and a
// decoder that holds many frames at first and then drains. The buffer's
// loop runs on the test thread against the fake clock, stepping by the
// buffer's own loop interval as its thread would.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>

#include "base/status/zvc_status_recorder.h"
#include "base/time/zvc_clock.h"
#include "base/time/zvc_time.h"
#include "video/codec/zvc_rtc_video_jitter_buffer.h"
#include "video/h264_fixtures.h"
#include "video/jitter_test_util.h"

namespace zvmorvik {
namespace {

constexpr char kUser[] = "5005";
constexpr uint32_t kFirstPts = 100000;
constexpr int kFrames = 250;
constexpr int kGop = 50;

struct Arrival {
  int64_t at_ms;  // since the first frame was sent
  ZVSVideoFrame frame;
};

// The relay: base delay 20 ms plus up to 80 ms of jitter; now and then a
// frame held back by up to three frames; 2 % of frames delivered twice.
std::vector<Arrival> Relay(const std::vector<ZVSVideoFrame>& frames, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> jitter(0, 80);
  std::uniform_int_distribution<int> percent(0, 99);
  std::vector<Arrival> out;
  for (size_t i = 0; i < frames.size(); ++i) {
    const int64_t sent = 40 * static_cast<int64_t>(i);
    const int64_t at = sent + 20 + (i == 0 ? 0 : jitter(rng));
    out.push_back({at, frames[i]});
    if (i > 0 && percent(rng) < 2) out.push_back({at + 10 + jitter(rng), frames[i]});
  }
  std::stable_sort(out.begin(), out.end(), [](const Arrival& a, const Arrival& b) { return a.at_ms < b.at_ms; });
  // Hold a few frames back by three places (never the first key frame).
  for (size_t k = 1; k + 3 < out.size(); ++k) {
    if (percent(rng) < 3) {
      std::rotate(out.begin() + static_cast<long>(k), out.begin() + static_cast<long>(k) + 1,
                  out.begin() + static_cast<long>(k) + 4);
      out[k + 3].at_ms = out[k + 2].at_ms;
      k += 3;
    }
  }
  return out;
}

TEST(RTCJitterStreamTest, RelayedStreamPlaysOnceInOrderInStepWithAudio) {
  kivo::test::X264Options o;
  o.frames = kFrames;
  o.keyint = kGop;
  const auto encoded = kivo::test::EncodeX264(o);
  ASSERT_EQ(encoded.size(), static_cast<size_t>(kFrames));
  std::vector<ZVSVideoFrame> frames;
  std::map<uint64_t, const uint8_t*> payloads;
  for (int i = 0; i < kFrames; ++i) {
    ZVSVideoFrame f;
    f.stream_type = 2;
    f.profile_type = 1;
    f.frame_type = encoded[i].key ? 0 : 1;
    f.data = ZVCopyOnWriteBuffer(encoded[i].bytes.data(), encoded[i].bytes.size());
    f.gop_index = static_cast<uint32_t>(i / kGop);
    f.gop_frame_index = i % kGop;
    f.pid = (uint64_t{f.gop_index} << 8) + static_cast<uint64_t>(f.gop_frame_index);
    f.pts = f.dts = kFirstPts + 40 * static_cast<uint32_t>(i);
    f.seq = static_cast<uint32_t>(i);
    payloads[f.pid] = f.data.cdata();
    frames.push_back(f);
  }
  const std::vector<Arrival> arrivals = Relay(frames, 96);

  FakeClock clock;
  SetClockSourceForTesting(&clock);
  auto* status_store = ZVCStatusRecorder::sharedInstance();
  status_store->startRecord(kUser);
  status_store->setValue(kUser, ZVCStatusRecorder::MakeKey(5003, 2), static_cast<long long>((640 << 16) | 360));
  const int quality_key = ZVCStatusRecorder::MakeKey(17019, 2);
  status_store->setValue(kUser, quality_key, -1LL);

  const int64_t start = clock.SteadyMs();
  auto sender_ms = [&] { return clock.SteadyMs() - start; };

  kivo::test::RecordingListener listener;
  listener.audio_fn = [&] {
    const int64_t played = sender_ms() - 120;
    kivo::test::AudioState a;
    if (played < 0) return a;
    a.play = kFirstPts + static_cast<uint32_t>(played);
    a.received = kFirstPts + static_cast<uint32_t>(sender_ms() - 20);
    a.buffered = 100;
    a.target = 350;
    return a;
  };
  auto jb = std::make_shared<ZVCRTCVideoJitterBuffer>();
  auto decoder = std::make_shared<kivo::test::RecordingDecoder>();
  decoder->cached = 12;  // a decoder that holds frames at first
  std::vector<int64_t> pull_times;
  std::vector<uint64_t> pids;
  bool shared = true;
  decoder->on_frame = [&](ZVSVideoFrame& f) {
    pull_times.push_back(clock.SteadyMs());
    pids.push_back(f.pid);
    shared = shared && payloads[f.pid] == f.data.cdata();
    jb->OnNotifyRenderPts(f.pts);  // the decoder reports each picture as out
  };
  kivo::test::SinkRegistration<ZVIVideoDecodeDataSink> decoder_reg(SINK_VIDEO_DECODE_DATA, decoder, kUser, 2);
  auto status = std::make_shared<kivo::test::RecordingStatus>();
  kivo::test::SinkRegistration<IRemoteAVStatusListener> status_reg(SINK_REMOTE_AV_STATUS, status, kSinkLocalUserID,
                                                                   ~0ULL);
  jb->SetThreadlessForTesting(true);
  jb->Start(kUser, KivoStreamTypeBigVideo, &listener);

  const int64_t drain_at = 3000;  // the decoder drains after 3 s
  size_t next = 0;
  size_t delays_before_drain = 0;
  std::vector<std::pair<int64_t, long long>> published;
  while (sender_ms() < 40 * kFrames + 2500) {
    while (next < arrivals.size() && arrivals[next].at_ms <= sender_ms()) jb->PushFrame(arrivals[next++].frame);
    if (sender_ms() >= drain_at && decoder->cached.load() != 1) {
      decoder->cached = 1;
      std::lock_guard<std::mutex> lock(listener.mutex);
      delays_before_drain = listener.delays.size();
    }
    jb->RunPassForTesting();
    const long long q = status_store->getIntValue(kUser, quality_key);
    if (q != -1) {
      published.emplace_back(sender_ms(), q);
      status_store->setValue(kUser, quality_key, -1LL);
    }
    clock.AdvanceMs(jb->LoopIntervalForTesting());
  }

  size_t reordered = 0;
  for (size_t i = 1; i < arrivals.size(); ++i) reordered += arrivals[i].frame.pid < arrivals[i - 1].frame.pid;
  ASSERT_GT(reordered, 10u) << "the relay must reorder";
  ASSERT_GT(arrivals.size(), frames.size()) << "the relay must duplicate";

  // Every frame once, in pid order, with its payload never copied.
  std::vector<uint64_t> expected;
  for (const auto& f : frames) expected.push_back(f.pid);
  EXPECT_EQ(pids, expected);
  EXPECT_TRUE(shared);

  // Paced at the sender's rate.
  ASSERT_GE(pull_times.size(), 2u);
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < pull_times.size(); ++i) gaps.push_back(pull_times[i] - pull_times[i - 1]);
  const double mean = static_cast<double>(pull_times.back() - pull_times.front()) / static_cast<double>(gaps.size());
  EXPECT_NEAR(mean, 40.0, 2.0);
  EXPECT_LE(*std::max_element(gaps.begin(), gaps.end()), 500);
  ::testing::Test::RecordProperty("mean_pull_interval_ms", std::to_string(mean));
  ::testing::Test::RecordProperty("reordered_arrivals", std::to_string(reordered));

  // Extra audio delay was asked while the decoder held frames, and only
  // removals (0) follow once it drained.
  {
    std::lock_guard<std::mutex> lock(listener.mutex);
    ASSERT_GT(delays_before_drain, 0u);
    EXPECT_GT(*std::max_element(listener.delays.begin(), listener.delays.begin() + static_cast<long>(delays_before_drain)), 0u);
    ASSERT_GT(listener.delays.size(), delays_before_drain + 1);
    for (size_t i = delays_before_drain + 1; i < listener.delays.size(); ++i) EXPECT_EQ(listener.delays[i], 0u) << i;
  }

  // Remote quality every ~2 s, in the useful range.
  ASSERT_GE(published.size(), 4u);
  for (size_t i = 0; i < published.size(); ++i) {
    if (i > 0) {
      EXPECT_GE(published[i].first - published[i - 1].first, 2000);
      EXPECT_LE(published[i].first - published[i - 1].first, 2100);
    }
    if (published[i].first <= 40 * kFrames) {
      EXPECT_GE(published[i].second, 20) << published[i].first;
      EXPECT_LE(published[i].second, 50) << published[i].first;
    }
  }

  // Flowing from the first frame, dry once after the feed stopped.
  using Report = kivo::test::RecordingStatus::Report;
  EXPECT_EQ(status->Reports(), (std::vector<Report>{{kUser, 2, 1, 2}, {kUser, 2, 2, 1}}));

  jb->Stop();
  status_store->stopRecord(kUser);
  SetClockSourceForTesting(nullptr);
}

}  // namespace
}  // namespace zvmorvik
