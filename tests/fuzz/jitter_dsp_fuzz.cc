// The jitter buffer's signal processing and the resamplers on whatever a
// decoder may hand them: any length, rate, channel count and sample values.
// The first byte picks the entry: accelerate, preemptive expand, expand then
// merge, the voice-activity detectors, the fixed-ratio resamplers or the
// stream resampler. Outputs stay within what each entry promises.
#include <cstring>
#include <vector>

#include "audio/engine/audio_frame.h"
#include "audio/engine/pcm_frame_util.h"
#include "audio/engine/silk_resampler.h"
#include "audio/jitter/accelerate.h"
#include "audio/jitter/audio_multi_vector.h"
#include "audio/jitter/background_noise.h"
#include "audio/jitter/expand.h"
#include "audio/jitter/merge.h"
#include "audio/jitter/post_decode_vad.h"
#include "audio/jitter/preemptive_expand.h"
#include "audio/jitter/random_vector.h"
#include "audio/jitter/signal_processing_library.h"
#include "audio/jitter/sync_buffer.h"
#include "audio/jitter/vad_core.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_target.h"

using namespace zvmorvik;

namespace {

// Every rate is a whole multiple of 8000, which ExpandMerge relies on: fs / 8000 gives exactly 1,
// 2, 4 or 6.
constexpr int kRates[] = {8000, 16000, 32000, 48000};

// Sized by the bytes actually received, not by max, so callers must cope with a short or empty
// result. An odd last byte is dropped: 7 bytes give 3 samples.
std::vector<int16_t> Samples(kivo::fuzz::FuzzInput& in, size_t max) {
  const std::vector<uint8_t> bytes = in.Bytes(max * 2);
  std::vector<int16_t> out(bytes.size() / 2);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

void TimeStretchEntries(kivo::fuzz::FuzzInput& in, bool accelerate) {
  const int fs = kRates[in.U8() % 4];
  const size_t channels = in.Range(1, 4);
  const bool fast = in.U8() & 1;
  // Read in both modes though only the preemptive expand uses it, so the samples start at the same
  // input offset either way. It is not tied to the number of samples that follow.
  const size_t old_length = in.U16();
  // Room for 60 ms per channel at 48 kHz, or 360 ms at 8 kHz. The count is not trimmed to whole
  // frames.
  std::vector<int16_t> pcm = Samples(in, 48 * 60 * channels);
  BackgroundNoise bgn(channels);
  AudioMultiVector out(channels);
  size_t change = 0;
  if (accelerate) {
    Accelerate stretch(fs, channels, bgn);
    // out.Size() counts samples of one channel while pcm is interleaved, hence the multiplication
    // in the check. An error result is exempt from it.
    const auto r = stretch.Process(pcm.data(), pcm.size(), fast, &out, &change);
    // Accelerating never lengthens the audio.
    if (r != TimeStretch::kError) FUZZ_CHECK(out.Size() * channels <= pcm.size());
  } else {
    PreemptiveExpand stretch(fs, channels, bgn, 0);
    (void)stretch.Process(pcm.data(), pcm.size(), old_length, &out, &change);
  }
}

// Expand and merge share one sync buffer, and merge also holds the expand object, so the history
// must be in place before either runs.
void ExpandMerge(kivo::fuzz::FuzzInput& in) {
  const int fs = kRates[in.U8() % 4];
  const size_t channels = in.Range(1, 2);
  const size_t fs_mult = static_cast<size_t>(fs / 8000);
  const size_t sync_length = in.Range(1, 600) * fs_mult;
  SyncBuffer sync(channels, sync_length);
  BackgroundNoise bgn(channels);
  RandomVector random;
  random.Reset();
  Expand expand(&bgn, &sync, &random, fs, channels);
  Merge merge(fs, channels, &expand, &sync);
  const std::vector<int16_t> history = Samples(in, sync_length * channels);
  // Deinterleaves the history: with 2 channels, sample 5 goes to channel 1 at position 2. Asking
  // for at most sync_length * channels samples keeps i / channels inside the buffer.
  for (size_t i = 0; i < history.size(); ++i) sync[i % channels][i / channels] = history[i];
  sync.set_next_index(in.Range(0, static_cast<uint32_t>(sync_length)));
  const int rounds = static_cast<int>(in.Range(1, 3));
  // Each round's concealment is dropped; what counts is running the same expand object repeatedly
  // before merge uses it.
  for (int r = 0; r < rounds; ++r) {
    AudioMultiVector concealment(channels);
    (void)expand.Process(&concealment);
  }
  std::vector<int16_t> next = Samples(in, 48 * 30 * channels);
  // Trims to whole frames: 7 samples with 2 channels become 6. The result may be empty.
  next.resize(next.size() - next.size() % channels);
  std::vector<int16_t> mute(channels, static_cast<int16_t>(in.Range(0, 16384)));
  AudioMultiVector out(channels);
  // The returned count is per channel and equals out.Size() because out starts empty.
  const size_t added = merge.Process(next.data(), next.size(), mute.data(), &out);
  FUZZ_CHECK(out.Size() == added);
}

void Vads(kivo::fuzz::FuzzInput& in) {
  const int fs = kRates[in.U8() % 4];
  const int mode = static_cast<int>(in.Range(0, 3));
  std::vector<int16_t> pcm = Samples(in, 48 * 30);
  WebRtcVadInst* vad = WebRtcVad_Create();
  // The order matters: the detector is initialised, then given its mode, and processes audio only
  // if both succeed.
  if (vad != nullptr && WebRtcVad_Init(vad) == 0 && WebRtcVad_set_mode(vad, mode) == 0) {
    const int r = WebRtcVad_Process(vad, fs, pcm.data(), pcm.size());
    // Zero means the rate and length fit, such as 80 samples at 8 kHz. Other lengths still go
    // through Process, but their result is not checked.
    if (WebRtcVad_ValidRateAndFrameLength(fs, pcm.size()) == 0) FUZZ_CHECK(r == 0 || r == 1);
  }
  WebRtcVad_Free(vad);
  PostDecodeVad post;
  post.Enable();
  post.Update(pcm.data(), pcm.size(), (in.U8() & 1) ? kSpeech : kComfortNoise, false, fs);
}

void FixedResamplers(kivo::fuzz::FuzzInput& in) {
  std::vector<int16_t> pcm = Samples(in, 480);
  // The resamplers work on fixed 10 ms blocks, up to 480 samples at 48 kHz, so short input is
  // padded with zeros.
  pcm.resize(480);
  std::vector<int16_t> out(480 + 16);
  // The sum of the two scratch sizes, so the one buffer is at least as long as either and all four
  // calls can reuse it.
  std::vector<int32_t> tmp(kWebRtcSplResample48khzTo16khzScratch + kWebRtcSplResample8khzTo48khzScratch);
  WebRtcSpl_State48khzTo16khz a;
  WebRtcSpl_ResetResample48khzTo16khz(&a);
  WebRtcSpl_Resample48khzTo16khz(pcm.data(), out.data(), &a, tmp.data());
  WebRtcSpl_State16khzTo48khz b;
  WebRtcSpl_ResetResample16khzTo48khz(&b);
  WebRtcSpl_Resample16khzTo48khz(pcm.data(), out.data(), &b, tmp.data());
  WebRtcSpl_State48khzTo8khz c;
  WebRtcSpl_ResetResample48khzTo8khz(&c);
  WebRtcSpl_Resample48khzTo8khz(pcm.data(), out.data(), &c, tmp.data());
  WebRtcSpl_State8khzTo48khz d;
  WebRtcSpl_ResetResample8khzTo48khz(&d);
  WebRtcSpl_Resample8khzTo48khz(pcm.data(), out.data(), &d, tmp.data());
}

void StreamResampler(kivo::fuzz::FuzzInput& in) {
  // The last two entries, like a channel count of 0, are there to try unusable configurations;
  // Resample is called whatever Config makes of them.
  static const int kAnyRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 96000, 0, 7};
  audio::SilkResampler resampler;
  const int in_rate = kAnyRates[in.U8() % 12];
  const int in_channels = static_cast<int>(in.Range(0, 3));
  const int out_rate = kAnyRates[in.U8() % 12];
  const int out_channels = static_cast<int>(in.Range(0, 3));
  resampler.Config(in_rate, in_channels, out_rate, out_channels);
  while (!in.empty()) {
    // The length is read anew on each pass, so the loop moves through the input even when it comes
    // out as 0, as 4096 does.
    std::vector<int16_t> pcm = Samples(in, in.U16() % 4096);
    AudioFrame frame = kivo::test::PcmFrame(pcm, static_cast<uint32_t>(in_rate), static_cast<uint32_t>(in_channels));
    AudioFrame out;
    resampler.Resample(&frame, &out);
    FUZZ_CHECK(out.length >= 0 && out.length <= out.capacity);
    (void)resampler.GetExactOutputLengthInBytes(static_cast<int>(pcm.size() * 2));
  }
}

}  // namespace

KIVO_FUZZ_TARGET(jitter_dsp) {
  kivo::fuzz::FuzzInput in(data, size);
  // Byte 8, for example, gives 2 and runs ExpandMerge. Changing the divisor or the case order
  // would send existing corpus inputs to other entries.
  switch (in.U8() % 6) {
    case 0: TimeStretchEntries(in, true); break;
    case 1: TimeStretchEntries(in, false); break;
    case 2: ExpandMerge(in); break;
    case 3: Vads(in); break;
    case 4: FixedResamplers(in); break;
    default: StreamResampler(in); break;
  }
  return 0;
}
