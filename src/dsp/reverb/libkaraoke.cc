/*
 * Runs mono frames through a voice reverb into out and then through an equaliser in place, with a
 * preset number choosing the mode of each. Reset comes before a parser, because it switches both
 * stages on and reinitialises them, while the parser sets the final switches and modes. The
 * wrapper keeps one such instance per channel, since reverb and equaliser state must carry over
 * from frame to frame. Its Proc splits the 16-bit input by channel, converts it to float, runs the
 * instance and writes saturated samples back.
 */
#include "dsp/reverb/libkaraoke.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "dsp/reverb/libapeq_xband.h"
#include "dsp/reverb/voice_reverb.h"

namespace {

constexpr float kCentresHz[KARAOKE_BANDS] = {32, 63, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
constexpr float kBandQ = 1.4142f;
constexpr float kBuiltInReverb[KARAOKE_REVERB_PARAMS] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.0f};

// Index = preset 0..9.
constexpr int32_t kSwitch[KARAOKE_PRESETS] = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1};
// Preset 0 still has modes here: the parsers configure both stages even when kSwitch turns them
// off.
constexpr int32_t kReverbMode[KARAOKE_PRESETS] = {2, 2, 3, 1, 2, 4, 5, 6, 7, 1};
constexpr int32_t kEqMode[KARAOKE_PRESETS] = {1, 1, 3, 2, 5, 4, 6, 7, 8, 2};
// The user tables differ from the built-in ones at index 9 alone. Reverb mode 0 makes the voice
// reverb build its settings from the seven caller values; with other modes it ignores them.
constexpr int32_t kUserReverbMode[KARAOKE_PRESETS] = {2, 2, 3, 1, 2, 4, 5, 6, 7, 0};
constexpr int32_t kUserEqMode[KARAOKE_PRESETS] = {1, 1, 3, 2, 5, 4, 6, 7, 8, 0};
// A preset outside 0..9.
constexpr int32_t kOtherSwitch = 1;
constexpr int32_t kOtherReverbMode = 1;
constexpr int32_t kOtherEqMode = 2;
// The equaliser runs its compressor, not its limiter.
constexpr int32_t kEqSwitch = 1;

// A null reverb or eq means its creation failed. The switches start at 0, so before Reset or a
// parser has run, Proc just copies.
struct Karaoke {
  VoiceReverbState* reverb;
  void* eq;
  int32_t reverbSwitch;
  int32_t eqSwitch;
};

struct PresetModes {
  int32_t sw;
  int32_t reverb;
  int32_t eq;
};

// Preset 12 or −1 gives switch 1, reverb mode 1 and equaliser mode 2, the same as preset 3. Preset
// 9 gives modes 1 and 2 built in, but 0 and 0 for the user parser.
PresetModes Modes(int32_t preset, bool user) {
  if (preset < 0 || preset >= KARAOKE_PRESETS) return {kOtherSwitch, kOtherReverbMode, kOtherEqMode};
  return {kSwitch[preset], user ? kUserReverbMode[preset] : kReverbMode[preset],
          user ? kUserEqMode[preset] : kEqMode[preset]};
}

void Say(const char* what) { std::printf("%s\n", what); }

// A failure is printed and not returned, so a missing reverb does not stop the equaliser from
// being configured.
void ConfigureReverb(Karaoke* k, int32_t rate, int32_t mode, const float* v) {
  if (MORVIK_libVoiceReverbParser(k->reverb, rate, static_cast<uint32_t>(mode), v[0], v[1], v[2], v[3], v[4], v[5],
                                  v[6]) != 0) {
    Say("VoiceReverbParser error");
  }
}

// Unlike the reverb's, this result reaches the caller: an instance without an equaliser gets −1
// here, and the wrapper then refuses to build.
int32_t ConfigureEq(Karaoke* k, float* freqs, float* gains, int32_t rate, int32_t mode) {
  float qs[KARAOKE_BANDS];
  for (float& q : qs) q = kBandQ;
  const int32_t rc = MORVIK_libApeqXbandParser(k->eq, freqs, qs, gains, rate, mode, kEqSwitch);
  if (rc != 0) Say("APEQ Parser error");
  return rc;
}

// The per-channel wrapper; the conversion buffers are its own so that
// wrappers on different threads never share them.
struct WrapKaraoke {
  // sampleRate, channels and preset are also the key that WrapParse compares. The two buffers take
  // about 768 KB, so the object belongs on the heap, not on an audio thread's stack.
  int32_t sampleRate;
  int32_t channels;  // 0: nothing configured
  void* karaoke[KARAOKE_WRAP_MAX_CHANNELS];
  int32_t preset;
  float bufin[KARAOKE_WRAP_BUFFER];
  float bufout[KARAOKE_WRAP_BUFFER];
};

