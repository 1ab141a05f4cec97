/*
 * Moves PCM blocks between the raw engine format and the one a listener asked for.
 * WriteRawFormatPCM describes each incoming frame, lets NeedConvert refresh the stored formats and
 * the two need flags, then runs the block through a resampler, a ring, both or neither. Every
 * converted block goes to ProcessOutputBlock, which calls the listener and, with convert-back on,
 * sends the same bytes through the mirrored backward stages. ReadRawFormatPCM then hands those
 * out, so reads depend on the flags and template left by the last write.
 */
#include "audio/engine/pcm_format_converter.h"

#include "base/log/zvc_log.h"

namespace zvmorvik::audio {
namespace {

constexpr char kLogFile[] = "AudioUtil/PCM_format_converter";

}  // namespace

// ---- PCMFormat ----

bool PCMFormat::IsValidSampleRate(int32_t rate) {
  return rate == 16000 || rate == 32000 || rate == 44100 || rate == 48000;
}
bool PCMFormat::IsValidChannels(int32_t ch) { return ch == 1 || ch == 2; }
bool PCMFormat::IsValidLength(int32_t len) { return len >= 160 && len <= 8192; }

PCMFormat::PCMFormat(AudioFrame const* frame) {
  if (frame == nullptr) return;
  // Bits of one sample across all channels: 16 bits in stereo is 32, or 4 bytes, so a 1920-byte
  // frame holds 480 samples per channel. Sums below 8 would make the divisor zero, hence the
  // length of 0.
  const int64_t bits_all = static_cast<int64_t>(frame->bits_per_sample) * frame->channels;
  const int32_t len = bits_all < 8 ? 0 : static_cast<int32_t>(frame->length / (bits_all / 8));
  SetFormat(static_cast<int32_t>(frame->sample_rate), static_cast<int32_t>(frame->channels), len);
}

// Zero marks a field as not given, which ValidateFormat later fills from the raw format.
void PCMFormat::SetFormat(int32_t rate, int32_t ch, int32_t len) {
  sample_rate = IsValidSampleRate(rate) ? rate : 0;
  channels = IsValidChannels(ch) ? ch : 0;
  length = IsValidLength(len) ? len : 0;
}

// A partly filled request must pass, because NeedConvert completes it; only a request with nothing
// usable is refused by Create.
bool PCMFormat::IsInvalid() const {
  return !IsValidSampleRate(sample_rate) && !IsValidLength(length) && !IsValidChannels(channels);
}

void PCMFormat::ValidateFormat(PCMFormat const& fallback) {
  if (!IsValidSampleRate(sample_rate)) {
    sample_rate = IsValidSampleRate(fallback.sample_rate) ? fallback.sample_rate : 0;
  }
  if (!IsValidChannels(channels)) channels = IsValidChannels(fallback.channels) ? fallback.channels : 0;
  if (!IsValidLength(length)) length = IsValidLength(fallback.length) ? fallback.length : 0;
}

// ---- PCMFormatConverter ----

std::unique_ptr<PCMFormatConverter> PCMFormatConverter::Create(PCMFormat const& requested, Callback* callback,
                                                               bool convert_back, std::string const& tag) {
  const bool invalid = requested.IsInvalid();
  zvf_log(invalid ? kLevelWarn : kLevelInfo, kLogFile, __LINE__, __func__,
          "%s [sample_rate:%d channels:%d length:%d]%s", tag.c_str(), requested.sample_rate, requested.channels,
          requested.length, invalid ? " invalid format!" : "");
  if (invalid) return nullptr;
  return std::make_unique<PCMFormatConverter>(requested, callback, convert_back);
}

PCMFormatConverter::PCMFormatConverter(PCMFormat const& requested, Callback* callback, bool convert_back)
    : callback_(callback), requested_(requested), convert_back_(convert_back) {}

PCMFormatConverter::~PCMFormatConverter() = default;

// The buffers were sized for, and the rings still hold, audio of the old rate and channel count,
// so none of it may meet blocks of the new format.
void PCMFormatConverter::DropStages() {
  forward_resampler_.reset();
  forward_frame_.reset();
  forward_ring_.reset();
  backward_resampler_.reset();
  backward_ring_.reset();
  backward_frame_.reset();
}

bool PCMFormatConverter::NeedConvert(PCMFormat const& raw) {
  if (raw.sample_rate == raw_.sample_rate && raw.channels == raw_.channels) {
    raw_.length = raw.length;  // a new block length alone keeps every stage
  } else {
    DropStages();
    zvf_log(kLevelInfo, kLogFile, __LINE__, __func__,
            "PCMFormatConverter raw format was changed to [sample_rate:%d channels:%d length:%d]", raw.sample_rate,
            raw.channels, raw.length);
    raw_ = raw;
  }
  // Rebuilt from the request on each call so that open fields follow the raw format. A request of
  // 16000 Hz alone, with raw 48000/2/480, becomes 16000/2/480.
  output_ = requested_;
  output_.ValidateFormat(raw_);
  // With both flags cleared the read side reports nothing ready.
  if (callback_ == nullptr) {
    need_resample_ = false;
    need_length_ = false;
    return false;
  }
  need_resample_ = (raw_.sample_rate != 0 && output_.sample_rate != 0 && raw_.sample_rate != output_.sample_rate) ||
                   (raw_.channels != 0 && output_.channels != 0 && raw_.channels != output_.channels);
  // Compares block durations by cross-multiplying, which avoids rounding. Raw 480 at 48000 against
  // 160 at 16000 gives 7680000 on both sides, so resampling alone is enough; 480 against 480 gives
  // 7680000 and 23040000, so the ring is needed too.
  need_length_ = static_cast<int64_t>(output_.sample_rate) * raw_.length !=
                 static_cast<int64_t>(raw_.sample_rate) * output_.length;
  return need_resample_ || need_length_;
}

void PCMFormatConverter::WriteRawFormatPCM(AudioFrame& frame) {
  if (callback_ == nullptr) return;
  if (!NeedConvert(PCMFormat(&frame))) {
    // The listener works on the engine's own frame here, so its changes need no reading back.
    callback_->OnFormattedPCM(frame);
    return;
  }
  template_.CopyInfo(&frame);

  AudioFrame* block = &frame;
  if (need_resample_) {
    if (!forward_resampler_) forward_resampler_ = std::make_unique<SilkResampler>();
    forward_resampler_->Config(raw_.sample_rate, raw_.channels, output_.sample_rate, output_.channels);
    if (!forward_frame_) {
      forward_frame_ = std::make_unique<AudioFrame>(forward_resampler_->GetOutputLengthInBytes(frame.length) * 3 / 2);
    }
    forward_frame_->length = 0;
    forward_resampler_->Resample(&frame, forward_frame_.get());
    block = forward_frame_.get();
  }

  if (need_length_) {
    if (!forward_ring_) forward_ring_ = std::make_unique<AudioFrameRingBuffer>();
    forward_ring_->Write(*block);
    const int bytes = OutputBlockBytes();
    // One write may yield no block or several. Stereo raw blocks of 480 samples are 1920 bytes, so
    // a 1024-sample output block of 4096 bytes needs three writes first; the remainder waits in
    // the ring.
    while (forward_ring_->GetReadableFrameNumber(bytes) > 0) {
      AudioFrame out = forward_ring_->Read(bytes);
      if (out.data == nullptr) break;
      ProcessOutputBlock(out);
    }
  } else {
    ProcessOutputBlock(*block);
  }
}

// The callback must run first, since the backward path converts whatever the listener left in the
// block.
void PCMFormatConverter::ProcessOutputBlock(AudioFrame& block) {
  callback_->OnFormattedPCM(block);
  if (!convert_back_) return;
  AudioFrame* back = &block;
  if (need_resample_) {
    if (!backward_resampler_) backward_resampler_ = std::make_unique<SilkResampler>();
    backward_resampler_->Config(output_.sample_rate, output_.channels, raw_.sample_rate, raw_.channels);
    if (!backward_frame_) {
      backward_frame_ = std::make_unique<AudioFrame>(backward_resampler_->GetOutputLengthInBytes(block.length) * 3 / 2);
    }
    // Without a ring this length doubles as the ready mark for the read side, and a block not read
    // by now is replaced.
    backward_frame_->length = 0;
    backward_resampler_->Resample(&block, backward_frame_.get());
    back = backward_frame_.get();
  }
  if (need_length_) {
    if (!backward_ring_) backward_ring_ = std::make_unique<AudioFrameRingBuffer>();
    backward_ring_->Write(*back);
  }
}

int PCMFormatConverter::GetReadableRawFormatPCMFrameNumber() {
  if (!convert_back_) return 0;
  if (need_length_) return backward_ring_ ? backward_ring_->GetReadableFrameNumber(RawBlockBytes()) : 0;
  // Resampling alone keeps a single converted block, so the count is 0 or 1.
  if (need_resample_) return backward_frame_ && backward_frame_->length > 0 ? 1 : 0;
  return 0;
}

AudioFrame PCMFormatConverter::ReadRawFormatPCM() {
  AudioFrame out;
  if (!convert_back_) return out;
  if (need_length_) {
    if (!backward_ring_) return out;
    out = backward_ring_->Read(RawBlockBytes());
  } else if (need_resample_ && backward_frame_ && backward_frame_->length > 0) {
    out = AudioFrame(backward_frame_->data, backward_frame_->length);
    // Marks the block as taken, so a second read before the next write returns an empty frame.
    backward_frame_->length = 0;
  }
  if (out.data == nullptr) return AudioFrame();
  out.CopyInfo(&template_);
  return out;
}

}  // namespace zvmorvik::audio
