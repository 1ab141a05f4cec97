/*
 * Turns a preset number or seven user values into settings, then runs mono frames through an
 * exciter followed by one of two paths: the room reverb, or an echo loop feeding the fdn stage.
 * Parser chooses the path through useRoomReverb and Proc obeys it. Create opens a room reverb at
 * fixed values, Reset reopens it for the real format, and Parser has to follow Reset because
 * reopening discards the room settings.
 */
#include "dsp/reverb/voice_reverb.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The room reverb Create opens: 48 kHz mono, 20 ms frames, 1 s delay line.
constexpr int32_t kOpenRate = 48000;
constexpr int32_t kOpenChannels = 1;
constexpr int32_t kOpenFrameLength = 960;
constexpr float kOpenDelayTime = 1.0f;

// The per-preset words of the interface record; the network's band edges
// and damping cutoff follow from the sample rate.
struct PresetRow {
  float excFreq1;
  float excFreq2;
  float excMix;
  float fdnMixGain;
  float echoFirstMs;
  float echoLastMs;
  float echoDecay;
  float dryDb;
  float wetDb;
  float passF[4];
  int32_t passI;
};

// Presets 1 to 8; 8 also serves every higher number. Preset 0 is built from
// the user's values.
constexpr PresetRow kPresets[8] = {
    {100, 50, 0.6324f, 0.9f, 15, 100, 0.99f, -31, -28, {0.5f, 0.5f, 0.5f, 0}, 0},
    {150, 60, 0.4f, 0.94f, 25, 150, 0.9f, -25, -22, {0.15f, 0.5f, 0.6f, 0.05f}, 1},
    {100, 20, 0.9486f, 0.95f, 45, 210, 0.98f, -25, -18, {0.4f, 0.8f, 0.2f, 0}, 1},
    {100, 20, 0.6324f, 0.97f, 210, 270, 0.99f, -20, -16, {0.5f, 0.5f, 0.5f, 0}, 0},
    {100, 50, 1.2648f, 0.7f, 2, 20, 0.9f, -24, -24, {0.5f, 0.5f, 0.5f, 0}, 0},
    {100, 50, 0, 0.7f, 2, 20, 0.9f, -24, -24, {0.05f, 0, 0.05f, 0}, 1},
    {100, 50, 0, 0.7f, 2, 20, 0.9f, -24, -24, {0.15f, 0.5f, 0.4f, 0}, 1},
    {200, 100, 0, 0.97f, 50, 300, 0.9f, -300, -300, {0.5f, 0.5f, 0.5f, 0}, 1},
};

void BuildRecord(VrebIfParams* p, int32_t sampleRate, uint32_t preset, const float u[7]) {
  std::memset(p, 0, sizeof(*p));
  p->mode = static_cast<int32_t>(preset);
  p->rate = sampleRate;
  const float fs = static_cast<float>(sampleRate);
  p->fdnSizeFactor = 3;
  // At 48000 these are 12000, 24 and 6960, the last being 4800 for preset 4.
  p->fdnFilterValue[0] = fs * 0.25f;
  p->fdnFilterValue[1] = fs * 0.0005f;
  p->fdnFilterValue[2] = fs * (preset == 4 ? 0.1f : 0.145f);
  PresetRow row;
  if (preset == 0) {
    // User values of 0.5 give 220 and 120 for the two exciter frequencies and 1.0 for its mix. The
    // final 1 selects the room reverb, which takes u[3] to u[6].
    row = PresetRow{u[1] * 400.0f + 20.0f, 220.0f - u[2] * 200.0f, 2.0f * u[0], 0.1f, 50, 300, 0.1f, -300, -300,
                    {u[3], u[4], u[5], u[6]}, 1};
  } else {
    // preset is unsigned, so a negative number converted by a caller is huge and also ends at row
    // 8.
    row = kPresets[(preset > 8 ? 8 : preset) - 1];
  }
  p->excFreq1 = row.excFreq1;
  p->excFreq2 = row.excFreq2;
  p->excMix = row.excMix;
  p->fdnMixGain = row.fdnMixGain;
  p->echoFirstMs = row.echoFirstMs;
  p->echoLastMs = row.echoLastMs;
  p->echoDecay = row.echoDecay;
  p->dryDb = row.dryDb;
  p->wetDb = row.wetDb;
  for (int i = 0; i < 4; ++i) p->passF[i] = row.passF[i];
  p->passI = row.passI;
}

void Report(const char* message) { std::printf("%s\n", message); }

}  // namespace