// Also handles a half-built set, since unused entries are null. Setting channels to 0 breaks the
// key match, so the next parser call rebuilds.
void FreeInstances(WrapKaraoke* w) {
  for (void*& k : w->karaoke) {
    if (k != nullptr) MORVIK_libKaraokeFree(k);
    k = nullptr;
  }
  w->channels = 0;
}

// Shared steps of the two wrapper parsers; `parse` configures one instance.
template <typename Parse>
int32_t WrapParse(void* handle, int32_t rate, int32_t channels, int32_t preset, int32_t frameLength, Parse parse) {
  if (handle == nullptr || rate > KARAOKE_WRAP_MAX_RATE || channels > KARAOKE_WRAP_MAX_CHANNELS || channels < 1) {
    return -1;
  }
  auto* w = static_cast<WrapKaraoke*>(handle);
  // frameLength and the caller's gains and reverb values are not compared: a call that differs
  // only in those returns 0 and leaves the instances as they are.
  if (w->channels == channels && w->sampleRate == rate && w->preset == preset) return 0;
  FreeInstances(w);
  for (int32_t c = 0; c < channels; ++c) {
    if (MORVIK_libKaraokeCreate(&w->karaoke[c]) != 0) return -1;
    // Each instance is mono, so a stereo frameLength of 1920 becomes 960. The 1.0 arrives in the
    // voice reverb as its delay time in seconds.
    if (MORVIK_libKaraokeReset(w->karaoke[c], rate, 1, frameLength / channels, 1.0f) != 0) return -1;
    if (parse(w->karaoke[c]) != 0) return -1;
  }
  // The key is stored last. After a failure above, channels is still 0, Proc writes nothing, and
  // the next parser call or Free releases what was built.
  w->sampleRate = rate;
  w->channels = channels;
  w->preset = preset;
  return 0;
}

int16_t Saturate(float y) {
  const float s = std::trunc(y * 32768.0f);
  // The limits are tested in float because converting an out-of-range float to int16_t is
  // undefined. 1.0 scales to 32768 and gives 32767; −1.0 gives −32768.
  if (!(s > -32768.0f)) return s != s ? 0 : -32768;  // NaN gives silence
  if (s > 32767.0f) return 32767;
  return static_cast<int16_t>(s);
}

}  // namespace

