/*
 * Simulates an audio card. Each started unit gets its cycles from a clock, and in each one the
 * client's callback plays samples and can fetch microphone samples through Render. What was played
 * goes into the unit's ring for the speaker sink and into a history from which later renders mix
 * an echo. ThreadLoop paces one unit in the real-time and free-run modes, while Tick runs the
 * units on the caller's thread in the manual mode. Control methods take `mutex` first and then
 * `io_flag`, which guards the microphone, echo path and history. Cycles and renders try that flag
 * once and go on without it rather than wait.
 */
#include "platform/audio/virtual_audio_hardware.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/log/zvc_log.h"
#include "base/time/zvc_clock.h"
#include "platform/audio/riff_wav.h"
#include "platform/audio/virtual_audio_internal.h"
#include "platform/audio/virtual_audio_session.h"

#define HW_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace kivo::platform {

namespace {

// Held in 64 bits so that products with frame counts are not computed in a narrower type.
constexpr int64_t kRate = VirtualAudioHardware::kSampleRate;
constexpr size_t kMaxEchoTaps = 9600;
// The longest accepted delay is two seconds of frames. AddEcho looks back by the delay plus the
// tap count minus one, and ignores what lies beyond the history.
constexpr int64_t kMaxEchoDelayFrames = 2 * kRate;

// Set only around the client's callback in RunCycle. It is per thread, so Tick can tell that it
// was called from inside a callback without being misled by cycles running on other threads.
thread_local Unit* tls_callback_unit = nullptr;

// Uses the same clock as the absolute sleeps in ThreadLoop, so deadlines, lateness and the epoch
// can be compared directly.
int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Frames to ns and back, exact in 128-bit arithmetic.
int64_t FramesToNs(int64_t frames) {
  // The product passes the 64-bit range at about 9.2 billion frames, hence the wide type. The
  // division drops the fraction of a nanosecond, so convert a total position rather than summing
  // converted periods.
  return static_cast<int64_t>(static_cast<__int128>(frames) * 1000000000 / kRate);
}

// An xorshift step. A state of zero would stay zero for ever, so the state must start from another
// value.
uint64_t NextRandom(uint64_t* state) {
  uint64_t x = *state;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return *state = x;
}

int16_t Saturate(int32_t v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }

}  // namespace

Unit* CurrentCallbackUnit() { return tls_callback_unit; }

// ---------------------------------------------------------------- histogram

