// The I/O unit functions of coreaudio_compat.h on the virtual sound card:
// component lookup, unit properties and their rules, initialise, start,
// stop, dispose and render.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>

#include "base/log/zvc_log.h"
#include "platform/audio/coreaudio_compat.h"
#include "platform/audio/virtual_audio_internal.h"
#include "platform/audio/virtual_audio_session.h"

#define UNIT_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace kivo::platform {

namespace {
// Each kind of unit has one static component, and its address is its identity:
// AudioComponentFindNext hands out these pointers and New accepts no others.
OpaqueAudioComponent g_voice_processing{{kAudioUnitType_Output, kAudioUnitSubType_VoiceProcessingIO,
                                         kAudioUnitManufacturer_System, 0, 0}};
OpaqueAudioComponent g_remote_io{{kAudioUnitType_Output, kAudioUnitSubType_RemoteIO, kAudioUnitManufacturer_System,
                                  0, 0}};
constexpr size_t kSpeakerSlots = 128;

void SleepBriefly() {
  timespec ts{0, 100000};
  nanosleep(&ts, nullptr);
}

// Linear PCM, signed 16-bit, packed, interleaved, 1 or 2 channels, at the
// card's rate.
bool FormatSupported(const AudioStreamBasicDescription& f) {
  if (f.mFormatID != kAudioFormatLinearPCM) return false;
  if (f.mFormatFlags != (kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked)) return false;
  if (f.mBitsPerChannel != 16 || f.mChannelsPerFrame < 1 || f.mChannelsPerFrame > 2) return false;
  if (f.mSampleRate != static_cast<double>(VirtualAudioHardware::kSampleRate)) return false;
  const UInt32 bpf = 2 * f.mChannelsPerFrame;
  return f.mBytesPerFrame == bpf && f.mBytesPerPacket == bpf && f.mFramesPerPacket == 1;
}

// Stereo at the card's rate, 4 bytes a frame. GetProperty reports it for a bus whose format was
// never set; it is not stored, so Initialize still counts that bus as having no format.
AudioStreamBasicDescription DefaultFormat() {
  return {static_cast<Float64>(VirtualAudioHardware::kSampleRate),
          kAudioFormatLinearPCM,
          kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked,
          4, 1, 4, 2, 16, 0};
}

// The bus a (property, scope, element) addresses, or an error status.
OSStatus BusFor(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, int* bus) {
  // Bus 0 is the speaker side and bus 1 the microphone side. The scope is tested before the
  // element, so a call with both wrong reports the scope. On an error *bus is left as it was.
  switch (id) {
    case kAudioOutputUnitProperty_EnableIO:
      if (scope != kAudioUnitScope_Input && scope != kAudioUnitScope_Output) return kAudioUnitErr_InvalidScope;
      if (scope == kAudioUnitScope_Input && element == 1) return *bus = 1, noErr;
      if (scope == kAudioUnitScope_Output && element == 0) return *bus = 0, noErr;
      return kAudioUnitErr_InvalidElement;
    // The scopes are the reverse of EnableIO, because the format is set on the side the client
    // touches: it reads microphone data from the output of element 1 and feeds speaker data into
    // the input of element 0.
    case kAudioUnitProperty_StreamFormat:
      if (scope != kAudioUnitScope_Input && scope != kAudioUnitScope_Output) return kAudioUnitErr_InvalidScope;
      if (scope == kAudioUnitScope_Output && element == 1) return *bus = 1, noErr;
      if (scope == kAudioUnitScope_Input && element == 0) return *bus = 0, noErr;
      return kAudioUnitErr_InvalidElement;
    case kAudioUnitProperty_SetRenderCallback:
      if (scope != kAudioUnitScope_Input) return kAudioUnitErr_InvalidScope;
      if (element != 0) return kAudioUnitErr_InvalidElement;
      return *bus = 0, noErr;
    case kAudioOutputUnitProperty_SetInputCallback:
      if (scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
      if (element != 0) return kAudioUnitErr_InvalidElement;
      return *bus = 1, noErr;
    default:
      return kAudioUnitErr_InvalidProperty;
  }
}

}  // namespace

struct VirtualAudioUnitOps {
  static VirtualAudioHardware::Impl& Card() { return *VirtualAudioHardware::Instance().impl_; }

