// The software encoder's costs:
// - SwEncode: ms per frame through ZVCSoftwareVideoCodec (x264 superfast,
//   pacing off) at 640x360 and 1280x720, single-threaded with reference
//   picture selection (the stock-x264 emulation) and with x264's default
//   threads, against the 66.7 ms frame interval of 15 fps;
// - QueueDrops: frames dropped at the 2-frame raw queue when pictures
//   arrive at 30 fps for 2 s while the encoder paces itself at 15 fps;
// - RpsEmulation: the per-picture cost of the emulation's bookkeeping and
//   x264_encoder_invalidate_reference on an open encoder.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "video/codec/x264_rps_extension.h"
#include "video/codec/zvc_software_video_codec.h"
#include "video/encode_test_util.h"

namespace {

using zvmorvik::ZVCSoftwareVideoCodec;

constexpr int kFps = 15;
constexpr int kPictures = 30;

int Height(int width) { return width == 640 ? 360 : 720; }

std::vector<uint8_t> I420(int width, int i) {
  const auto p = kivo::test::ClipPicture(width, Height(width), i);
  std::vector<uint8_t> out(p.y);
  out.insert(out.end(), p.u.begin(), p.u.end());
  out.insert(out.end(), p.v.begin(), p.v.end());
  return out;
}

class CountingListener : public zvmorvik::ZVIVideoEncoderListener {
 public:
  void onEncodeNAL(const zvmorvik::tagZVSNALPacket* packet, zvmorvik::ZVEVideoEncoderError) override {
    if (packet != nullptr) frames.fetch_add(1);
  }
  std::atomic<int64_t> frames{0};
};

zvmorvik::ZVSVideoEncoderParam Param(int width, bool rps) {
  zvmorvik::ZVSVideoEncoderParam p;
  p.width = static_cast<uint32_t>(width);
  p.height = static_cast<uint32_t>(Height(width));
  p.fps = kFps;
  p.gop = 2;
  p.profile = 1;
  p.rcMethod = 2;
  p.isAnnexB = true;
  p.enableRPS = rps;
  p.enableNalCallback = true;
  p.streamType = 2;
  return p;
}

// Waits for the n frames pushed, or until no frame has come out for a
// second: frames the raw queue dropped never come, so the wait ends on the
// delivered ones plus the dropped ones. Returns the frames delivered.
int64_t WaitFrames(const CountingListener& l, int64_t n) {
  int64_t seen = l.frames.load();
  auto last_progress = std::chrono::steady_clock::now();
  while (seen < n && std::chrono::steady_clock::now() - last_progress < std::chrono::seconds(1)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int64_t now_seen = l.frames.load();
    if (now_seen != seen) {
      seen = now_seen;
      last_progress = std::chrono::steady_clock::now();
    }
  }
  return seen;
}

// Args: width, 1 = single thread with selection, 0 = x264's default threads.
void SwEncode(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const bool rps = state.range(1) != 0;
  std::vector<std::vector<uint8_t>> pictures;
  for (int i = 0; i < kPictures; ++i) pictures.push_back(I420(width, i));
  auto codec = std::make_shared<ZVCSoftwareVideoCodec>();
  std::atomic<uint64_t> now{2000000000ull};
  codec->setClockForTesting({[&] { return now.load(); }, [&](uint64_t ms) { now.fetch_add(ms); }});
  auto listener = std::make_shared<CountingListener>();
  codec->setListener(listener);
  codec->start(Param(width, rps));
  codec->setBitrate(width == 640 ? 586 : 1465);
  int64_t pushed = 0;
  for (auto _ : state) {
    codec->pushFrameSync(pictures[pushed % kPictures].data(), static_cast<uint32_t>(width),
                         static_cast<uint32_t>(Height(width)), static_cast<uint64_t>(pushed) * 66);
    ++pushed;
  }
  codec->signalEOSAndFlush();
  const int64_t delivered = WaitFrames(*listener, pushed);
  codec->stop();
  state.counters["dropped"] = static_cast<double>(pushed - delivered);
  state.counters["ms_per_frame"] =
      benchmark::Counter(1.0 / 1000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["frame_interval_ms"] = 1000.0 / kFps;
}
BENCHMARK(SwEncode)->Args({640, 1})->Args({640, 0})->Args({1280, 1})->Args({1280, 0})->UseRealTime()->Unit(benchmark::kMillisecond);

void QueueDrops(benchmark::State& state) {
  const int width = 640;
  const auto picture = I420(width, 0);
  for (auto _ : state) {
    auto codec = std::make_shared<ZVCSoftwareVideoCodec>();
    auto listener = std::make_shared<CountingListener>();
    codec->setListener(listener);
    codec->start(Param(width, false));
    const int kPushes = 60;
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kPushes; ++i) {
      std::this_thread::sleep_until(begin + std::chrono::milliseconds(33 * i));
      codec->pushFrame(picture.data(), width, picture.data() + width * 360, width / 2,
                       picture.data() + width * 360 * 5 / 4, width / 2, width, 360, static_cast<uint64_t>(33 * i), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    codec->stop();
    state.counters["pushed"] = kPushes;
    state.counters["encoded"] = static_cast<double>(listener->frames.load());
    state.counters["dropped"] = static_cast<double>(kPushes - listener->frames.load());
  }
}
BENCHMARK(QueueDrops)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void RpsEmulation(benchmark::State& state) {
  x264_param_t param;
  x264_param_default_preset(&param, "superfast", nullptr);
  param.i_width = 64;
  param.i_height = 64;
  param.i_bframe = 0;
  param.i_threads = 1;
  param.i_frame_reference = 1;
  param.i_dpb_size = 16;
  param.i_log_level = X264_LOG_NONE;
  x264_t* encoder = x264_encoder_open(&param);
  zvmorvik::X264RpsEmulation emulation;
  zvmorvik::ZVSX264RpsConfig config;
  emulation.InstallConfig(encoder, config);
  x264_picture_t in, out;
  x264_picture_init(&in);
  x264_picture_init(&out);
  in.i_type = X264_TYPE_P;
  out.i_type = X264_TYPE_P;
  int64_t frame = 0;
  for (; frame < 16; ++frame) {
    zvmorvik::X264SetPictureFrameNumber(&out, frame);
    out.i_pts = frame * 66;
    emulation.QueryRefFrame(encoder, &out);
  }
  for (auto _ : state) {
    // A picture comes out, the reference moves to three pictures back, and
    // the next picture predicts from it.
    zvmorvik::X264SetPictureFrameNumber(&out, frame);
    out.i_pts = frame * 66;
    emulation.QueryRefFrame(encoder, &out);
    emulation.SetLongTermRef(encoder, frame - 3);
    ++frame;
    zvmorvik::X264SetPictureFrameNumber(&in, frame);
    emulation.SetNearestFlag(encoder, &in, 0);
  }
  state.counters["invalidations"] = emulation.invalidations();
  x264_encoder_close(encoder);
}
BENCHMARK(RpsEmulation);

}  // namespace