void UsHistogram::Add(int64_t us) {
  if (us < 0) us = 0;
  // Values of kBins and above share the last bin, so bins_ needs kBins + 1 entries. The clamp of
  // negative values above keeps the index valid.
  bins_[std::min<int64_t>(us, kBins)].fetch_add(1, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(static_cast<uint64_t>(us), std::memory_order_relaxed);
  int64_t m = min_.load(std::memory_order_relaxed);
  // A failed exchange reloads `m`, so the loop ends once this value is stored or another thread
  // has stored one at least as small. The maximum below works the same way.
  while (us < m && !min_.compare_exchange_weak(m, us, std::memory_order_relaxed)) {
  }
  m = max_.load(std::memory_order_relaxed);
  while (us > m && !max_.compare_exchange_weak(m, us, std::memory_order_relaxed)) {
  }
}

void UsHistogram::Reset() {
  for (auto& b : bins_) b.store(0, std::memory_order_relaxed);
  count_ = 0;
  sum_ = 0;
  min_ = INT64_MAX;
  max_ = 0;
}

double UsHistogram::Percentile(double p) const {
  const uint64_t n = count_.load();
  if (n == 0) return 0;
  // The rank is the position in sorted order, rounded up: with 5 samples and p = 50, 2.5 becomes
  // 3, and the walk stops at the bin holding the third smallest.
  const uint64_t rank = static_cast<uint64_t>(std::ceil(p / 100.0 * static_cast<double>(n)));
  uint64_t seen = 0;
  for (int i = 0; i <= kBins; ++i) {
    seen += bins_[i].load(std::memory_order_relaxed);
    // A rank of 0 is raised to 1 so that p = 0 gives the smallest recorded bin rather than bin 0.
    // The last bin has no upper edge, so the recorded maximum answers for it.
    if (seen >= std::max<uint64_t>(rank, 1)) return i == kBins ? Max() : i;
  }
  return Max();
}

double UsHistogram::Mean() const {
  const uint64_t n = count_.load();
  return n ? static_cast<double>(sum_.load()) / static_cast<double>(n) : 0;
}
double UsHistogram::Min() const { return count_.load() ? static_cast<double>(min_.load()) : 0; }
double UsHistogram::Max() const { return static_cast<double>(max_.load()); }

// ---------------------------------------------------------------- card state

VirtualAudioHardware::Impl::Impl() : history(kHistoryFrames, 0) {
  // Position 0 of the real-time clock is the moment of construction, until SetClockMode moves the
  // epoch.
  epoch_ns = MonotonicNs();
  tick_snapshot.reserve(16);
}

// In real time the position is computed from the elapsed time and rounded down to a whole frame,
// so nothing has to advance it. In the other modes it is the stored manual_pos, which Tick moves.
int64_t VirtualAudioHardware::Impl::PositionNow() const {
  if (mode != AudioClockMode::kRealTime) return manual_pos.load();
  return static_cast<int64_t>(static_cast<__int128>(MonotonicNs() - epoch_ns) * kRate / 1000000000);
}

// Rounds to the nearest power of two, and upwards on a tie. For 960 the candidates are 512 and
// 1024 at distances 448 and 64, giving 1024; 768 lies midway and also gives 1024. An exact power
// keeps its value because `hi` then equals `lo`. Expects n to be at least 1.
uint32_t VirtualAudioHardware::Impl::ShapePeriod(uint32_t n) const {
  if (!power_of_two) return n;
  uint32_t lo = 1;
  while (lo * 2 <= n) lo *= 2;
  const uint32_t hi = lo == n ? lo : lo * 2;
  return (n - lo < hi - n) ? lo : hi;
}

// Varies cycle lengths in pairs: an even cycle adds a random 0 to `jitter` frames and the odd one
// after it takes the same number away. With a period of 480 and an offset of 7 the pair is 487 and
// 473, still 960 together, so the unit does not drift from the clock. Call it exactly once per
// cycle number, and keep the jitter below the period, since the subtraction is unsigned.
uint32_t VirtualAudioHardware::Impl::NextFrames(Unit& u) {
  if (u.jitter == 0) return u.period;
  if ((u.cycle & 1) == 0) {
    u.pair_offset = static_cast<uint32_t>(NextRandom(&u.rng) % (u.jitter + 1));
    return u.period + u.pair_offset;
  }
  return u.period - u.pair_offset;
}

// For control threads only, as it sleeps 20 microseconds between tries. Keep the section up to
// UnlockIo to a few swaps and stores: a render that meets the flag taken delivers silence, and a
// cycle leaves its audio out of the echo history.
void VirtualAudioHardware::Impl::LockIo() {
  while (io_flag.test_and_set(std::memory_order_acquire)) {
    timespec ts{0, 20000};
    nanosleep(&ts, nullptr);
  }
}

// Runs one cycle of a unit: callback, statistics, echo history, then the speaker ring. With
// `may_wait` it waits for room in a full ring; without it, the cycle's record is dropped so that
// the real-time grid is not held up.
void VirtualAudioHardware::Impl::RunCycle(Unit& u, uint64_t host_ns, bool may_wait) {
  // Marked busy before `attached` is read, so a stop that clears `attached`
  // either is seen here or waits for this cycle to end.
  u.in_callback.store(true);
  // The store above and this load need their default sequentially consistent order. With weaker
  // ordering, this thread could miss the cleared `attached` while the stopping thread misses the
  // busy mark, and a callback would run after the stop had returned.
  if (!u.attached.load()) {
    u.in_callback.store(false);
    return;
  }
  const uint32_t frames = NextFrames(u);
  const int64_t hw_pos = u.pos0 + u.sample_time;
  // A skipped cycle makes no callback and pushes no record, but still advances the sample time
  // below, so the client later sees a gap in time instead of a shifted timeline.
  if (u.silenced.load(std::memory_order_relaxed) || hw_pos < stall_until.load(std::memory_order_relaxed)) {
    skipped.fetch_add(1, std::memory_order_relaxed);
  } else {
    int64_t pending = kPending;
    // Takes effect only while the anchor is pending, so the first cycle that runs after a source
    // change becomes that source's sample 0 and later cycles leave it alone.
    mic_anchor.compare_exchange_strong(pending, hw_pos);
    sink.ResolveAnchor(hw_pos);
    // Render reads this position to pick the microphone and echo samples, so it has to be set
    // before the callback runs.
    u.cycle_hw_pos = hw_pos;
    u.cycle_frames = frames;

    AudioTimeStamp ts = {};
    ts.mSampleTime = static_cast<Float64>(u.sample_time);
    ts.mHostTime = host_ns;
    ts.mRateScalar = 1.0;
    ts.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
    AudioUnitRenderActionFlags flags = 0;
    const bool play = u.enable_io[0];
    const uint32_t bpf0 = u.format[0].mBytesPerFrame;
    if (play) {
      u.list->mNumberBuffers = 1;
      u.list->mBuffers[0].mNumberChannels = u.format[0].mChannelsPerFrame;
      u.list->mBuffers[0].mDataByteSize = frames * bpf0;
      u.list->mBuffers[0].mData = u.data.data();
      // A callback that writes nothing, or only part of the buffer, then plays silence instead of
      // the previous cycle's samples. `data` must hold the longest cycle, which is the period plus
      // the jitter.
      memset(u.data.data(), 0, static_cast<size_t>(frames) * bpf0);
    }
    const int64_t start = MonotonicNs();
    tls_callback_unit = &u;
    OSStatus status;
    if (play) {
      status = u.render_callback.inputProc(u.render_callback.inputProcRefCon, &flags, &ts, 0, frames, u.list);
    } else {
      // A unit that does not play is driven by its input callback on bus 1. It gets no buffers and
      // fetches the samples itself through Render.
      status = u.input_callback.inputProc(u.input_callback.inputProcRefCon, &flags, &ts, 1, frames, nullptr);
    }
    tls_callback_unit = nullptr;
    const int64_t us = (MonotonicNs() - start) / 1000;
    cycles.fetch_add(1, std::memory_order_relaxed);
    callback_us.Add(us);
    if (status != noErr) {
      callback_errors.fetch_add(1, std::memory_order_relaxed);
      last_status.store(status, std::memory_order_relaxed);
    }

    CycleRecord record;
    record.cycle = u.cycle;
    record.host_ns = host_ns;
    record.hw_pos = hw_pos;
    record.callback_us = static_cast<uint32_t>(std::min<int64_t>(us, UINT32_MAX));
    record.status = status;
    // For a unit that does not play this stays null and `record.frames` stays 0, but the record is
    // still pushed so that the cycle's timing reaches the sink.
    const int16_t* played = nullptr;
    uint32_t channels = 1;
    if (play && u.list->mNumberBuffers >= 1 && u.list->mBuffers[0].mData) {
      // Pointer and size are read back from the list because the callback may have changed them.
      // If it cuts a 480-frame mono 16-bit buffer to 400 bytes, 200 frames count as played.
      played = static_cast<const int16_t*>(u.list->mBuffers[0].mData);
      channels = u.format[0].mChannelsPerFrame;
      record.frames = std::min(frames, u.list->mBuffers[0].mDataByteSize / bpf0);
      // One try only: if a control thread holds the flag, this cycle is missing from the echo
      // history but still goes to the speaker ring. The next recorded cycle fills the gap with
      // zeros.
      if (!io_flag.test_and_set(std::memory_order_acquire)) {
        // The speaker emits what was played one period later.
        RecordEmitted(hw_pos + frames, played, record.frames, channels);
        UnlockIo();
      }
    }
    while (!u.ring->TryPush(record, played, channels)) {
      // Clearing `attached` also ends an offline wait, so stopping a unit cannot hang on a full
      // ring. Only a lost record that carried audio counts as an overrun.
      if (!may_wait || !u.attached.load()) {
        if (record.frames > 0) speaker_overruns.fetch_add(1, std::memory_order_relaxed);
        break;
      }
      // Offline clocks wait for the writer rather than lose audio.
      timespec wait{0, 200000};
      nanosleep(&wait, nullptr);
    }
  }
  u.sample_time += frames;
  ++u.cycle;
  u.in_callback.store(false);
}

// Writes played samples into the echo history at their clock positions; the caller must hold
// `io_flag`. Where two units cover the same positions, the later call overwrites the earlier one
// and nothing is mixed.
void VirtualAudioHardware::Impl::RecordEmitted(int64_t start, const int16_t* samples, uint32_t frames,
                                               uint32_t channels) {
  // Positions are mapped to slots by masking with size - 1, which works only while the history
  // length is a power of two.
  const int64_t size = static_cast<int64_t>(history.size());
  if (history_end == kPending) history_end = start;
  if (start > history_end) {
    // Clears the slots between the last recorded frame and `start`, which would otherwise replay
    // old audio as echo. The lower bound limits the work to one turn of the ring: with a length of
    // 8, an end of 100 and a start of 120, only 112 to 119 are cleared.
    for (int64_t p = std::max(history_end, start - size); p < start; ++p) history[static_cast<size_t>(p & (size - 1))] = 0;
  }
  for (uint32_t i = 0; i < frames; ++i) {
    // Stereo is averaged to mono. The sum is taken in 32 bits because two 16-bit samples can
    // exceed the 16-bit range.
    const int32_t v = channels == 2 ? (static_cast<int32_t>(samples[2 * i]) + samples[2 * i + 1]) / 2 : samples[i];
    history[static_cast<size_t>((start + i) & (size - 1))] = static_cast<int16_t>(v);
  }
  history_end = std::max(history_end, start + frames);
}

// Filters the speaker history with the echo taps and adds the result to each microphone channel;
// the caller must hold `io_flag`. Tap j of frame i reads position hw_pos + i - delay - j, so
// position 1000 with a delay of 100 and tap 3 reads 897. The cost grows with frames times taps, on
// the thread that renders.
void VirtualAudioHardware::Impl::AddEcho(int64_t hw_pos, int16_t* dst, uint32_t frames, uint32_t channels) {
  if (!echo || history_end == kPending) return;
  const int64_t size = static_cast<int64_t>(history.size());
  const size_t taps = echo->taps.size();
  for (uint32_t i = 0; i < frames; ++i) {
    const int64_t base = hw_pos + i - echo->delay;
    float acc = 0.0f;
    for (size_t j = 0; j < taps; ++j) {
      const int64_t p = base - static_cast<int64_t>(j);
      // Later taps reach further back in time. A position not yet played is therefore passed over,
      // as the next tap may find audio, while one that has left the ring or is negative ends the
      // loop.
      if (p >= history_end) continue;
      if (p < history_end - size || p < 0) break;
      acc += echo->taps[j] * history[static_cast<size_t>(p & (size - 1))];
    }
    // The bound lies beyond the 16-bit range on purpose: a loud echo can still partly cancel
    // against a microphone sample of opposite sign before Saturate limits the sum. It also keeps
    // the conversion to an integer in range.
    const int32_t e = static_cast<int32_t>(std::lrint(std::clamp(acc, -65536.0f, 65536.0f)));
    for (uint32_t c = 0; c < channels; ++c) {
      int16_t& s = dst[static_cast<size_t>(i) * channels + c];
      s = Saturate(s + e);
    }
  }
}

// Fills the client's buffer with microphone samples plus echo for the cycle that RunCycle last set
// up, so it belongs inside that cycle's callback. The buffer must hold all requested frames; a
// short one is refused, not partly filled.
OSStatus VirtualAudioHardware::Impl::Render(Unit& u, UInt32 frames, AudioBufferList* io) {
  if (!u.enable_io[1]) return kAudioUnitErr_InvalidElement;
  if (!io || io->mNumberBuffers < 1 || !io->mBuffers[0].mData) return kAudio_ParamError;
  const uint32_t bpf = u.format[1].mBytesPerFrame;
  const uint32_t channels = u.format[1].mChannelsPerFrame;
  if (frames == 0 || io->mBuffers[0].mDataByteSize < static_cast<uint64_t>(frames) * bpf) return kAudio_ParamError;
  int pending = fail_render_count.load(std::memory_order_relaxed);
  // Claims one of the failures set by FailRender. A failed exchange reloads `pending`, so
  // concurrent renders take one each and the count never goes below zero.
  while (pending > 0 && !fail_render_count.compare_exchange_weak(pending, pending - 1)) {
  }
  if (pending > 0) {
    render_failures.fetch_add(1, std::memory_order_relaxed);
    return fail_render_status.load(std::memory_order_relaxed);
  }
  int16_t* dst = static_cast<int16_t*>(io->mBuffers[0].mData);
  bool delivered = true;
  if (io_flag.test_and_set(std::memory_order_acquire)) {
    // The source is being replaced right now: this render hears silence.
    memset(dst, 0, static_cast<size_t>(frames) * bpf);
    mic_contention.fetch_add(1, std::memory_order_relaxed);
  } else {
    if (mic) {
      int64_t pos = 0;
      // When consuming, the source advances only by the frames actually delivered. Otherwise the
      // position follows the clock: with an anchor of 48000, a cycle at 48960 reads from 960,
      // skipped cycles pass over their part of the source, and a second render in the same cycle
      // reads the same samples again.
      if (mic_consume) {
        pos = mic_consumed;
      } else {
        const int64_t anchor = mic_anchor.load(std::memory_order_relaxed);
        pos = u.cycle_hw_pos - (anchor == kPending ? u.cycle_hw_pos : anchor);
      }
      delivered = mic->Read(pos, dst, frames, channels);
      if (delivered && mic_consume) mic_consumed += frames;
    } else {
      memset(dst, 0, static_cast<size_t>(frames) * bpf);
    }
    // With no microphone set, the echo is still added to the silence written above.
    if (delivered) AddEcho(u.cycle_hw_pos, dst, frames, channels);
    UnlockIo();
  }
  if (!delivered) {
    render_failures.fetch_add(1, std::memory_order_relaxed);
    return kAudioUnitErr_NoConnection;
  }
  io->mBuffers[0].mDataByteSize = frames * bpf;
  io->mBuffers[0].mNumberChannels = channels;
  renders.fetch_add(1, std::memory_order_relaxed);
  return noErr;
}

void VirtualAudioHardware::Impl::ThreadLoop(std::shared_ptr<Unit> unit, std::promise<void> placed) {
  pthread_setname_np(pthread_self(), "VirtAudioIO");
  // The hold comes before the unit takes its place on the clock, so a delayed start moves the
  // whole grid instead of making the first cycles late.
  if (const int hold_ms = io_start_delay_ms.load(); hold_ms > 0) {
    timespec hold{hold_ms / 1000, (hold_ms % 1000) * 1000000L};
    while (nanosleep(&hold, &hold) == EINTR) {
    }
  }
  Unit& u = *unit;
  int64_t t0 = MonotonicNs();
  if (mode == AudioClockMode::kRealTime) {
    // The grid starts here, not where the start was asked: sample time 0
    // stands at the clock's position now, and each deadline is that
    // position's instant plus whole periods, so the origins the card
    // reports (the microphone's and the speaker's sample 0) are the host
    // times of the cycles that carry them.
    u.pos0 = PositionNow();
    // Converted back from the position instead of using the time read above, because the position
    // was rounded down to a whole frame. Host times and sample times then agree.
    t0 = epoch_ns + FramesToNs(u.pos0);
  }
  // Signalled only once `pos0` is final, so a thread that waits on the promise can read it.
  placed.set_value();
  int64_t k = 0;
  const int64_t period_ns = FramesToNs(u.period);
  // Nothing sleeps here: host times advance with the frames produced, and only a full speaker ring
  // slows the loop down.
  if (mode == AudioClockMode::kFreeRun) {
    while (u.attached.load()) RunCycle(u, static_cast<uint64_t>(t0 + FramesToNs(u.sample_time)), true);
    return;
  }
  while (u.attached.load()) {
    // Each deadline is computed from the cycle number, so the rounding of one period to whole
    // nanoseconds does not build up over a long run.
    const int64_t deadline =
        t0 + static_cast<int64_t>(static_cast<__int128>(k) * u.period * 1000000000 / kRate);
    timespec ts{static_cast<time_t>(deadline / 1000000000), static_cast<long>(deadline % 1000000000)};
    // This call returns the error number itself. As the deadline is absolute, an interrupted sleep
    // can simply be repeated with the same value.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    if (!u.attached.load()) break;
    const int64_t now = MonotonicNs();
    const int64_t lateness = now - deadline;
    start_error_us.Add(lateness / 1000);
    int64_t host = deadline;
    if (lateness > 2 * period_ns) {
      // Too far behind: the cycles whose time has passed are lost, as a
      // device's are while its client does not return, but their frames
      // still pass. The grid stays where it is, so the sample time keeps
      // following the clock and no part of a period is ever lost; the cycle
      // that runs now is the one due last, a fraction of a period ago.
      const int64_t missed = lateness / period_ns;
      dropped.fetch_add(static_cast<uint64_t>(missed), std::memory_order_relaxed);
      for (int64_t i = 0; i < missed; ++i) {
        // The lengths of lost cycles are drawn as well, so jitter pairs stay matched and the
        // sample time moves by the right number of frames.
        u.sample_time += NextFrames(u);
        ++u.cycle;
      }
      k += missed;
      host = t0 + static_cast<int64_t>(static_cast<__int128>(k) * u.period * 1000000000 / kRate);
    } else if (lateness > period_ns) {
      late.fetch_add(1, std::memory_order_relaxed);
    }
    RunCycle(u, static_cast<uint64_t>(host), false);
    ++k;
  }
}

// ---------------------------------------------------------------- public API

VirtualAudioHardware& VirtualAudioHardware::Instance() {
  // The card is created on first use and never deleted, so threads still running at process exit
  // do not find it destroyed. The two environment variables are read only on that first call.
  static VirtualAudioHardware* card = [] {
    auto* c = new VirtualAudioHardware();
    if (const char* mic = getenv("KIVO_MIC_WAV"); mic && *mic) c->SetMicrophoneWav(mic);
    if (const char* spk = getenv("KIVO_SPEAKER_WAV"); spk && *spk) c->SetSpeakerWav(spk);
    std::atexit([] {
      // Callbacks stop before the rest of the process goes away; the WAV
      // header then states what was written.
      Impl& impl = *Instance().impl_;
      std::vector<std::shared_ptr<Unit>> units;
      {
        // The list is copied so that the waits below do not hold the mutex.
        std::lock_guard<std::mutex> lock(impl.mutex);
        units = impl.attached;
      }
      for (auto& u : units) u->attached.store(false);
      for (auto& u : units) {
        // Gives a running callback about 0.2 seconds per unit, then goes on, so a callback that
        // never returns cannot block the exit.
        for (int i = 0; i < 2000 && u->in_callback.load(); ++i) {
          timespec ts{0, 100000};
          nanosleep(&ts, nullptr);
        }
      }
      impl.sink.Close();
    });
    return c;
  }();
  return *card;
}

VirtualAudioHardware::VirtualAudioHardware() : impl_(new Impl) {}

int VirtualAudioHardware::SetMicrophoneWav(const std::string& path, MicEndMode end_mode, MicTimeline timeline) {
  std::unique_ptr<MicSource> source;
  // The file is loaded before any lock is taken, so slow disk access does not disturb running
  // cycles, and a failure leaves the current source in place.
  const int r = LoadMicWav(path, kSampleRate, end_mode, &source);
  if (r != kWavOk) {
    HW_LOG(kLevelError, "virtual microphone: cannot use %s: %s (%d); the previous source stays", path.c_str(),
           WavResultText(r), r);
    return r;
  }
  // Declared before the lock guard and therefore destroyed after it: the replaced source is freed
  // once both locks are released. The other setters that swap a source or echo path keep the same
  // order.
  std::shared_ptr<MicSource> old;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const bool consume = timeline == MicTimeline::kConsume ||
                       (timeline == MicTimeline::kDefault && impl_->mode == AudioClockMode::kManual);
  // With units running, the new source starts at the present clock position. With none, the anchor
  // stays pending until the first cycle, so the time before a start does not use up the recording.
  const int64_t anchor = impl_->attached.empty() ? Impl::kPending : impl_->PositionNow();
  impl_->LockIo();
  old = std::move(impl_->mic);
  impl_->mic = std::move(source);
  impl_->mic_consume = consume;
  impl_->mic_consumed = 0;
  impl_->mic_anchor.store(anchor);
  impl_->UnlockIo();
  return kWavOk;
}

void VirtualAudioHardware::SetMicrophoneGenerator(const MicGeneratorConfig& config, MicTimeline timeline) {
  std::shared_ptr<MicSource> source = MakeGeneratorSource(config, kSampleRate);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const bool consume = timeline == MicTimeline::kConsume ||
                       (timeline == MicTimeline::kDefault && impl_->mode == AudioClockMode::kManual);
  const int64_t anchor = impl_->attached.empty() ? Impl::kPending : impl_->PositionNow();
  impl_->LockIo();
  source.swap(impl_->mic);
  impl_->mic_consume = consume;
  impl_->mic_consumed = 0;
  impl_->mic_anchor.store(anchor);
  impl_->UnlockIo();
}

void VirtualAudioHardware::SetMicrophoneSilence() {
  std::shared_ptr<MicSource> old;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->LockIo();
  // A null source makes Render write zeros, to which an echo path still adds.
  old.swap(impl_->mic);
  impl_->UnlockIo();
}

std::shared_ptr<PushMicSource> VirtualAudioHardware::SetMicrophonePushQueue(int channels, size_t capacity_frames) {
  auto queue = std::make_shared<PushMicSource>(channels, capacity_frames);
  std::shared_ptr<MicSource> source = queue;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->LockIo();
  source.swap(impl_->mic);
  // A queue has no timeline of its own, so it is always consumed in order, whatever the clock
  // mode, and the anchor is left as it is.
  impl_->mic_consume = true;
  impl_->mic_consumed = 0;
  impl_->UnlockIo();
  return queue;
}

bool VirtualAudioHardware::SetEchoPath(const std::vector<float>& fir, double delay_ms) {
  const double delay_frames = std::round(delay_ms * kSampleRate / 1000.0);
  // Checked apart from the range because comparisons with NaN are false and would let it through
  // to the integer conversion. A single bad tap would spoil each sample it touches.
  bool finite = std::isfinite(delay_frames);
  for (float t : fir) finite = finite && std::isfinite(t);
  if (fir.empty() || fir.size() > kMaxEchoTaps || !finite || delay_frames < 0 ||
      delay_frames > static_cast<double>(kMaxEchoDelayFrames)) {
    HW_LOG(kLevelError, "virtual microphone: echo path refused (%zu taps, %.1f ms)", fir.size(), delay_ms);
    return false;
  }
  auto path = std::make_unique<EchoPath>();
  path->delay = static_cast<int64_t>(delay_frames);
  path->taps = fir;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->LockIo();
  path.swap(impl_->echo);
  impl_->UnlockIo();
  return true;
}

bool VirtualAudioHardware::SetEchoDelay(double delay_ms, double gain_db) {
  if (!std::isfinite(gain_db)) return false;
  // A path of one tap, with decibels turned into an amplitude factor: -20 dB gives 0.1. The delay
  // is checked by SetEchoPath.
  return SetEchoPath({static_cast<float>(std::pow(10.0, gain_db / 20.0))}, delay_ms);
}

void VirtualAudioHardware::ClearEchoPath() {
  std::unique_ptr<EchoPath> old;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->LockIo();
  old.swap(impl_->echo);
  impl_->UnlockIo();
}

bool VirtualAudioHardware::SetSpeakerWav(const std::string& path, SpeakerTimeline timeline) {
  bool use_timeline;
  {
    // The mutex covers only the reading of the mode. It is released before the sink drains its
    // rings and opens the file, so that work does not hold up the card.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    use_timeline = timeline == SpeakerTimeline::kTimeline ||
                   (timeline == SpeakerTimeline::kDefault && impl_->mode == AudioClockMode::kRealTime);
  }
  return impl_->sink.SetWav(path, use_timeline);
}

void VirtualAudioHardware::SetSpeakerNowhere() { impl_->sink.SetNowhere(); }
bool VirtualAudioHardware::SetTimingLog(const std::string& path) { return impl_->sink.SetTimingLog(path); }
void VirtualAudioHardware::SetSpeakerMemoryFrames(size_t frames) { impl_->sink.SetMemoryCapacity(frames); }
size_t VirtualAudioHardware::TakeSpeakerFrames(std::vector<int16_t>* out, size_t max_frames) {
  return impl_->sink.TakeFrames(out, max_frames);
}

// Refused while units are started, since their positions and threads depend on the mode. The clock
// position carries over: leaving real time freezes it in `manual_pos`, and entering it sets the
// epoch back by that much, so a position worth one second puts the epoch one second ago.
bool VirtualAudioHardware::SetClockMode(AudioClockMode mode) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!impl_->attached.empty()) return false;
  if (mode != AudioClockMode::kRealTime && impl_->mode == AudioClockMode::kRealTime) {
    impl_->manual_pos.store(impl_->PositionNow());
  } else if (mode == AudioClockMode::kRealTime && impl_->mode != AudioClockMode::kRealTime) {
    impl_->epoch_ns = MonotonicNs() - FramesToNs(impl_->manual_pos.load());
  }
  impl_->mode = mode;
  return true;
}