extern "C" {

int32_t MORVIK_libKaraokeCreate(void** handle) {
  if (handle == nullptr) return -1;
  auto* k = new (std::nothrow) Karaoke{};
  *handle = k;
  if (k == nullptr) return -1;
  if (MORVIK_libVoiceReverbCreate(&k->reverb) != 0) {
    k->reverb = nullptr;
    Say("VoiceReverb Create error");
  }
  if (MORVIK_libApeqXbandCreate(&k->eq) != 0) {
    k->eq = nullptr;
    Say("APEQ Create error");
  }
  return 0;
}

int32_t MORVIK_libKaraokeFree(void* handle) {
  if (handle == nullptr) return -1;
  auto* k = static_cast<Karaoke*>(handle);
  if (k->reverb != nullptr && MORVIK_libVoiceReverbFree(k->reverb) != 0) Say("VoiceReverbFree error");
  if (k->eq != nullptr && MORVIK_libApeqXbandFree(k->eq) != 0) Say("ApeqXbandFree error");
  delete k;
  return 0;
}

int32_t MORVIK_libKaraokeReset(void* handle, int32_t sampleRate, int32_t channels, int32_t frameLength,
                               float gain) {
  if (handle == nullptr) return -1;
  auto* k = static_cast<Karaoke*>(handle);
  k->reverbSwitch = 1;
  k->eqSwitch = 1;
  // This reopens the room reverb with default gains and delay, so a parser has to run afterwards
  // to restore a preset.
  if (MORVIK_libVoiceReverbReset(k->reverb, sampleRate, channels, frameLength, gain) != 0) {
    Say("VoiceReverbReset error");
  }
  const int32_t rc = MORVIK_libApeqXbandReset(k->eq);
  if (rc != 0) Say("APEQ Reset error");
  return rc;
}

int32_t MORVIK_libKaraokeParser(void* handle, int32_t sampleRate, int32_t preset) {
  if (handle == nullptr) return -1;
  auto* k = static_cast<Karaoke*>(handle);
  const PresetModes m = Modes(preset, false);
  float freqs[KARAOKE_BANDS];
  // All bands scale with the rate here: at 16000 the 16000 Hz band lands near 5333 Hz. The top
  // band is thus a third of the rate, below the half-rate limit.
  for (int b = 0; b < KARAOKE_BANDS; ++b) freqs[b] = kCentresHz[b] * static_cast<float>(sampleRate) / 48000.0f;
  float gains[KARAOKE_EQ_GAINS] = {};
  k->reverbSwitch = m.sw;
  k->eqSwitch = m.sw;
  ConfigureReverb(k, sampleRate, m.reverb, kBuiltInReverb);
  return ConfigureEq(k, freqs, gains, sampleRate, m.eq);
}

int32_t MORVIK_libKaraokeParserUserDefinedIF(void* handle, int32_t sampleRate, int32_t preset, float* eqGains,
                                             float* reverbParams) {
  if (handle == nullptr || eqGains == nullptr || reverbParams == nullptr) return -1;
  auto* k = static_cast<Karaoke*>(handle);
  float freqs[KARAOKE_BANDS];
  const float half = static_cast<float>(sampleRate) / 2.0f;
  for (int b = 0; b < KARAOKE_BANDS; ++b) {
    freqs[b] = kCentresHz[b];
    // Bands below half the rate keep their frequency. At 16000 the 8000 and 16000 Hz bands move to
    // about 2667 and 5333 Hz and lose their gain, whichever preset is chosen.
    if (freqs[b] >= half) {
      freqs[b] = freqs[b] * static_cast<float>(sampleRate) / 48000.0f;
      eqGains[b] = 0.0f;
    }
  }
  const PresetModes m = Modes(preset, true);
  k->reverbSwitch = m.sw;
  k->eqSwitch = m.sw;
  ConfigureReverb(k, sampleRate, m.reverb, reverbParams);
  return ConfigureEq(k, freqs, eqGains, sampleRate, m.eq);
}

int32_t MORVIK_libKaraokeProc(void* handle, const float* in, float* out, int32_t count) {
  if (handle == nullptr || in == nullptr || out == nullptr || count < 0) return -1;
  auto* k = static_cast<Karaoke*>(handle);
  // Without its reverb (a failed Create) the instance copies rather than
  // leaving out unwritten.
  if (k->reverbSwitch == 1 && k->reverb != nullptr) {
    if (MORVIK_libVoiceReverbProc(k->reverb, in, out, count) != 0) Say("VoiceReverb Proc error");
  } else {
    // memmove, unlike memcpy, allows in and out to overlap.
    std::memmove(out, in, sizeof(float) * static_cast<size_t>(count));
  }
  if (k->eqSwitch == 1 && k->eq != nullptr) {
    const int32_t rc = MORVIK_libApeqXbandProc(k->eq, out, out, count);
    if (rc != 0) {
      Say("ApeqXband Proc error");
      return rc;
    }
  }
  return 0;
}

int32_t MORVIK_libWrapKaraokeCreate(void** handle) {
  if (handle == nullptr) return -1;
  auto* w = new (std::nothrow) WrapKaraoke();  // zero-filled
  *handle = w;
  return w == nullptr ? -1 : 0;
}

int32_t MORVIK_libWrapKaraokeFree(void* handle) {
  if (handle == nullptr) return -1;
  auto* w = static_cast<WrapKaraoke*>(handle);
  FreeInstances(w);
  delete w;
  return 0;
}

int32_t MORVIK_libWrapKaraokeParser(void* handle, int32_t sampleRate, int32_t channels, int32_t preset,
                                    int32_t frameLength) {
  return WrapParse(handle, sampleRate, channels, preset, frameLength,
                   [&](void* k) { return MORVIK_libKaraokeParser(k, sampleRate, preset); });
}

int32_t MORVIK_libWrapKaraokeParserUserDefinedIF(void* handle, int32_t sampleRate, int32_t channels,
                                                 int32_t preset, int32_t frameLength, float* eqGains,
                                                 float* reverbParams) {
  return WrapParse(handle, sampleRate, channels, preset, frameLength, [&](void* k) {
    return MORVIK_libKaraokeParserUserDefinedIF(k, sampleRate, preset, eqGains, reverbParams);
  });
}

int32_t MORVIK_libWrapKaraokeProc(void* handle, const int16_t* in, int16_t* out, int32_t count) {
  if (handle == nullptr || in == nullptr || out == nullptr || count < 0 || count > KARAOKE_WRAP_MAX_COUNT) return -1;
  auto* w = static_cast<WrapKaraoke*>(handle);
  if (w->channels == 0) return 0;
  const int32_t ch = w->channels;
  // A stereo count of 961 gives 480 frames, and the last element of out is left unwritten.
  const int32_t n = count / ch;
  int32_t rc = 0;
  for (int32_t c = 0; c < ch; ++c) {
    // A channel reads and writes its own interleaved positions only, so in may equal out, and both
    // channels can share the two buffers in turn.
    for (int32_t i = 0; i < n; ++i) w->bufin[i] = static_cast<float>(in[i * ch + c]) / 32768.0f;
    rc = MORVIK_libKaraokeProc(w->karaoke[c], w->bufin, w->bufout, n);
    for (int32_t i = 0; i < n; ++i) out[i * ch + c] = Saturate(w->bufout[i]);
  }
  return rc;
}

}  // extern "C"