  // The live unit behind `handle`; null for unknown or disposed handles.
  static std::shared_ptr<Unit> FindLocked(VirtualAudioHardware::Impl& card, AudioUnit handle) {
    // The handle is only a key here and is not dereferenced. The shared pointer returned lets Stop
    // go on using the unit after it drops the lock.
    auto it = card.units.find(handle);
    return it == card.units.end() ? nullptr : it->second;
  }

  static OSStatus New(AudioComponent component, AudioComponentInstance* out) {
    if (!out) return kAudio_ParamError;
    *out = nullptr;
    if (component != &g_voice_processing && component != &g_remote_io) return kAudio_ParamError;
    auto& card = Card();
    // The exchange uses the injected failure up, so it hits one creation. It comes after the
    // argument checks: a call with a bad component leaves it armed.
    if (card.fail_create.exchange(false)) return card.fail_create_status.load();
    auto unit = std::make_shared<Unit>();
    unit->subtype = component->description.componentSubType;
    std::lock_guard<std::mutex> lock(card.mutex);
    card.units[unit.get()] = unit;
    *out = unit.get();
    return noErr;
  }

  // Takes the injected property failure if it is armed for this id, where 0 stands for any id.
  // When it is armed for the stream format, an EnableIO call passes and leaves it armed; the next
  // stream format call fails and clears it.
  static OSStatus InjectedPropertyFailure(AudioUnitPropertyID id) {
    auto& card = Card();
    if (!card.fail_property.load()) return noErr;
    const AudioUnitPropertyID want = card.fail_property_id.load();
    if (want != 0 && want != id) return noErr;
    if (!card.fail_property.exchange(false)) return noErr;
    return card.fail_property_status.load();
  }

  static OSStatus SetProperty(AudioUnit handle, AudioUnitPropertyID id, AudioUnitScope scope,
                              AudioUnitElement element, const void* data, UInt32 size) {
    if (!data) return kAudio_ParamError;
    auto& card = Card();
    std::lock_guard<std::mutex> lock(card.mutex);
    auto u = FindLocked(card, handle);
    if (!u) return kAudio_ParamError;
    int bus = 0;
    if (OSStatus s = BusFor(id, scope, element, &bus); s != noErr) return s;
    if (OSStatus s = InjectedPropertyFailure(id); s != noErr) return s;
    // Settings are frozen while the unit is initialised, running or not; Uninitialize must come
    // first. Initialize has checked the formats by then, and Start sizes its buffers from them.
    if (u->initialized) return kAudioUnitErr_CannotDoInCurrentContext;
    switch (id) {
      case kAudioOutputUnitProperty_EnableIO: {
        if (size != sizeof(UInt32)) return kAudioUnitErr_InvalidPropertyValue;
        UInt32 v;
        memcpy(&v, data, sizeof(v));
        u->enable_io[bus] = v != 0;
        return noErr;
      }
      case kAudioUnitProperty_StreamFormat: {
        if (size != sizeof(AudioStreamBasicDescription)) return kAudioUnitErr_InvalidPropertyValue;
        AudioStreamBasicDescription f;
        memcpy(&f, data, sizeof(f));
        if (!FormatSupported(f)) return kAudioUnitErr_FormatNotSupported;
        u->format[bus] = f;
        u->has_format[bus] = true;
        return noErr;
      }
      default: {
        if (size != sizeof(AURenderCallbackStruct)) return kAudioUnitErr_InvalidPropertyValue;
        AURenderCallbackStruct cb;
        memcpy(&cb, data, sizeof(cb));
        (id == kAudioUnitProperty_SetRenderCallback ? u->render_callback : u->input_callback) = cb;
        return noErr;
      }
    }
  }