AudioClockMode VirtualAudioHardware::clock_mode() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->mode;
}

void VirtualAudioHardware::SetPeriodOptions(bool power_of_two, uint32_t jitter_frames, uint64_t seed) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->power_of_two = power_of_two;
  impl_->jitter = jitter_frames;
  // Seed 0 becomes 1 because the generator cannot leave a zero state.
  impl_->jitter_seed = seed ? seed : 1;
}

uint32_t VirtualAudioHardware::PeriodFrames() const {
  const double duration = VirtualAudioSession::sharedInstance().IOBufferDuration();
  const uint32_t n = static_cast<uint32_t>(std::lround(duration * kSampleRate));
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->ShapePeriod(n);
}

// Runs `k` cycles on the caller's thread, one per started unit in each round. Calls must not
// overlap, because the snapshot and the frame carry are used outside the mutex.
void VirtualAudioHardware::Tick(int k, zvmorvik::FakeClock* clock) {
  Impl& impl = *impl_;
  if (tls_callback_unit) return;  // a callback cannot drive the clock
  // Fetched before the lock below because PeriodFrames takes the same non-recursive mutex.
  const uint32_t idle_period = PeriodFrames();
  {
    std::lock_guard<std::mutex> lock(impl.mutex);
    if (impl.mode != AudioClockMode::kManual) {
      HW_LOG(kLevelWarn, "virtual audio: Tick ignored outside the manual clock mode");
      return;
    }
    // Cycles run from this copy without the mutex, so a callback may call methods that take it.
    // The copy also keeps units alive, and one stopped meanwhile is passed over by the `attached`
    // check.
    impl.tick_snapshot = impl.attached;
  }
  for (int i = 0; i < k; ++i) {
    uint32_t advance = 0;
    for (auto& u : impl.tick_snapshot) {
      if (!u->attached.load()) continue;
      const int64_t before = u->sample_time;
      impl.RunCycle(*u, static_cast<uint64_t>(impl.epoch_ns + FramesToNs(u->pos0 + u->sample_time)), true);
      // The clock moves by the longest cycle of the round. If no unit ran, it still moves by one
      // idle period, so time passes with nothing started.
      advance = std::max(advance, static_cast<uint32_t>(u->sample_time - before));
    }
    if (advance == 0) advance = idle_period;
    impl.manual_pos.fetch_add(advance);
    if (clock) {
      // Whole milliseconds of audio time; the rest carries to the next cycle.
      impl.manual_frame_carry += advance;
      const int64_t ms = impl.manual_frame_carry * 1000 / kSampleRate;
      // At a rate of 48000, for instance, a carry of 1000 frames gives 20 ms, uses 960 frames and
      // leaves 40 for the next round.
      impl.manual_frame_carry -= ms * kSampleRate / 1000;
      clock->AdvanceMs(ms);
    }
  }
  std::lock_guard<std::mutex> lock(impl.mutex);
  impl.tick_snapshot.clear();
}

