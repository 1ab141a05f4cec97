// VirtualAudioHardware: the process-wide virtual sound card behind the I/O
// unit functions of coreaudio_compat.h. It runs at kSampleRate and gives
// every started unit a clock; each cycle calls the unit's callback with one
// period of frames, takes capture from the microphone source and sends
// playout to the speaker sink. Source and sink belong to the card, so they
// survive units being disposed and created again.
//
// Clock modes:
//  - kRealTime (default): one thread "VirtAudioIO" per started unit, waking
//    at absolute deadlines t0 + k·n·10⁹/R ns on CLOCK_MONOTONIC. A cycle more
//    than one period late counts as late; more than two periods late, the
//    cycles whose deadlines have passed count as dropped (no catch-up
//    burst) while the sample time still moves by their frames: it follows
//    the clock however late the callbacks are.
//  - kManual: no thread; Tick() runs cycles on the caller's thread.
//  - kFreeRun: cycles back to back on the unit's thread (offline work).
//
// Threading: every method may be called from any thread except from inside
// a unit callback (an I/O thread), unless it says otherwise. The I/O side
// never blocks, allocates or logs per cycle: counters are atomics, shared
// source state is only try-locked, and the sink's file is written by the
// sink's own writer thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/coreaudio_compat.h"
#include "platform/audio/mic_source.h"

namespace zvmorvik {
class FakeClock;
}

namespace kivo::platform {

enum class AudioClockMode { kRealTime, kManual, kFreeRun };

// How the speaker WAV follows time: kTimeline writes silence for clock time
// no unit played (input and output stay aligned); kCompact writes only
// played cycles. kDefault: timeline in real time, compact otherwise.
enum class SpeakerTimeline { kDefault, kTimeline, kCompact };

struct VirtualAudioStats {
  uint64_t cycles = 0;          // callbacks run
  uint64_t late = 0;            // cycles started more than one period late
  uint64_t dropped = 0;         // cycles lost at a resynchronisation
  uint64_t skipped = 0;         // cycles whose callback was skipped (stall, interruption)
  uint64_t callback_errors = 0; // callbacks that returned a non-zero status
  int32_t last_status = 0;      // the last non-zero callback status
  uint64_t renders = 0;         // successful AudioUnitRender calls
  uint64_t render_failures = 0; // failed AudioUnitRender calls (injected included)
  uint64_t speaker_overruns = 0;// played cycles the sink had no room for (real time)
  uint64_t mic_contention = 0;  // renders that met a source being replaced (silence)
  double callback_us_min = 0, callback_us_mean = 0, callback_us_p99 = 0, callback_us_max = 0;
  double start_error_us_p50 = 0, start_error_us_p99 = 0, start_error_us_max = 0;  // real time only
  // CLOCK_MONOTONIC instants (ns) at which the microphone source's sample 0
  // is captured and the speaker file's sample 0 is played; 0 until the
  // first cycle. A call's mouth-to-ear delay is measured from these.
  int64_t mic_start_ns = 0;
  int64_t speaker_start_ns = 0;
};

class VirtualAudioHardware {
 public:
  static constexpr int kSampleRate = 48000;

  // The card; created on first use, when KIVO_MIC_WAV and KIVO_SPEAKER_WAV
  // are read once. Never destroyed; at exit the speaker WAV is finalised.
  static VirtualAudioHardware& Instance();

  // --- Microphone. Each replaces the current source; on failure the
  // previous source stays.
  // Returns a WavResult (riff_wav.h), logging the reason on failure.
  int SetMicrophoneWav(const std::string& path, MicEndMode end_mode = MicEndMode::kSilence,
                       MicTimeline timeline = MicTimeline::kDefault);
  void SetMicrophoneGenerator(const MicGeneratorConfig& config, MicTimeline timeline = MicTimeline::kDefault);
  void SetMicrophoneSilence();
  // A queue the caller feeds with PushMicSource::Push (consumed in order).
  std::shared_ptr<PushMicSource> SetMicrophonePushQueue(int channels, size_t capacity_frames);
  // The echo path: what the speaker emits (one period after it was played,
  // as a real output buffer does) through `fir` (at most 9,600 taps) after
  // `delay_ms` (at most 2,000 ms) is added, saturating, to captured frames.
  bool SetEchoPath(const std::vector<float>& fir, double delay_ms = 0.0);
  bool SetEchoDelay(double delay_ms, double gain_db);
  void ClearEchoPath();

  // --- Speaker.
  bool SetSpeakerWav(const std::string& path, SpeakerTimeline timeline = SpeakerTimeline::kDefault);
  void SetSpeakerNowhere();
  // CSV per cycle: cycle, host time ns, frames, callback µs, status. Empty
  // path: none.
  bool SetTimingLog(const std::string& path);
  // Stereo frames the in-memory speaker ring keeps (default none: a reader
  // of TakeSpeakerFrames asks for it first).
  void SetSpeakerMemoryFrames(size_t frames);
  // Moves up to `max_frames` played stereo frames (as written to the WAV,
  // timeline silence included) out of the memory ring; played before the
  // ring was asked for, nothing is kept.
  size_t TakeSpeakerFrames(std::vector<int16_t>* out, size_t max_frames = SIZE_MAX);

  // --- Clock. False (nothing changes) while a unit is started.
  bool SetClockMode(AudioClockMode mode);
  AudioClockMode clock_mode() const;
  // Period shaping for tests: power-of-two periods (nearest, 960 → 1024)
  // and ±jitter frames per cycle (cycles pair as n + r, n − r so the mean
  // stays exact). Applies to units started afterwards.
  void SetPeriodOptions(bool power_of_two, uint32_t jitter_frames = 0, uint64_t seed = 1);
  // The period a unit started now gets: round(R × the session's I/O buffer
  // duration), shaped as above.
  uint32_t PeriodFrames() const;
  // Manual clock: runs k cycles of every started unit on this thread and
  // moves `clock` (if given) forward by one period per cycle. With no unit
  // started the card's clock still moves by the session's period.
  void Tick(int k, zvmorvik::FakeClock* clock = nullptr);

  // Drains and closes the speaker WAV and timing log (headers written).
  void Close();

  // --- Test controls.
  void FailRender(int count, OSStatus status);    // the next `count` renders fail
  void FailCreate(OSStatus status);               // the next AudioComponentInstanceNew fails
  void FailNextProperty(AudioUnitPropertyID id, OSStatus status);  // id 0: any property
  void StallIO(int ms);                           // callbacks skipped for ms of clock time
  // The I/O thread of each unit started afterwards sleeps `ms` before its
  // first act, as a thread the system schedules late would (0: none).
  void DelayIoThreadStart(int ms);
  VirtualAudioStats Stats() const;
  void ResetStats();
  // Waits until the sink has written everything played so far and the
  // session's notices are delivered.
  void WaitIdle();
  int started_units() const;
  // Stops and forgets every unit, closes the files, and returns to the
  // defaults: silence, speaker nowhere, real time, no options or failures.
  void ResetForTesting();

  // Called by the audio session: interruption and media-services loss stop
  // the callbacks of started units until a unit starts after they end.
  void SetInterrupted(bool interrupted);
  void SetMediaServicesLost(bool lost);

  struct Impl;

 private:
  VirtualAudioHardware();
  ~VirtualAudioHardware() = delete;
  friend struct VirtualAudioUnitOps;

  Impl* impl_;
};

}  // namespace kivo::platform
