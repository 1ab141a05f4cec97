// The default 3A through the real audio device on the virtual card's manual
// clock: the device plays far-end speech, the card's echo path (60 ms bulk
// delay plus a decaying tail) adds it to a microphone carrying near-end
// speech and noise, and the recording of what the device delivers shows the
// echo removed. The same run with the soft AEC switched off keeps it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "audio/device/device_test_util.h"
#include "audio/device/zvc_audio_device_apple_impl.h"
#include "base/time/zvc_clock.h"
#include "dsp/voip/voip_engine_fixture.h"
#include "recording_3a.h"
#include "support/test_signals.h"
#include "support/test_support.h"

namespace zvmorvik::audio::test {
namespace {

namespace P = kivo::platform;
using kivo::test::Pcm;

constexpr int kRate = 48000;
constexpr double kSeconds = 14.0, kNearFrom = 8.0, kNearTo = 11.0;

size_t At(double t) { return static_cast<size_t>(t * kRate); }

Pcm LoadVoice(int voice) {
  return kivo::test::LoadTalker(std::string(KIVO_TESTS_SOURCE_DIR) + "/dsp/data", voice, kRate);
}

// Plays the far talker (silent in the near-only segment) and records every
// processed frame the device delivers.
class FarEndAndRecorder : public AudioDeviceCapCallback, public AudioDevicePlayCallback {
 public:
  explicit FarEndAndRecorder(Pcm far) : far_(std::move(far)) {}
  void OnCaptureData(AudioFrame* frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto* s = reinterpret_cast<const int16_t*>(frame->data);
    const size_t n = static_cast<size_t>(frame->length) / 2;
    if (frame->channels == 1) recorded_.insert(recorded_.end(), s, s + n);
  }
  void OnGetDatatoPlay(AudioFrame* frame) override {
    auto* d = reinterpret_cast<int16_t*>(frame->data);
    const uint32_t ch = std::max(1u, frame->channels);
    const size_t frames = static_cast<size_t>(frame->length) / 2 / ch;
    for (size_t i = 0; i < frames; ++i, ++played_) {
      const int16_t v = played_ < far_.size() ? far_[played_] : 0;
      for (uint32_t c = 0; c < ch; ++c) d[i * ch + c] = v;
    }
  }
  size_t Recorded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return recorded_.size();
  }
  Pcm Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return recorded_;
  }

 private:
  Pcm far_;
  size_t played_ = 0;  // audio I/O thread only
  std::mutex mutex_;
  Pcm recorded_;
};

struct Scene {
  Pcm far, mic, nearClean;
  std::vector<float> tail;
  std::string micWav;
};

const Scene& TheScene() {
  static const Scene scene = [] {
    Scene s;
    const Pcm v1 = LoadVoice(1), v2 = LoadVoice(2);
    const size_t n = At(kSeconds);
    s.far.assign(n, 0);
    s.mic.assign(n, 0);
    if (v1.empty() || v2.empty()) return s;
    for (size_t i = 0; i < n; ++i) {
      if (i < At(kNearFrom) || i >= At(kNearTo)) s.far[i] = v1[i % v1.size()];
      if (i >= At(kNearFrom) && i < At(kNearTo)) s.mic[i] = v2[i - At(kNearFrom)];
    }
    const double talk = kivo::test::RmsDbfs(v2.data(), At(kNearTo - kNearFrom));
    const Pcm noise = kivo::test::MakeNoise(kRate, kSeconds + 1, talk - 20.0, 5);
    s.nearClean = s.mic;
    for (size_t i = 0; i < n; ++i) s.mic[i] = static_cast<int16_t>(std::clamp(s.mic[i] + noise[i], -32768, 32767));
    // A decaying room tail of 60 ms behind the bulk delay.
    const int taps = kRate * 60 / 1000;
    s.tail.resize(taps);
    uint32_t seed = 77;
    for (int k = 0; k < taps; ++k) {
      seed = seed * 1664525u + 1013904223u;
      s.tail[k] = static_cast<float>(0.3 * std::exp(-6.9 * k / (0.15 * kRate)) * ((seed >> 8) / 8388608.0 - 1.0));
    }
    s.tail[0] += 0.6f;
    // A folder of this process's own: runs of the test in parallel
    // processes must not read each other's half-written file.
    static kivo::test::TempDir dir;
    s.micWav = dir.file("device_echo_mic.wav");
    kivo::test::WriteWav(s.micWav, s.mic, kRate, 1);
    return s;
  }();
  return scene;
}