void VirtualAudioHardware::Close() { impl_->sink.Close(); }

void VirtualAudioHardware::FailRender(int count, OSStatus status) {
  // The status is stored before the count, so a render that claims a failure finds the status
  // belonging to it. A count of zero or less cancels failures still pending.
  impl_->fail_render_status.store(status);
  impl_->fail_render_count.store(std::max(count, 0));
}

void VirtualAudioHardware::FailCreate(OSStatus status) {
  impl_->fail_create_status.store(status);
  // The flag is raised last, so code that sees it also sees the status stored above.
  // FailNextProperty keeps the same order.
  impl_->fail_create.store(true);
}

void VirtualAudioHardware::FailNextProperty(AudioUnitPropertyID id, OSStatus status) {
  impl_->fail_property_id.store(id);
  impl_->fail_property_status.store(status);
  impl_->fail_property.store(true);
}

void VirtualAudioHardware::DelayIoThreadStart(int ms) { impl_->io_start_delay_ms.store(std::max(ms, 0)); }

void VirtualAudioHardware::StallIO(int ms) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // The stall is a clock position, not a timer: cycles that begin before it are skipped. A new
  // call replaces the old limit, and 0 ms ends a stall.
  impl_->stall_until.store(impl_->PositionNow() + static_cast<int64_t>(std::max(ms, 0)) * kSampleRate / 1000);
}

