/*
 * Mixes each sample with a reverberated, delayed copy of itself. Open builds the whole record with
 * defaults, SetReverb changes gains, reverberation time or delay, and Process sends a sample
 * through gverb_do, one or both delay lines and the dry/wet sum. The curOut fields carry values
 * between those calls, so their order within a frame matters. Reset reopens the record with
 * default settings, so earlier SetReverb values have to be applied again.
 */
#include "dsp/reverb/libireverb.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr float kMaxDelayTime = 3600.0f;

float* ZeroedFloats(size_t n) { return static_cast<float*>(std::calloc(n, sizeof(float))); }

// Until counter reaches delayLength the line fills and gives silence; after that a step swaps the
// incoming value with the one stored in the slot. Left and right share counter, so Process moves
// it by two per frame, the left line on even counts and the right on odd ones.
inline void DelayStep(myReverb* h, float* buf, float* cur) {
  if (h->counter < static_cast<uint64_t>(h->delayLength)) {
    buf[h->counter] = *cur;
    *cur = 0.0f;
  } else {
    const size_t i = static_cast<size_t>(h->counter % static_cast<uint64_t>(h->delayLength));
    const float out = buf[i];
    // Truncation is toward zero: 12.7 is stored as 12 and -12.7 as -12. Input on a −1..1 scale
    // would be almost wiped out here.
    buf[i] = std::trunc(*cur);
    *cur = out;
  }
  ++h->counter;
}

template <typename T>
bool SplitArgsValid(const T* a, const T* b, const T* c, int32_t count, int32_t frames, int32_t channels) {
  // The product is taken in 64 bits, so a huge frames value cannot wrap round and match count.
  return a != nullptr && b != nullptr && c != nullptr && channels == 2 && frames >= 1 &&
         static_cast<int64_t>(channels) * frames == count;
}

template <typename T>
void Split(const T* in, int32_t count, T* left, T* right, int32_t frames, int32_t channels) {
  if (!SplitArgsValid(in, left, right, count, frames, channels)) return;
  for (int32_t k = 0; k < frames; ++k) {
    left[k] = in[2 * k];
    right[k] = in[2 * k + 1];
  }
}

template <typename T>
void Merge(const T* left, const T* right, int32_t frames, T* out, int32_t count, int32_t channels) {
  if (!SplitArgsValid(left, right, out, count, frames, channels)) return;
  for (int32_t k = 0; k < frames; ++k) {
    out[2 * k] = left[k];
    out[2 * k + 1] = right[k];
  }
}

}  // namespace