extern "C" {

int32_t MORVIK_libVoiceReverbCreate(VoiceReverbState** handle) {
  if (handle == nullptr) return -1;
  *handle = nullptr;
  auto* st = static_cast<VoiceReverbState*>(std::calloc(1, sizeof(VoiceReverbState)));
  if (st == nullptr) return -1;
  // The handle is published only once the room reverb exists, so a failed Create leaves the caller
  // with null.
  st->roomReverb = MORVIK_LibIReverbOpen(kOpenRate, kOpenChannels, kOpenFrameLength, kOpenDelayTime);
  if (st->roomReverb == nullptr) {
    std::free(st);
    return -1;
  }
  *handle = st;
  return 0;
}

int32_t MORVIK_libVoiceReverbFree(VoiceReverbState* handle) {
  if (handle == nullptr || handle->roomReverb == nullptr) return -1;
  MORVIK_LibIReverbClose(handle->roomReverb);
  std::free(handle);
  return 0;
}

int32_t MORVIK_libVoiceReverbReset(VoiceReverbState* handle, int32_t sampleRate, int32_t channels,
                                   int32_t frameLength, float delayTime) {
  if (handle == nullptr) return -1;
  // The first stage that fails ends the call, leaving the later ones and the room reverb as they
  // were.
  int32_t code = MORVIK_VrebExcInit(&handle->exciter);
  if (code != 0) return code;
  code = MORVIK_VrebEchoInit(&handle->echo);
  if (code != 0) return code;
  code = MORVIK_VrebFdnInit(&handle->fdn);
  if (code != 0) return code;
  if (handle->roomReverb == nullptr) return -1;
  // A failed reopen leaves the handle null; Proc and Free then refuse it.
  if (MORVIK_LibIReverbReset(&handle->roomReverb, sampleRate, channels, frameLength, delayTime) == nullptr) {
    return -1;
  }
  return 0;
}

int32_t MORVIK_libVoiceReverbParser(VoiceReverbState* handle, int32_t sampleRate, uint32_t preset, float u0,
                                    float u1, float u2, float u3, float u4, float u5, float u6) {
  if (handle == nullptr) return -1;
  const float user[7] = {u0, u1, u2, u3, u4, u5, u6};
  VrebIfParams record;
  BuildRecord(&record, sampleRate, preset, user);
  VrebParams params;
  // Zeroed first, so fields the parser does not fill reach the Set calls and gains below as 0.
  std::memset(&params, 0, sizeof(params));
  if (MORVIK_VrebIfParser(&params, &record) != 0) Report("Vreb Parser Interface Parser Failed");

  // Init precedes Set for the three stages so that the new settings are applied to a fresh state.
  // Failures are printed and the remaining steps still run.
  if (MORVIK_VrebExcInit(&handle->exciter) != 0) Report("Vreb Parser Init Failed:Exc");
  if (MORVIK_VrebEchoInit(&handle->echo) != 0) Report("Vreb Parser Init Failed:Echo");
  if (MORVIK_VrebFdnInit(&handle->fdn) != 0) Report("Vreb Parser Init Failed:Fdn");
  if (MORVIK_VrebExcSet(&handle->exciter, &params) != 0) Report("Vreb Parser Set Failed:Exc");
  if (MORVIK_VrebEchoSet(&handle->echo, &params) != 0) Report("Vreb Parser Set Failed:Echo");
  if (MORVIK_VrebFdnSet(&handle->fdn, &params) != 0) Report("Vreb Parser Set Failed:Fdn");

  // The dry gain serves as the feedback gain of the echo loop, and the wet gain scales the fdn
  // output.
  handle->echoFeedbackGain = params.dryGain;
  handle->fdnOutputGain = params.wetGain;
  handle->useRoomReverb = params.passI;
  // passF[0] goes to setting 1 and so on: 0.15 there means 2.43 s of reverberation. Setting 4 also
  // clears the room reverb's delay lines.
  for (int32_t setting = 1; setting <= 4; ++setting) {
    MORVIK_LibIReverbSetReverb(handle->roomReverb, setting, params.passF[setting - 1]);
  }
  return 0;
}

int32_t MORVIK_libVoiceReverbProc(VoiceReverbState* handle, const float* in, float* out, int32_t n) {
  if (handle == nullptr || in == nullptr || out == nullptr) return -1;
  // The exciter fills out, and both paths work on it in place. Its code is held back to the end,
  // so a failure still lets the frame be processed.
  const int32_t code = MORVIK_VrebExcFbProc(&handle->exciter, in, out, n);
  if (handle->roomReverb == nullptr) return -1;
  if (handle->useRoomReverb != 0) {
    if (MORVIK_LibIReverbGetChannelNum(handle->roomReverb) > 1) return -1;
    // The room reverb truncates its delayed signal to whole numbers, so samples in −1..1 would
    // lose nearly everything; 0.5 goes in as 16384.
    for (int32_t i = 0; i < n; ++i) out[i] *= 32768.0f;
    // If the frame is refused, for example because n exceeds the opened frame length, out keeps
    // the exciter's result and is simply scaled back.
    MORVIK_LibIReverbProcess(handle->roomReverb, out, n, out, n);
    for (int32_t i = 0; i < n; ++i) out[i] *= 3.0517578e-05f;
  } else {
    float f = handle->echoFeedback;
    for (int32_t i = 0; i < n; ++i) {
      const float x = out[i];
      // The echo hears the feedback of the previous sample, while the output and the fdn use the
      // new one, so f must be updated between them. With x 0.1, echo output 0.2 and feedback gain
      // 0.5, f becomes 0.1 and the fdn receives 0.2.
      const float e = MORVIK_VrebEchoProc(&handle->echo, x + f);
      f = handle->echoFeedbackGain * e;
      out[i] = f + x + handle->fdnOutputGain * MORVIK_VrebFdnProc(&handle->fdn, x + f);
    }
    // Stored so that the loop continues without a break in the next frame.
    handle->echoFeedback = f;
  }
  if (code != 0) {
    Report("Vreb Proc Failed");
    return code;
  }
  return 0;
}

}  // extern "C"