// The counters are read one after another while cycles may be running, so the values need not all
// belong to the same moment.
VirtualAudioStats VirtualAudioHardware::Stats() const {
  const Impl& i = *impl_;
  VirtualAudioStats s;
  s.cycles = i.cycles.load();
  s.late = i.late.load();
  s.dropped = i.dropped.load();
  s.skipped = i.skipped.load();
  s.callback_errors = i.callback_errors.load();
  s.last_status = i.last_status.load();
  s.renders = i.renders.load();
  s.render_failures = i.render_failures.load();
  s.speaker_overruns = i.speaker_overruns.load();
  s.mic_contention = i.mic_contention.load();
  s.callback_us_min = i.callback_us.Min();
  s.callback_us_mean = i.callback_us.Mean();
  s.callback_us_p99 = i.callback_us.Percentile(99);
  s.callback_us_max = i.callback_us.Max();
  s.start_error_us_p50 = i.start_error_us.Percentile(50);
  s.start_error_us_p99 = i.start_error_us.Percentile(99);
  s.start_error_us_max = i.start_error_us.Max();
  const int64_t mic = i.mic_anchor.load();
  const int64_t speaker = i.sink.anchor();
  // Turns the position of sample 0 into monotonic host time. While an anchor is pending, the field
  // keeps its default.
  if (mic != Impl::kPending) s.mic_start_ns = i.epoch_ns + FramesToNs(mic);
  if (speaker != SpeakerSink::kPendingAnchor) s.speaker_start_ns = i.epoch_ns + FramesToNs(speaker);
  return s;
}