extern "C" {

myReverb* MORVIK_LibIReverbOpen(int32_t rate, int32_t channels, int32_t frameLength, float delayTime) {
  // The negated range test also rejects a NaN delayTime, for which both comparisons are false.
  if (rate < 1 || rate > 48000 || (channels != 1 && channels != 2) || frameLength < 1 ||
      !(delayTime >= 0.0f && delayTime <= kMaxDelayTime)) {
    return nullptr;
  }
  myReverb* h = static_cast<myReverb*>(std::calloc(1, sizeof(myReverb)));
  if (h == nullptr) return nullptr;
  h->rate = rate;
  h->channels = channels;
  h->frameLength = frameLength;
  h->delayTime = delayTime;
  // The extra sample keeps the buffer non-empty when delayTime is 0; 48000 at 1 s gives 48001.
  h->delayBufSize = static_cast<int32_t>(static_cast<float>(rate) * delayTime + 1.0f);
  h->fDelayBufL = ZeroedFloats(static_cast<size_t>(h->delayBufSize));
  h->fDelayBufR = ZeroedFloats(static_cast<size_t>(h->delayBufSize));
  h->OutL = ZeroedFloats(static_cast<size_t>(frameLength));
  h->OutR = ZeroedFloats(static_cast<size_t>(frameLength));
  h->delayLength = 1;
  h->dryGain = 0.8f;
  h->wetGain = 1.0f;
  h->revTime = 8.0f;
  h->level = 0.1f;
  h->verb = gverb_new(rate, 300.0f, 66.0f, 8.0f, 0.1f, 15.0f, 0.75f, 0.1f, 0.0316f);
  if (h->fDelayBufL == nullptr || h->fDelayBufR == nullptr || h->OutL == nullptr || h->OutR == nullptr ||
      h->verb == nullptr) {
    MORVIK_LibIReverbClose(h);
    return nullptr;
  }
  return h;
}

myReverb* MORVIK_LibIReverbReset(myReverb** handle, int32_t rate, int32_t channels, int32_t frameLength,
                                 float delayTime) {
  if (handle == nullptr) return nullptr;
  // The old record is gone even when Open fails, so other copies of the pointer must not be used
  // afterwards.
  MORVIK_LibIReverbClose(*handle);
  *handle = MORVIK_LibIReverbOpen(rate, channels, frameLength, delayTime);
  return *handle;
}

void MORVIK_LibIReverbClose(myReverb* h) {
  if (h == nullptr) return;
  if (h->verb != nullptr) gverb_flush(h->verb);
  gverb_free(h->verb);
  std::free(h->fDelayBufL);
  std::free(h->fDelayBufR);
  std::free(h->OutL);
  std::free(h->OutR);
  std::free(h);
}

int32_t MORVIK_LibIReverbSetReverb(myReverb* h, int32_t setting, float value) {
  if (h == nullptr) return -1;
  switch (setting) {
    case 1:
      h->revTime = value * 16.2f;
      gverb_set_revtime(h->verb, h->revTime);
      break;
    case 2:
      // Values 0, 0.5 and 1 give a dry gain of 1, 0.8 and 0, and an early level of 1, 0.1 and 0.
      h->dryGain = 1.0f + 0.2f * value - 1.2f * value * value;
      h->level = 1.0f - 2.6f * value + 1.6f * value * value;
      h->verb->earlylevel = h->level;
      break;
    case 3:
      h->wetGain = 2.0f * value;
      break;
    case 4: {
      // A NaN value counts as 0; the length never exceeds the buffer.
      const float v = value > 1.0f ? 1.0f : (value > 0.0f ? value : 0.0f);
      int32_t length = static_cast<int32_t>(v * h->delayTime * static_cast<float>(h->rate) + 1.0f);
      if (length > h->delayBufSize) length = h->delayBufSize;
      h->delayLength = length < 1 ? 1 : length;
      h->counter = 0;
      // The lines alternate on the shared counter, so filling skips slots in each buffer. Zeroing
      // makes those slots read as silence instead of samples from before the change.
      std::memset(h->fDelayBufL, 0, sizeof(float) * static_cast<size_t>(h->delayBufSize));
      std::memset(h->fDelayBufR, 0, sizeof(float) * static_cast<size_t>(h->delayBufSize));
      break;
    }
    default:
      break;
  }
  return 0;
}

void MORVIK_DelayL(myReverb* h) { DelayStep(h, h->fDelayBufL, &h->curOutL); }
void MORVIK_DelayR(myReverb* h) { DelayStep(h, h->fDelayBufR, &h->curOutR); }

int32_t MORVIK_LibIReverbProcess(myReverb* h, const float* in, int32_t count, float* out, int32_t outCount) {
  if (h == nullptr || in == nullptr || out == nullptr || count < 1 ||
      static_cast<int64_t>(count) > static_cast<int64_t>(h->channels) * h->frameLength) {
    return -1;
  }
  if (h->channels == 1) {
    if (outCount < count) return -1;
    for (int32_t k = 0; k < count; ++k) {
      // x is read before out[k] is written, so in and out may be the same array.
      const float x = in[k];
      h->curIn = x;
      gverb_do(h->verb, &h->curOutL, &h->curOutR, x);
      MORVIK_DelayL(h);
      MORVIK_DelayR(h);
      const float l = h->curOutL * h->wetGain + x * h->dryGain;
      const float r = h->curOutR * h->wetGain + x * h->dryGain;
      h->OutL[k] = l;
      h->OutR[k] = r;
      out[k] = l;
    }
    return 0;
  }
  if (count % 2 != 0) return -1;
  const int32_t frames = count / 2;
  MORVIK_SplitChFloatIO(in, count, h->OutL, h->OutR, frames, 2);
  for (int32_t k = 0; k < frames; ++k) {
    const float xl = h->OutL[k];
    h->curInL = xl;
    // One reverberator serves both channels: it runs on the left sample, then on the right, and
    // the opposite output of each run is not mixed. DelayL has to come before the second run,
    // which overwrites curOutL.
    gverb_do(h->verb, &h->curOutL, &h->curOutR, xl);
    MORVIK_DelayL(h);
    h->OutL[k] = h->curOutL * h->wetGain + xl * h->dryGain;

    const float xr = h->OutR[k];
    h->curInR = xr;
    gverb_do(h->verb, &h->curOutL, &h->curOutR, xr);
    MORVIK_DelayR(h);
    h->OutR[k] = h->curOutR * h->wetGain + xr * h->dryGain;
  }
  // If outCount is not 2 · frames, out stays untouched, yet the reverberator and delay lines have
  // advanced and the result is still 0.
  MORVIK_MergechFloatIO(h->OutL, h->OutR, frames, out, outCount, 2);
  return 0;
}

int32_t MORVIK_LibIReverbGetChannelNum(const myReverb* h) { return h == nullptr ? -1 : h->channels; }

void MORVIK_SplitCh(const int16_t* in, int32_t count, int16_t* left, int16_t* right, int32_t frames,
                    int32_t channels) {
  Split(in, count, left, right, frames, channels);
}
void MORVIK_Mergech(const int16_t* left, const int16_t* right, int32_t frames, int16_t* out, int32_t count,
                    int32_t channels) {
  Merge(left, right, frames, out, count, channels);
}
void MORVIK_SplitChFloatIO(const float* in, int32_t count, float* left, float* right, int32_t frames,
                           int32_t channels) {
  Split(in, count, left, right, frames, channels);
}
void MORVIK_MergechFloatIO(const float* left, const float* right, int32_t frames, float* out, int32_t count,
                           int32_t channels) {
  Merge(left, right, frames, out, count, channels);
}

}  // extern "C"
