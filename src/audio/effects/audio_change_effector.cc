/*
 * Runs 16-bit PCM through a separate voice changer engine. The constructor translates the type
 * into the engine's two parameters and keeps the handle only when create, reset and calculation
 * all succeed. That handle is then the single switch: without it ShouldProcessEffect refuses
 * frames and the base class passes them on unchanged, so ProcessEffect can rely on having an
 * engine.
 */
#include "audio/effects/audio_change_effector.h"

#include <cstring>

#include "base/log/zvc_log.h"
#include "dsp/voice_changer/voice_changer.h"

namespace zvmorvik::audio {
namespace {

struct KindAndEnvironment {
  int kind;
  int environment;
};

// Types 1..11. Type 5 is the packed code of a fixed -1.5 semitone pitch.
constexpr KindAndEnvironment kTypes[] = {{6, -1}, {4, -1},          {5, -1}, {-1, 9}, {536936433, 50}, {-1, 5},
                                         {13, 1}, {13, -1},         {10, 4}, {10, 20}, {-1, 2}};

// Types count from 1 and the table from 0, so type 11 reads kTypes[10], the last entry.
const KindAndEnvironment* Lookup(AudioChangerType type) {
  if (type < 1 || type > 11) return nullptr;
  return &kTypes[type - 1];
}

}  // namespace

// A result of -1 does not prove the type unknown: type 4 reads {-1, 9}, so its kind is -1 while
// its environment is 9.
int AudioChangeEffector::GetVoiceKindOf(AudioChangerType type) {
  const KindAndEnvironment* e = Lookup(type);
  return e != nullptr ? e->kind : -1;
}

int AudioChangeEffector::GetEnvironmentOf(AudioChangerType type) {
  const KindAndEnvironment* e = Lookup(type);
  return e != nullptr ? e->environment : -1;
}

AudioChangeEffector::AudioChangeEffector(AudioChangerType type, _ZVESampleRate rate, _ZVEChannelsPerSample channels)
    : AudioEffectorBase(10, rate, channels) {
  if (type == 0) return;
  void* handle = nullptr;
  if (MORVIK_libVoiceChangerCreate_API(&handle) != 0 || handle == nullptr) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "AudioChangeEffector: voice changer create failed");
    return;
  }
  if (MORVIK_libVoiceChangerReset_API(handle) != 0 ||
      MORVIK_libVoiceChangerCalcu_API(handle, static_cast<int32_t>(rate), static_cast<int32_t>(channels),
                                      GetVoiceKindOf(type), GetEnvironmentOf(type)) != 0) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__,
            "AudioChangeEffector: voice changer type %d cannot run at %u Hz x %u; frames pass unchanged",
            static_cast<int>(type), rate, channels);
    // handle_ is still null here, so the destructor would not free this engine.
    MORVIK_libVoiceChangerFree_API(handle);
    return;
  }
  handle_ = handle;
  chunk_.resize(static_cast<size_t>(rate) * channels / 100 + 1);
}

AudioChangeEffector::~AudioChangeEffector() {
  if (handle_ != nullptr) MORVIK_libVoiceChangerFree_API(handle_);
}

bool AudioChangeEffector::ShouldProcessEffect(const AudioFrame& frame) {
  return handle_ != nullptr && frame.length > 0;
}

int AudioChangeEffector::ProcessEffect(const uint8_t* data, unsigned int length, AudioFrame* out) {
  // The engine hands out whole chunks, possibly several per call.
  CheckToExtendAudioFrame(out, length * VC_MAX_CHUNKS_PER_RUN);
  const size_t count = length / 2;
  // CheckToExtendAudioFrame reports nothing and leaves the frame as it is past INT_MAX, so the
  // room is measured again before the engine gets a raw pointer.
  if (out->data == nullptr || out->capacity - out->length < static_cast<int64_t>(length) * VC_MAX_CHUNKS_PER_RUN) {
    return -1;  // no memory: the chunk is dropped rather than written out of bounds
  }
  if (chunk_.size() < count) chunk_.resize(count);
  std::memcpy(chunk_.data(), data, count * 2);
  int32_t written = 0;
  const int32_t rc = MORVIK_libVoiceChangerRun_API(handle_, chunk_.data(), static_cast<int32_t>(count),
                                                   reinterpret_cast<int16_t*>(out->data + out->length), &written);
  // The result is counted in 16-bit samples and the frame in bytes: 960 samples add 1920. If
  // nothing was written, the next chunk lands in the same place.
  out->length += written * 2;
  return rc;
}

}  // namespace zvmorvik::audio