  static OSStatus GetProperty(AudioUnit handle, AudioUnitPropertyID id, AudioUnitScope scope,
                              AudioUnitElement element, void* data, UInt32* size) {
    if (!data || !size) return kAudio_ParamError;
    auto& card = Card();
    std::lock_guard<std::mutex> lock(card.mutex);
    auto u = FindLocked(card, handle);
    if (!u) return kAudio_ParamError;
    int bus = 0;
    if (OSStatus s = BusFor(id, scope, element, &bus); s != noErr) return s;
    // *size goes in as the room in data and comes out as the bytes written. A larger buffer is
    // accepted; one that is too small fails with data and size untouched.
    auto put = [&](const void* src, UInt32 n) {
      if (*size < n) return kAudio_ParamError;
      memcpy(data, src, n);
      *size = n;
      return noErr;
    };
    switch (id) {
      case kAudioOutputUnitProperty_EnableIO: {
        const UInt32 v = u->enable_io[bus] ? 1 : 0;
        return put(&v, sizeof(v));
      }
      case kAudioUnitProperty_StreamFormat: {
        const AudioStreamBasicDescription f = u->has_format[bus] ? u->format[bus] : DefaultFormat();
        return put(&f, sizeof(f));
      }
      default: {
        const AURenderCallbackStruct cb =
            id == kAudioUnitProperty_SetRenderCallback ? u->render_callback : u->input_callback;
        return put(&cb, sizeof(cb));
      }
    }
  }

  static OSStatus Initialize(AudioUnit handle) {
    auto& card = Card();
    std::lock_guard<std::mutex> lock(card.mutex);
    auto u = FindLocked(card, handle);
    if (!u) return kAudio_ParamError;
    for (int bus = 0; bus < 2; ++bus) {
      // An enabled bus needs a format set by the caller, though GetProperty would report the
      // default for it. Disabled buses are not checked.
      if (u->enable_io[bus] && !u->has_format[bus]) return kAudioUnitErr_FailedInitialization;
    }
    u->initialized = true;
    return noErr;
  }

  static OSStatus Uninitialize(AudioUnit handle) {
    if (CurrentCallbackUnit()) return kAudioUnitErr_CannotDoInCurrentContext;
    if (OSStatus s = Stop(handle); s != noErr) return s;
    auto& card = Card();
    std::lock_guard<std::mutex> lock(card.mutex);
    auto u = FindLocked(card, handle);
    if (!u) return kAudio_ParamError;
    u->initialized = false;
    return noErr;
  }

  static OSStatus Start(AudioUnit handle) {
    if (CurrentCallbackUnit()) return kAudioUnitErr_CannotDoInCurrentContext;
    auto& card = Card();
    const uint32_t period = VirtualAudioHardware::Instance().PeriodFrames();
    std::lock_guard<std::mutex> lock(card.mutex);
    auto u = FindLocked(card, handle);
    if (!u) return kAudio_ParamError;
    if (!u->initialized) return kAudioUnitErr_Uninitialized;
    if (u->started) return noErr;
    if (!u->enable_io[0] && !u->enable_io[1]) return kAudioUnitErr_NoConnection;
    // With the speaker enabled the render callback is the required one, even if the microphone is
    // enabled too; only a capture-only unit must have an input callback.
    if (u->enable_io[0] ? !u->render_callback.inputProc : !u->input_callback.inputProc)
      return kAudioUnitErr_NoConnection;

    u->period = period;
    // Jitter is held to half a period, and the buffers are sized for a period plus jitter. With a
    // period of 480 and a jitter of 300, jitter becomes 240 and max_frames 720.
    u->jitter = std::min(card.jitter, period / 2);
    u->rng = card.jitter_seed;
    u->max_frames = period + u->jitter;
    // Bytes per frame come from the wider of the two formats, with a floor of 4 applied below.
    // FormatSupported allows 4 at most, so the data buffer is sized for stereo even when both
    // buses are mono.
    const UInt32 bpf = std::max(u->has_format[0] ? u->format[0].mBytesPerFrame : 0,
                                u->has_format[1] ? u->format[1].mBytesPerFrame : 0);
    u->data.assign(static_cast<size_t>(u->max_frames) * std::max<UInt32>(bpf, 4), 0);
    u->list_storage.assign(4, 0);  // 32 bytes: header and one buffer entry
    // Both the list and the data pointer inside it refer to vectors of this unit, so they are set
    // after the assign calls, which may move the storage.
    u->list = reinterpret_cast<AudioBufferList*>(u->list_storage.data());
    u->list->mNumberBuffers = 1;
    u->list->mBuffers[0] = {u->format[0].mChannelsPerFrame, 0, u->data.data()};
    u->ring = std::make_shared<SpeakerRing>(kSpeakerSlots, u->max_frames);
    u->sample_time = 0;
    u->cycle = 0;
    u->pos0 = card.PositionNow();
    u->silenced.store(card.interrupted.load() || card.media_lost.load());
    card.sink.Attach(u->ring);
    u->started = true;
    u->attached.store(true);
    card.attached.push_back(u);
    if (card.mode != AudioClockMode::kManual) {
      // In real time the unit's origin is where its I/O thread places the
      // grid when it first runs, which may be long after this call on a
      // busy machine: the start returns once the origin is fixed, so every
      // position read from the card afterwards is on the grid.
      std::promise<void> placed;
      // The future has to be taken before the promise is moved into the thread. card.mutex stays
      // held through the wait, so ThreadLoop must fix the origin and fulfil the promise without
      // locking it, or both threads block for good.
      std::future<void> origin = placed.get_future();
      u->thread = std::thread(&VirtualAudioHardware::Impl::ThreadLoop, &card, u, std::move(placed));
      origin.wait();
    }
    return noErr;
  }