class Audio3aDeviceEchoTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    SetClockSourceForTesting(&clock_);
  }
  void TearDown() override {
    DeviceTest::TearDown();
    SetClockSourceForTesting(nullptr);
  }

  // One call of kSeconds with the given soft switches; returns what the
  // device delivered.
  Pcm Call(bool aec, bool ans, bool agc) {
    const Scene& s = TheScene();
    EXPECT_TRUE(card().SetClockMode(P::AudioClockMode::kManual));
    EXPECT_EQ(card().SetMicrophoneWav(s.micWav), 0);
    EXPECT_TRUE(card().SetEchoPath(s.tail, 60.0));
    auto device = ZVCAudioDeviceAppleImpl::CreateForTesting([this] { return clock_.SteadyNs(); });
    auto ends = std::make_shared<FarEndAndRecorder>(s.far);
    device->setDataCaptureCallback(ends);
    device->setDataPlayCallback(ends);
    device->enableSoftAEC(aec);
    device->enableSoftANS(ans);
    device->enableSoftAGC(agc);
    device->startPlay();
    device->startCapture(kRate, 1);
    // After a session reset the start waits for microphone access on the
    // main queue; the card must be capturing, and the 3A worker must have
    // taken the start (it drops frames until then), before the first tick:
    // a lost tick shifts the whole recording.
    EXPECT_TRUE(kivo::test::WaitUntil([&] { return device->isCaptureStarted() && device->is3aStartedForTesting(); }));
    EXPECT_TRUE(device->WaitIdleForTesting());
    const uint32_t period = card().PeriodFrames();
    const int cycles = static_cast<int>(At(kSeconds) / period);
    for (int i = 0; i < cycles; ++i) {
      card().Tick(1, &clock_);
      EXPECT_TRUE(device->WaitIdleForTesting());
      // Keep the clock with the 3A worker, which holds back under 20 ms.
      const size_t due = static_cast<size_t>(i + 1) * period;
      if (!kivo::test::WaitUntil([&] { return ends->Recorded() + 2 * 960 >= due; }, std::chrono::milliseconds(10000))) {
        ADD_FAILURE() << "the 3A worker fell behind at cycle " << i;
        break;
      }
    }
    device->stopCapture();
    device->stopPlay();
    device->WaitIdleForTesting();
    device.reset();
    Reset();
    return ends->Take();
  }

  FakeClock clock_;
};

double Energy(const Pcm& x, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to && i < x.size(); ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}

// ERLE in the far-end-only 1 s windows after 5 s, against the unprocessed
// capture.
std::vector<double> Erle(const Pcm& raw, const Pcm& processed) {
  std::vector<double> out;
  for (double t = 5.0; t + 1.0 <= kSeconds - 1e-9; t += 1.0) {
    if (t + 1.0 > kNearFrom && t < kNearTo + 1.0) continue;
    out.push_back(10 * std::log10((Energy(raw, At(t), At(t + 1)) + 1) / (Energy(processed, At(t), At(t + 1)) + 1)));
  }
  return out;
}

TEST_F(Audio3aDeviceEchoTest, DefaultProcessingRemovesTheSpeakerEcho) {
  ASSERT_FALSE(TheScene().far.empty()) << "speech files missing";
  kivo::test::LogCapture log;
  const Pcm processed = Call(true, true, true);
  EXPECT_GE(log.CountContaining("AudioEngine:Device in adsp, real state : ec 1, "), 1);
  bool state_ok = false;
  for (const std::string& line : log.Lines()) {
    const size_t at = line.find("in adsp, real state : ec 1, ");
    if (at != std::string::npos && line.find("; ns 1, ", at) != std::string::npos &&
        line.find("; agc 1", at) != std::string::npos)
      state_ok = true;
  }
  EXPECT_TRUE(state_ok);
  EXPECT_TRUE(log.Contains("AudioEngine:Device enable adsp AEC to level 100"));
  EXPECT_TRUE(log.Contains("AudioEngine:Device enable adsp ANS to level 100"));
  EXPECT_TRUE(log.Contains("AudioEngine:Device enable adsp AGC to level 100"));
  const Pcm no_aec = Call(false, true, true);
  const Pcm raw = Call(false, false, false);
  ASSERT_GE(processed.size(), At(kSeconds - 0.1));
  ASSERT_GE(no_aec.size(), At(kSeconds - 0.1));
  ASSERT_GE(raw.size(), At(kSeconds - 0.1));
  // The near talker passes with the loudness contour of the clean voice.
  const Pcm& clean = TheScene().nearClean;
  const size_t a = At(kNearFrom + 0.5), len = At(kNearTo - kNearFrom - 0.6);
  const int lag = kivo::test::FindDelay(clean.data() + a, len, processed.data() + a, len + 9600, 9600);
  const double envelope = kivo::test::RmsEnvelopeCorrelation(clean.data() + a, processed.data() + a + lag, len, 960);
  std::printf("near talker: lag %d samples, envelope correlation %.3f\n", lag, envelope);
  EXPECT_GE(envelope, 0.9);
  const std::vector<double> with = Erle(raw, processed), without = Erle(raw, no_aec);
  ASSERT_GE(with.size(), 4u);
  for (size_t i = 0; i < with.size(); ++i) {
    std::printf("window %zu: ERLE %.1f dB with AEC, %.1f dB without\n", i, with[i], without[i]);
    EXPECT_GE(with[i], 20.0) << i;
    EXPECT_LT(without[i], 3.0) << i;
  }
}

}  // namespace
}  // namespace zvmorvik::audio::test
