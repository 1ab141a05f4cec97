// Internal state of the virtual sound card, shared by the clock and cycle
// code (virtual_audio_hardware.cc) and the unit functions
// (virtual_audio_unit.cc). Not for use outside src/platform/audio/.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/coreaudio_compat.h"
#include "platform/audio/speaker_sink.h"
#include "platform/audio/virtual_audio_hardware.h"

struct OpaqueAudioComponent {
  AudioComponentDescription description;
};

// One I/O unit. Fields above "I/O side" are touched only under the card's
// mutex; the I/O side reads the start-time fields without a lock, which is
// safe because they are written before `attached` is set and not again
// until the unit is detached and its callback has returned.
struct OpaqueAudioComponentInstance {
  OSType subtype = 0;
  bool enable_io[2] = {true, false};  // bus 0 (play) is on by default
  bool has_format[2] = {false, false};
  AudioStreamBasicDescription format[2] = {};
  AURenderCallbackStruct render_callback = {nullptr, nullptr};
  AURenderCallbackStruct input_callback = {nullptr, nullptr};
  bool initialized = false;
  bool started = false;
  std::thread thread;

  // Fixed at start.
  uint32_t period = 0;
  uint32_t jitter = 0;
  uint64_t rng = 1;
  uint32_t max_frames = 0;
  std::vector<uint64_t> list_storage;  // 8-byte aligned room for the list
  AudioBufferList* list = nullptr;
  std::vector<uint8_t> data;
  std::shared_ptr<kivo::platform::SpeakerRing> ring;
  int64_t pos0 = 0;  // clock position of sample time 0 (real time: set by the I/O thread first)

  // I/O side.
  std::atomic<bool> attached{false};
  std::atomic<bool> in_callback{false};
  std::atomic<bool> silenced{false};
  int64_t sample_time = 0;  // frames since start, dropped cycles included
  int64_t cycle = 0;        // slots since start, dropped cycles included
  uint32_t pair_offset = 0; // jitter of the current cycle pair
  int64_t cycle_hw_pos = 0;
  uint32_t cycle_frames = 0;
};

namespace kivo::platform {

using Unit = OpaqueAudioComponentInstance;

// Lock-free running figures with a µs histogram (1 µs bins up to 10 ms).
class UsHistogram {
 public:
  static constexpr int kBins = 10000;
  void Add(int64_t us);
  void Reset();
  double Percentile(double p) const;
  double Mean() const;
  double Min() const;
  double Max() const;

 private:
  std::atomic<uint32_t> bins_[kBins + 1] = {};
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> sum_{0};
  std::atomic<int64_t> min_{INT64_MAX};
  std::atomic<int64_t> max_{0};
};

struct EchoPath {
  int64_t delay = 0;         // frames
  std::vector<float> taps;   // applied after the delay
};

struct VirtualAudioHardware::Impl {
  static constexpr int64_t kPending = INT64_MIN;
  static constexpr size_t kHistoryFrames = 1 << 18;  // 5.4 s of emitted sound

  Impl();

  // Position of the card's clock now (frames since the epoch).
  int64_t PositionNow() const;
  uint32_t ShapePeriod(uint32_t n) const;
  uint32_t NextFrames(Unit& u);
  // One cycle of `u` at clock position u.pos0 + u.sample_time.
  void RunCycle(Unit& u, uint64_t host_ns, bool may_wait);
  OSStatus Render(Unit& u, UInt32 frames, AudioBufferList* io);
  void AddEcho(int64_t hw_pos, int16_t* dst, uint32_t frames, uint32_t channels);
  void RecordEmitted(int64_t start, const int16_t* samples, uint32_t frames, uint32_t channels);
  // The real-time unit's I/O thread. Its first act places the unit's grid
  // (u->pos0 and the deadlines) at the clock's position then and fulfils
  // `placed`; the caller waits for it before it lets the origin be read.
  void ThreadLoop(std::shared_ptr<Unit> u, std::promise<void> placed);
  // Swaps the microphone state under the I/O flag (spins briefly).
  void LockIo();
  void UnlockIo() { io_flag.clear(std::memory_order_release); }

  mutable std::mutex mutex;  // control side only; never taken by an I/O thread
  std::map<Unit*, std::shared_ptr<Unit>> units;
  std::vector<std::shared_ptr<Unit>> attached;
  std::vector<std::shared_ptr<Unit>> tick_snapshot;  // Tick's reusable list
  AudioClockMode mode = AudioClockMode::kRealTime;
  bool power_of_two = false;
  uint32_t jitter = 0;
  uint64_t jitter_seed = 1;
  int64_t epoch_ns = 0;
  std::atomic<int64_t> manual_pos{0};
  int64_t manual_frame_carry = 0;

  // Microphone and echo state, guarded by io_flag.
  std::atomic_flag io_flag = ATOMIC_FLAG_INIT;
  std::shared_ptr<MicSource> mic;
  bool mic_consume = false;
  int64_t mic_consumed = 0;
  std::atomic<int64_t> mic_anchor{kPending};
  std::unique_ptr<EchoPath> echo;
  std::vector<int16_t> history;
  int64_t history_end = kPending;

  SpeakerSink sink{VirtualAudioHardware::kSampleRate};

  std::atomic<int> fail_render_count{0};
  std::atomic<int32_t> fail_render_status{0};
  std::atomic<bool> fail_create{false};
  std::atomic<int32_t> fail_create_status{0};
  std::atomic<bool> fail_property{false};
  std::atomic<uint32_t> fail_property_id{0};
  std::atomic<int32_t> fail_property_status{0};
  std::atomic<int64_t> stall_until{INT64_MIN};
  std::atomic<int> io_start_delay_ms{0};  // test hook: a late first run of an I/O thread
  std::atomic<bool> interrupted{false};
  std::atomic<bool> media_lost{false};

  std::atomic<uint64_t> cycles{0}, late{0}, dropped{0}, skipped{0}, callback_errors{0};
  std::atomic<int32_t> last_status{0};
  std::atomic<uint64_t> renders{0}, render_failures{0}, speaker_overruns{0}, mic_contention{0};
  UsHistogram callback_us;
  UsHistogram start_error_us;
};

// The unit whose callback runs on this thread, or null.
Unit* CurrentCallbackUnit();

}  // namespace kivo::platform