  static OSStatus Stop(AudioUnit handle) {
    // A callback that stopped its own unit would wait below for itself to return, and never would.
    if (CurrentCallbackUnit()) return kAudioUnitErr_CannotDoInCurrentContext;
    auto& card = Card();
    std::shared_ptr<Unit> u;
    std::thread thread;
    bool last = false;
    {
      std::lock_guard<std::mutex> lock(card.mutex);
      u = FindLocked(card, handle);
      if (!u) return kAudio_ParamError;
      // Stopping a stopped unit succeeds. Uninitialize and Dispose count on this for units that
      // never ran.
      if (!u->started) return noErr;
      // Cleared under the lock, so if two threads stop the unit only one gets past the check and
      // joins the thread.
      u->started = false;
      u->attached.store(false);
      card.attached.erase(std::find(card.attached.begin(), card.attached.end(), u));
      thread = std::move(u->thread);
      last = card.attached.empty();
    }
    // No lock is held here: the I/O side never waits for this path.
    while (u->in_callback.load()) SleepBriefly();
    if (thread.joinable()) thread.join();
    // Detached only now, when no callback is running and the thread has ended, so the ring is not
    // taken away during a cycle.
    card.sink.Detach(u->ring);
    if (last) card.sink.Flush();
    return noErr;
  }

  static OSStatus Dispose(AudioComponentInstance handle) {
    if (CurrentCallbackUnit()) return kAudioUnitErr_CannotDoInCurrentContext;
    if (OSStatus s = Stop(handle); s != noErr) return s;
    auto& card = Card();
    // Declared before the lock so that it is destroyed after it: the table's reference to the unit
    // is dropped with card.mutex already released.
    std::shared_ptr<Unit> gone;
    std::lock_guard<std::mutex> lock(card.mutex);
    auto it = card.units.find(handle);
    if (it == card.units.end()) return kAudio_ParamError;
    gone = std::move(it->second);
    card.units.erase(it);
    return noErr;
  }

