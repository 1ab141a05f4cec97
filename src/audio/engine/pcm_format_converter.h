// PCMFormat: a PCM block format a data listener can ask for; and
// PCMFormatConverter: converts raw engine PCM into that format (rate and
// channels through SilkResampler, block length through a frame ring) and,
// when asked, converts what the listener left in each block back into the
// raw format for the engine to use.
// Not synchronised: its owner (a formatted callbacker) serialises calls.
// Every stage is made on first need and reused; a change of the raw sample
// rate or channel count drops them all with their buffered audio.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/engine/audio_frame.h"
#include "audio/engine/audio_frame_ring_buffer.h"
#include "audio/engine/silk_resampler.h"

namespace zvmorvik::audio {

struct PCMFormat {
  PCMFormat() = default;
  PCMFormat(int32_t rate, int32_t ch, int32_t len) { SetFormat(rate, ch, len); }
  // All 0 for null; else rate and channels of the frame and its length in
  // samples per channel (0 when bits × channels is below 8).
  explicit PCMFormat(AudioFrame const* frame);

  // Stores each value, or 0 where it is invalid.
  void SetFormat(int32_t rate, int32_t ch, int32_t len);
  // True only when no field is valid.
  bool IsInvalid() const;
  // Each invalid field takes the fallback's when that is valid, else 0.
  void ValidateFormat(PCMFormat const& fallback);

  static bool IsValidSampleRate(int32_t rate);  // 16000, 32000, 44100, 48000
  static bool IsValidChannels(int32_t ch);      // 1, 2
  static bool IsValidLength(int32_t len);       // 160..8192

  bool operator==(PCMFormat const& other) const = default;

  int32_t sample_rate = 0;
  int32_t channels = 0;
  int32_t length = 0;  // samples per channel of one block
};

class PCMFormatConverter {
 public:
  class Callback {
   public:
    virtual ~Callback() = default;
    // One block in the requested format; the listener may change its bytes.
    virtual void OnFormattedPCM(AudioFrame& frame) = 0;
  };

  // None (and a warning) when `requested` has no valid field.
  static std::unique_ptr<PCMFormatConverter> Create(PCMFormat const& requested, Callback* callback,
                                                    bool convert_back, std::string const& tag);

  PCMFormatConverter(PCMFormat const& requested, Callback* callback, bool convert_back);
  PCMFormatConverter(const PCMFormatConverter&) = delete;
  PCMFormatConverter& operator=(const PCMFormatConverter&) = delete;
  virtual ~PCMFormatConverter();

  // Takes `raw` as the raw format (a new rate or channel count drops every
  // stage) and tells whether blocks need converting.
  bool NeedConvert(PCMFormat const& raw);
  bool NeedResample() const { return need_resample_; }
  bool NeedConvertLength() const { return need_length_; }

  // Converts one raw block and calls back once per output block (or with
  // the block itself when nothing needs converting).
  void WriteRawFormatPCM(AudioFrame& frame);
  // Converted-back raw blocks ready (0 without convert-back).
  int GetReadableRawFormatPCMFrameNumber();
  // One converted-back raw block described as the last written raw block;
  // an empty frame when none is ready. Borrows the converter's bytes until
  // its next call.
  AudioFrame ReadRawFormatPCM();

  PCMFormat const& requested_format() const { return requested_; }
  PCMFormat const& output_format() const { return output_; }
  PCMFormat const& raw_format() const { return raw_; }

 private:
  void ProcessOutputBlock(AudioFrame& block);
  void DropStages();
  int RawBlockBytes() const { return raw_.length * raw_.channels * 2; }
  int OutputBlockBytes() const { return output_.length * output_.channels * 2; }

  Callback* callback_;
  PCMFormat raw_;
  PCMFormat requested_;
  PCMFormat output_;
  AudioFrame template_;  // description of the last written raw block
  bool convert_back_;
  bool need_resample_ = false;
  bool need_length_ = false;
  std::unique_ptr<SilkResampler> forward_resampler_;
  std::unique_ptr<AudioFrame> forward_frame_;
  std::unique_ptr<AudioFrameRingBuffer> forward_ring_;
  std::unique_ptr<SilkResampler> backward_resampler_;
  std::unique_ptr<AudioFrameRingBuffer> backward_ring_;
  std::unique_ptr<AudioFrame> backward_frame_;
};

}  // namespace zvmorvik::audio
