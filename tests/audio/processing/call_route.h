// Test support for the default 3A processor on the route a call takes: a
// stand-in device answering the 3A decision, a call through the processor
// manager and its worker frame by frame, the processor alone fed the same
// way, and the figures the echo tests measure. Test thread only (the route's
// worker delivers into the device under its lock).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/processing/audio_3a_processor_adsp.h"
#include "audio/processing/audio_3a_processor_manager.h"
#include "base/time/zvc_clock.h"
#include "dsp/aec/aec_room.h"
#include "dsp/voip/voip_engine_fixture.h"
#include "support/test_signals.h"
#include "support/test_support.h"

namespace zvmorvik::audio::call_route {

using kivo::test::Pcm;
using kivo::test::Room;

// The call's settings: echo canceller and gain control, no noise suppression.
inline const Audio3aConfig kCall{100, 0, 100, nullptr};
inline constexpr double kSeconds = 10.0;

inline size_t At(double t, int rate) { return static_cast<size_t>(t * rate); }

// Stands for the audio device: answers the 3A decision (the worker, or in
// line while `sync`) and collects what the route delivers.
class RouteDevice : public Audio3aProcessorDelegate {
 public:
  explicit RouteDevice(const Audio3aConfig& config) { result_.config = config; }
  Audio3aStrategyResult onGet3aStrategy() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return result_;
  }
  void onSend3aProcessedData(AudioFrame* frame) override {
    const auto* s = reinterpret_cast<const int16_t*>(frame->data);
    std::lock_guard<std::mutex> lock(mutex_);
    out_.insert(out_.end(), s, s + frame->length / 2);
    delivered_.notify_all();
  }
  void SetSync(bool sync) {
    std::lock_guard<std::mutex> lock(mutex_);
    result_.sync_enabled = sync;
  }
  // Waits (with a generous deadline) until `samples` have been delivered.
  bool WaitFor(size_t samples) {
    std::unique_lock<std::mutex> lock(mutex_);
    return delivered_.wait_for(lock, std::chrono::seconds(60), [&] { return out_.size() >= samples; });
  }
  Pcm Out() {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable delivered_;
  Audio3aStrategyResult result_;
  Pcm out_;
};

inline AudioFrame Frame(const int16_t* pcm, size_t samples, int rate) {
  AudioFrame frame(static_cast<int>(samples * 2));
  std::memcpy(frame.data, pcm, samples * 2);
  frame.length = static_cast<int>(samples * 2);
  frame.sample_rate = static_cast<uint32_t>(rate);
  frame.channels = 1;
  frame.bits_per_sample = 16;
  frame.samples_per_channel = static_cast<uint32_t>(samples);
  return frame;
}

// A call through the manager at `rate` (processed at `processRate`): each
// 20 ms the played frame, then the captured frame, as the device hands them
// over. Frames [syncFrom, syncTo) take the in-line route instead of the
// worker; frames [unplayedFrom, unplayedTo) hand over no played frame (the
// playout stopped while the capture went on). Each captured frame's output
// is awaited before the next cycle.
inline Pcm RouteCall(const Pcm& far, const Pcm& mic, int rate, int processRate, size_t syncFrom = SIZE_MAX,
                     size_t syncTo = 0, size_t unplayedFrom = SIZE_MAX, size_t unplayedTo = 0) {
  FakeClock clock;
  SetClockSourceForTesting(&clock);
  auto device = std::make_shared<RouteDevice>(kCall);
  {
    std::shared_ptr<Audio3aProcessorManager> manager = Audio3aProcessorManager::Create();
    manager->setProcessedDataDelegate(device);
    manager->start(rate, processRate);
    // The worker drops frames until it has taken the start.
    if (!kivo::test::WaitUntil([&] { return manager->isAsyncStarted(); })) ADD_FAILURE() << "the worker never started";
    const size_t block = static_cast<size_t>(rate / 50);
    for (size_t at = 0, frame = 0; at + block <= mic.size(); at += block, ++frame) {
      device->SetSync(frame >= syncFrom && frame < syncTo);
      if (frame < unplayedFrom || frame >= unplayedTo) manager->receivePlayedData(Frame(far.data() + at, block, rate));
      AudioFrame captured = Frame(mic.data() + at, block, rate);
      manager->processCaptureData(&captured);
      if (!device->WaitFor(at + block)) {
        ADD_FAILURE() << "the route delivered nothing for the frame at " << at;
        break;
      }
      clock.AdvanceMs(20);
    }
    // The worker may still hold the manager while it hands over the last
    // frame: the stop, queued behind it, has run once it reads stopped.
    manager->stop();
    EXPECT_TRUE(kivo::test::WaitUntil([&] { return !manager->isAsyncStarted(); }));
  }
  SetClockSourceForTesting(nullptr);
  Pcm out = device->Out();
  out.resize(mic.size(), 0);
  return out;
}

// The processor alone, configured before anything reaches it: each 20 ms the
// played block, then the captured block. Over [resetFrom, resetTo) it is
// left as the route leaves its worker's processor while the call runs in
// line: configured with nothing and reset on the first of those frames.
inline Pcm ProcessorCall(const Pcm& far, const Pcm& mic, int rate, size_t resetFrom = SIZE_MAX, size_t resetTo = 0) {
  FakeClock clock;
  SetClockSourceForTesting(&clock);
  Audio3aProcessorAdsp p;
  Pcm out = mic;
  const size_t block = static_cast<size_t>(rate / 50);
  for (size_t at = 0, frame = 0; at + block <= out.size(); at += block, ++frame) {
    if (frame >= resetFrom && frame < resetTo) {
      if (frame == resetFrom) {
        p.SetConfig(Audio3aConfig{});
        p.Reset();
      }
    } else {
      p.SetConfig(kCall);
      p.ProcessPlayedData(far.data() + at, static_cast<int32_t>(block * 2), rate, 1);
      p.ProcessCapturedData(out.data() + at, static_cast<int32_t>(block * 2), rate, 1);
    }
    clock.AdvanceMs(20);
  }
  SetClockSourceForTesting(nullptr);
  return out;
}

inline Pcm Voice(int voice, int rate) {
  return kivo::test::LoadTalker(std::string(KIVO_TESTS_SOURCE_DIR) + "/dsp/data", voice, rate);
}

// `v` from sample `from` on, looped over [start, end) seconds of a call.
inline Pcm FarFrom(const Pcm& v, size_t from, int rate, double start = 0, double end = kSeconds) {
  Pcm x(At(kSeconds, rate), 0);
  for (size_t i = At(start, rate); i < At(end, rate); ++i) x[i] = v[(from + i - At(start, rate)) % v.size()];
  return x;
}

inline double Energy(const Pcm& x, size_t a, size_t b) {
  double e = 0;
  for (size_t i = a; i < b && i < x.size(); ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}

inline double Erle(const Pcm& capture, const Pcm& out, double t0, double t1, int rate) {
  const size_t a = At(t0, rate), b = At(t1, rate);
  return 10 * std::log10((Energy(capture, a, b) + 1) / (Energy(out, a, b) + static_cast<double>(b - a)));
}

// Echo removal over the 20 ms frames where the near talker is silent. The
// output is read `latency` samples later than the capture (0: at the same
// time); `frames`, when given, gets the number of such frames.
inline double PauseErle(const Pcm& capture, const Pcm& out, const Pcm& near, double t0, double t1, int rate,
                        size_t latency = 0, int* frames = nullptr) {
  const size_t w = static_cast<size_t>(rate / 50);
  double in = 1, got = 1;
  int n = 0;
  for (size_t p = At(t0, rate); p + w <= At(t1, rate); p += w) {
    if (kivo::test::RmsDbfs(near.data() + p, w) >= -50.0) continue;
    in += Energy(capture, p, p + w);
    got += Energy(out, p + latency, p + latency + w) + static_cast<double>(w);
    ++n;
  }
  if (frames != nullptr) *frames = n;
  return 10 * std::log10(in / got);
}

// How late the route hands out what it was given: the near talker's lag in
// the output over [t0, t1) seconds (the suppressor's overlap-add and the
// resamplers, about 15 ms). Read at the capture's time instead, the first
// pause frame after each syllable holds that much of the talker's end,
// which a pause figure then counts as echo let through.
inline size_t RouteLatency(const Pcm& out, const Pcm& near, double t0, double t1, int rate) {
  const size_t a = At(t0, rate), b = std::min(At(t1, rate), near.size());
  if (a >= b || a >= out.size()) return 0;
  const int lag = kivo::test::FindDelay(near.data() + a, b - a, out.data() + a, out.size() - a, rate / 20);
  return static_cast<size_t>(std::max(0, lag));
}

// The output's level against the clean talker's over the talker's frames.
inline double TalkerLevel(const Pcm& out, const Pcm& near, double t0, double t1, int rate) {
  const size_t w = static_cast<size_t>(rate / 50);
  double e = 1, c = 1;
  for (size_t p = At(t0, rate); p + w <= At(t1, rate); p += w) {
    if (kivo::test::RmsDbfs(near.data() + p, w) < -45.0) continue;
    e += Energy(out, p, p + w);
    c += Energy(near, p, p + w);
  }
  return 10 * std::log10(e / c);
}

}  // namespace zvmorvik::audio::call_route