  static void ResetForTesting() {
    auto& card = Card();
    // Dispose locks card.mutex and erases from the table, so the handles are copied first rather
    // than disposed of inside the loop over it.
    std::vector<Unit*> handles;
    {
      std::lock_guard<std::mutex> lock(card.mutex);
      for (auto& [handle, unit] : card.units) handles.push_back(handle);
    }
    for (Unit* h : handles) Dispose(h);
    card.sink.Reset();
    std::lock_guard<std::mutex> lock(card.mutex);
    // The old microphone source and echo path are swapped out under the I/O lock but released when
    // the function returns, after UnlockIo, so that their destructors do not hold up the I/O side.
    std::shared_ptr<MicSource> old_mic;
    std::unique_ptr<EchoPath> old_echo;
    card.LockIo();
    old_mic.swap(card.mic);
    old_echo.swap(card.echo);
    card.mic_consume = false;
    card.mic_consumed = 0;
    card.mic_anchor.store(VirtualAudioHardware::Impl::kPending);
    card.history_end = VirtualAudioHardware::Impl::kPending;
    card.UnlockIo();
    card.mode = AudioClockMode::kRealTime;
    card.power_of_two = false;
    card.jitter = 0;
    card.jitter_seed = 1;
    card.epoch_ns = 0;
    card.manual_pos.store(0);
    card.manual_frame_carry = 0;
    card.fail_render_count.store(0);
    card.fail_create.store(false);
    card.fail_property.store(false);
    card.stall_until.store(INT64_MIN);
    card.io_start_delay_ms.store(0);
    card.interrupted.store(false);
    card.media_lost.store(false);
    // The epoch is set again last, so that it marks the end of the reset. It is in nanoseconds: 12
    // s and 5 ns become 12000000005.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    card.epoch_ns = static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  }
};

void VirtualAudioHardware::ResetForTesting() {
  VirtualAudioUnitOps::ResetForTesting();
  ResetStats();
}

}  // namespace kivo::platform

using kivo::platform::VirtualAudioUnitOps;

AudioComponent AudioComponentFindNext(AudioComponent inComponent, const AudioComponentDescription* desc) {
  if (!desc || inComponent) return nullptr;  // one component per kind
  if (desc->componentType != kAudioUnitType_Output || desc->componentManufacturer != kAudioUnitManufacturer_System)
    return nullptr;
  if (desc->componentSubType == kAudioUnitSubType_VoiceProcessingIO) return &kivo::platform::g_voice_processing;
  if (desc->componentSubType == kAudioUnitSubType_RemoteIO) return &kivo::platform::g_remote_io;
  return nullptr;
}

OSStatus AudioComponentInstanceNew(AudioComponent inComponent, AudioComponentInstance* outInstance) {
  return VirtualAudioUnitOps::New(inComponent, outInstance);
}

OSStatus AudioComponentInstanceDispose(AudioComponentInstance inInstance) {
  return VirtualAudioUnitOps::Dispose(inInstance);
}

OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, const void* inData, UInt32 inDataSize) {
  return VirtualAudioUnitOps::SetProperty(inUnit, inID, inScope, inElement, inData, inDataSize);
}

OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, void* outData, UInt32* ioDataSize) {
  return VirtualAudioUnitOps::GetProperty(inUnit, inID, inScope, inElement, outData, ioDataSize);
}

OSStatus AudioUnitInitialize(AudioUnit inUnit) { return VirtualAudioUnitOps::Initialize(inUnit); }
OSStatus AudioUnitUninitialize(AudioUnit inUnit) { return VirtualAudioUnitOps::Uninitialize(inUnit); }
OSStatus AudioOutputUnitStart(AudioUnit ci) { return VirtualAudioUnitOps::Start(ci); }
OSStatus AudioOutputUnitStop(AudioUnit ci) { return VirtualAudioUnitOps::Stop(ci); }

OSStatus AudioUnitRender(AudioUnit inUnit, AudioUnitRenderActionFlags*, const AudioTimeStamp*,
                         UInt32 inOutputBusNumber, UInt32 inNumberFrames, AudioBufferList* ioData) {
  // Only the unit whose callback runs on this thread may render, so the
  // unit is alive and the card's lock is not needed.
  kivo::platform::Unit* u = kivo::platform::CurrentCallbackUnit();
  // Outside a callback u is null, so the null test is needed: without it a null inUnit would match
  // and be dereferenced.
  if (!inUnit || u != inUnit) return kAudioUnitErr_CannotDoInCurrentContext;
  // Element 1 is the microphone, the one bus a callback can pull from; the flags and time stamp
  // arguments are ignored.
  if (inOutputBusNumber != 1) return kAudioUnitErr_InvalidElement;
  return VirtualAudioUnitOps::Card().Render(*u, inNumberFrames, ioData);
}