// Clears counters and histograms only. The anchors stay, so the start times in Stats survive a
// reset.
void VirtualAudioHardware::ResetStats() {
  Impl& i = *impl_;
  for (auto* c : {&i.cycles, &i.late, &i.dropped, &i.skipped, &i.callback_errors, &i.renders, &i.render_failures,
                  &i.speaker_overruns, &i.mic_contention})
    c->store(0);
  i.last_status.store(0);
  i.callback_us.Reset();
  i.start_error_us.Reset();
}

void VirtualAudioHardware::WaitIdle() {
  // Flush drains the rings on this thread, so cycles already pushed have reached the sink before
  // the session is waited for.
  impl_->sink.Flush();
  VirtualAudioSession::sharedInstance().WaitIdle();
}

int VirtualAudioHardware::started_units() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return static_cast<int>(impl_->attached.size());
}

void VirtualAudioHardware::SetInterrupted(bool interrupted) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->interrupted.store(interrupted);
  // Only the beginning silences the started units, and they keep their place on the clock. Ending
  // the interruption clears the card's flag but leaves `silenced` set on them.
  // SetMediaServicesLost follows the same rule.
  if (interrupted)
    for (auto& u : impl_->attached) u->silenced.store(true);
}

void VirtualAudioHardware::SetMediaServicesLost(bool lost) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->media_lost.store(lost);
  if (lost)
    for (auto& u : impl_->attached) u->silenced.store(true);
}

}  // namespace kivo::platform
