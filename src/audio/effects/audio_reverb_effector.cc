/*
 * Adds reverb to 16-bit PCM by converting each chunk to float, running one engine over it and
 * converting it back. The constructor picks the engine from the type: the ranges 1..6 and 7..10 do
 * not overlap, so at most one of zv_reverb_ and karaoke_ is set. ShouldProcessEffect decides
 * whether a frame qualifies, and ProcessEffect appends the result to the output frame. Calls to
 * the karaoke library go through a replaceable table of function pointers.
 */
#include "audio/effects/audio_reverb_effector.h"

#include <algorithm>
#include <atomic>

#include "audio/engine/pcm_utils.h"
#include "base/log/zvc_log.h"
#include "dsp/reverb/libkaraoke.h"

namespace zvmorvik::audio {
namespace {

constexpr char kTag[] = "AudioEngine:";
// The karaoke library's user-defined preset.
constexpr int32_t kUlmaPreset = 9;

// One row per type, from row 0 for type 7 to row 3 for type 10, as in kUlmaReverb below. The
// widths, 11 and 7, must match the arrays that GenerateUlmaReverbParams allocates, because it
// copies whole rows.
constexpr float kUlmaEqualiser[4][11] = {{0, 3, 3, 5, 5, 3, 3, 3, 3, 1, -5},
                                         {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 12},
                                         {3, 3, 3, 3, 3, 3, 3, 0, 0, 0, 0},
                                         {3, 4, 5, 6, 6, 6, 6, 3, 3, 3, -6}};
constexpr float kUlmaReverb[4][7] = {{0.1f, 0.1f, 0.1f, 0.1f, 0.2f, 0.17f, 0.17f},
                                     {0.1f, 0.1f, 0.0f, 0.1f, 0.8f, 0.07f, 0.03f},
                                     {0.1f, 0.2f, 0.3f, 0.1f, 0.5f, 0.17f, 0.1f},
                                     {0.1f, 0.2f, 0.15f, 0.15f, 0.1f, 0.1f, 0.1f}};

const AudioReverbEffector::KaraokeApi kLibrary = {MORVIK_libKaraokeCreate, MORVIK_libKaraokeFree,
                                                  MORVIK_libKaraokeReset, MORVIK_libKaraokeParserUserDefinedIF,
                                                  MORVIK_libKaraokeProc};
std::atomic<const AudioReverbEffector::KaraokeApi*> g_api{&kLibrary};

const AudioReverbEffector::KaraokeApi& Api() { return *g_api.load(); }

}  // namespace

AudioReverbEffector::AudioReverbEffector(ReverbType type, _ZVESampleRate rate, _ZVEChannelsPerSample channels)
    : AudioEffectorBase(10, rate, channels),
      zv_reverb_(CreateZVReverb(type, rate)),
      karaoke_(CreateUlmaReverb(type, rate, channels)) {}

AudioReverbEffector::~AudioReverbEffector() {
  // A failed free can only be logged, as a destructor has no result to report it with.
  if (karaoke_ != nullptr) {
    const int32_t rc = Api().free(karaoke_);
    if (rc != 0) {
      zvf_log(kLevelError, "audio_reverb_effector", __LINE__, "~AudioReverbEffector", "%s libKaraokeFree error, errCode = %d",
              kTag, rc);
    }
  }
}

bool AudioReverbEffector::IsZVReverbSupported(ReverbType type) { return type >= 1 && type <= 6; }

bool AudioReverbEffector::IsUlmaSupported(ReverbType type) { return type >= 7 && type <= 10; }

std::unique_ptr<ZVReverb<float>> AudioReverbEffector::CreateZVReverb(ReverbType type, _ZVESampleRate rate) {
  if (!IsZVReverbSupported(type)) return nullptr;
  auto reverb = std::make_unique<ZVReverb<float>>();
  reverb->setSampleRate(static_cast<float>(rate));
  reverb->reset();
  reverb->setParameters(type);
  return reverb;
}

// Type 8 gets row 8 - 7 = 1. Both outputs are nulled before the range test, so the caller may
// delete[] them whatever the type.
void AudioReverbEffector::GenerateUlmaReverbParams(ReverbType type, float** equaliser, float** reverb) {
  *equaliser = nullptr;
  *reverb = nullptr;
  if (!IsUlmaSupported(type)) return;
  const int row = type - 7;
  *equaliser = new float[11];
  *reverb = new float[7];
  std::copy(std::begin(kUlmaEqualiser[row]), std::end(kUlmaEqualiser[row]), *equaliser);
  std::copy(std::begin(kUlmaReverb[row]), std::end(kUlmaReverb[row]), *reverb);
}

// Takes three library steps: create, reset, parser. Once a handle exists, a failing step frees it
// before null is returned, so the effector owns either a fully set-up handle or none.
void* AudioReverbEffector::CreateUlmaReverb(ReverbType type, _ZVESampleRate rate, _ZVEChannelsPerSample channels) {
  if (!IsUlmaSupported(type)) return nullptr;
  const KaraokeApi& api = Api();
  void* handle = nullptr;
  int32_t rc = api.create(&handle);
  // A zero code with a null handle also counts as failure, since the later steps need the handle.
  if (rc != 0 || handle == nullptr) {
    zvf_log(kLevelError, "audio_reverb_effector", __LINE__, "CreateUlmaReverb", "%s libKaraokeCreate error, errCode = %d",
            kTag, rc);
    return nullptr;
  }
  const auto r = static_cast<int32_t>(rate);
  // Interleaved channels reach the library as one stream, so its reverb is
  // opened for one channel: opened for two, its room reverb refuses every
  // frame and the effect would be lost (with a message per chunk).
  (void)channels;
  // The frame length r / 50 is 20 ms of one channel: 960 samples at 48000 Hz.
  rc = api.reset(handle, r, 1, r / 50, 1.0f);
  if (rc != 0) {
    zvf_log(kLevelError, "audio_reverb_effector", __LINE__, "CreateUlmaReverb", "%s libKaraokeCreate error, errCode = %d",
            kTag, rc);
    api.free(handle);
    return nullptr;
  }
  float* equaliser = nullptr;
  float* reverb = nullptr;
  GenerateUlmaReverbParams(type, &equaliser, &reverb);
  rc = api.parser(handle, r, kUlmaPreset, equaliser, reverb);
  // Released before rc is tested, so that success and failure share the clean-up.
  delete[] equaliser;
  delete[] reverb;
  if (rc != 0) {
    zvf_log(kLevelError, "audio_reverb_effector", __LINE__, "CreateUlmaReverb",
            "%s libKaraokeParserUserDefinedIF error, errCode = %d", kTag, rc);
    api.free(handle);
    return nullptr;
  }
  return handle;
}

// The table is looked up afresh at creation, processing and destruction. It should change only
// while no effector holds a handle; otherwise a handle from one table reaches the functions of the
// other.
void AudioReverbEffector::SetKaraokeApiForTesting(const KaraokeApi* api) { g_api = api ? api : &kLibrary; }

// 16000 Hz itself is refused, 22050 Hz passes. Empty frames are refused too, so no engine runs on
// zero samples.
bool AudioReverbEffector::ShouldProcessEffect(const AudioFrame& frame) {
  return (zv_reverb_ != nullptr || karaoke_ != nullptr) && frame.sample_rate >= 16001 && frame.length > 0;
}

int AudioReverbEffector::ProcessEffect(const uint8_t* data, unsigned int length, AudioFrame* out) {
  CheckToExtendAudioFrame(out, length);
  // Each 2-byte sample becomes a 4-byte float: 1764 bytes are 882 samples and need 3528 bytes.
  // Masking the lowest bit leaves out an odd trailing byte, which agrees with the sample count of
  // length / 2 below.
  const unsigned int float_bytes = (length & ~1u) * 2;
  CheckToExtendAudioFrame(&float_input_, float_bytes);
  CheckToExtendAudioFrame(&float_output_, float_bytes);
  // Room is measured behind out->length, because the result is appended to what out already holds.
  if (out->data == nullptr || out->capacity - out->length < static_cast<int64_t>(length) ||
      float_input_.data == nullptr || float_output_.data == nullptr) {
    return -1;  // no memory: the chunk is dropped rather than written out of bounds
  }
  const int samples = static_cast<int>(length / 2);
  auto* fin = reinterpret_cast<float*>(float_input_.data);
  auto* fout = reinterpret_cast<float*>(float_output_.data);
  SInt16ToFixedPoint(reinterpret_cast<const short*>(data), fin, samples);
  if (zv_reverb_ != nullptr) {
    zv_reverb_->doProcess(fin, fout, samples);
  } else if (karaoke_ != nullptr) {
    const int32_t rc = Api().proc(karaoke_, fin, fout, samples);
    if (rc != 0) {
      zvf_log(kLevelError, "audio_reverb_effector", __LINE__, "ProcessEffect", "%s libKaraokeProc error, errCode = %d",
              kTag, rc);
    }
  } else {
    // Reached only when ShouldProcessEffect was not asked first, since it refuses an effector
    // without an engine. The chunk then goes out without reverb.
    std::copy(fin, fin + samples, fout);
  }
  fixedPointToSInt16(fout, reinterpret_cast<short*>(out->data + out->length), samples);
  // As many bytes are added as came in, so reverb keeps a chunk's length, unlike the speed
  // effector.
  out->length += static_cast<int32_t>(length);
  return 0;
}

}  // namespace zvmorvik::audio
