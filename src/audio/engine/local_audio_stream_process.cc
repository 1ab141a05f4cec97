// The processing pass of the local stream and the operations that configure
// it; everything here runs under the stream lock, the operations on
// "LocalAudioStreamThread", the pass there or in line on a marked capture
// thread (OnFECPacket from inside the FEC encoder's call in the pass).
#include <algorithm>
#include <cstring>

#include "audio/codec/audio_codec_factory.h"
#include "audio/codec/audio_codec_types.h"
#include "audio/engine/audio_delay_ledger.h"
#include "audio/engine/audio_statistics.h"
#include "audio/engine/audio_stream_preprocessor.h"
#include "audio/engine/audio_track.h"
#include "audio/engine/formatted_data_callbackers.h"
#include "audio/engine/local_audio_stream.h"
#include "audio/engine/pcm_utils.h"
#include "audio/engine/ulma_packager.h"
#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"

// Turns queued capture audio into published packets. Each pass repeats one chain until the capture
// track has no more to give: read 20 ms, mix in the extra tracks, store the result in
// mixed_track_, then cut encoder-sized frames from it to encode, pack and protect with FEC.
// mixed_track_ separates the fixed mixing step from the encoder's own frame length. mix_frame_,
// encode_input_frame_, encoded_frame_ and packed_frame_ are members reused from round to round, so
// each step relies on what the step before left in them. The remaining operations swap or retune
// the encoder, packager, FEC encoder and track map between passes.
#define LAS_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace zvmorvik::audio {
namespace {

constexpr const char* kTag = "AudioEngine:LocalAudioStream";
constexpr uint32_t kPcmForEncoding = 6;

// The packet header labels 8, 16, 32 and 48 kHz only.
bool HeaderCanLabelRate(int rate) {
  // RateIndex returns 0 for 8000 as well as for a rate it does not know, so 8000 has to be
  // accepted by itself; 44100, for example, is refused.
  return rate == 8000 || UlmaPackager::RateIndex(static_cast<uint32_t>(rate)) != 0;
}

// The packet header describes 20 and 40 ms frames only.
bool HeaderCanLabelFrameLength(int frame_len_ms) {
  return frame_len_ms == 20 || frame_len_ms == 40;
}

}  // namespace

void LocalAudioStream::DoProcess() {
  if (state_.load() == kStateStopped) {
    // One pass per captured frame: paced like every per-frame line.
    if (stopped_pass_cnt_++ % kLogInterval == 0) {
      LAS_LOG(kLevelInfo, "%s can not work know, paused:%d track size:%d ", kTag, 3,
              static_cast<int>(tracks_.size()));
    }
    return;
  }
  CheckThreadOverload();
  int n = DoMix();
  if (n < 1) {
    ++mix_fail_cnt_;
    // Tested after the increment, so the 1st, 3001st, 6001st failure is logged. Passes that DoMix
    // ends early, as while paused, count here too.
    if (mix_fail_cnt_ % kLogInterval == 1) {
      LAS_LOG(kLevelWarn, "%s no audio data got from AudioTrack do_mix_audio_data_fail_count_:%u",
              kTag, mix_fail_cnt_);
    }
    return;
  }
  // A pass has to drain the backlog, because captures that arrive while a pass is pending post no
  // further one: with 60 ms queued, the loop can go round three times. DoMix returning less than 1
  // is the only way out.
  do {
    publish_volume_.Process(&mix_frame_);
    CalcMixDataVolume();
    DoEncode();
    n = DoMix();
  } while (n >= 1);
}

// Builds one 20 ms block in mix_frame_ and appends it to mixed_track_. Returns the capture track's
// read result when a block was made, and a value below 1 when there is nothing to encode, which
// ends the loop in DoProcess.
int LocalAudioStream::DoMix() {
  if (encoder_enabled_ && encoder_) {
    const AudioEncoderParams p = encoder_->GetParam();
    mix_frame_.sample_rate = static_cast<uint32_t>(p.sample_rate);
    mix_frame_.channels = static_cast<uint32_t>(p.channels);
    mix_frame_.bits_per_sample = static_cast<uint32_t>(p.bits_per_sample);
  } else {
    // PCM publishing, or an encoder that could not be made: mix in the
    // publish format (nothing is encoded either way).
    mix_frame_.sample_rate = mix_sample_rate_;
    mix_frame_.channels = mix_channels_;
    mix_frame_.bits_per_sample = mix_bits_;
  }
  // The read is requested by duration, so the byte-count request is switched off: 20 ms of 48 kHz
  // mono 16-bit audio comes to 1920 bytes.
  mix_frame_.frame_len_ms = kMixFrameLenMs;
  mix_frame_.use_request_bytes = 0;
  mix_frame_.request_bytes = 0;
  // Before the first Start there is no format to mix in: the capture stays
  // queued until one is known.
  if (mix_frame_.sample_rate == 0 || mix_frame_.channels == 0 || mix_frame_.bits_per_sample == 0) {
    return 0;
  }
  const int n = capture_track_->ReadData(&mix_frame_, [this](AudioFrame* produced) {
    mix_frame_.Deepcopy(*produced);
  });
  // The mix carries its capture time to the encoder through the mixed track.
  double captured_ms = mix_frame_.timestamp_ms;
  if (n >= 1) capture_track_->LastReadCaptureMs(&captured_ms);
  // Checked after the read, so capture keeps being consumed during a pause. Clearing the track and
  // the preprocessor's cache keeps audio from the pause out of what is published after Resume.
  if (state_.load() == kStatePaused) {
    capture_track_->Clear();
    preprocessor_->ClearCache();
    return 0;
  }
  if (n < 1) return n;
  // In mix mode a block goes out only if every track can fill it. If one of them holds just 10 ms,
  // this capture block and all that is queued behind it are discarded, so the microphone does not
  // build up delay while waiting for the tracks.
  if (mix_mode_.load() && !IsAllAudioTrackDataEnough()) {
    capture_track_->Clear();
    preprocessor_->ClearCache();
    return 0;
  }
  // Listeners here get the capture before other tracks are mixed in and before the mute. They
  // receive mix_frame_ itself, so a change they make to its samples goes on into the mix.
  CallbackEffectProcessedData(&mix_frame_);
  for (auto& [id, track] : tracks_) {
    if (!track) continue;
    mix_frame_.use_request_bytes = 0;
    track->ReadData(&mix_frame_, [this](AudioFrame* produced) {
      if (produced->length == 0 || produced->data == nullptr || mix_frame_.data == nullptr) return;
      // Only the overlap is mixed: if the mix holds 3840 bytes and a track yields 1920, the second
      // half stays as it was. A longer track block must not write past the end of mix_frame_.
      const int bytes = std::min(produced->length, mix_frame_.length);
      zvf_mix_audio(reinterpret_cast<int16_t*>(mix_frame_.data),
                    reinterpret_cast<const int16_t*>(produced->data),
                    static_cast<unsigned>(bytes));
    });
  }
  // Muting zeroes the samples instead of dropping the block, so encoding and packet output carry
  // on with silence. It comes after the track loop so that the tracks' sound is silenced as well.
  if (mute_.load() && mix_frame_.data != nullptr && mix_frame_.length > 0) {
    std::memset(mix_frame_.data, 0, static_cast<size_t>(mix_frame_.length));
  }
  CallbackMixedData(&mix_frame_);
  mixed_track_->WriteDataCapturedAt(&mix_frame_, captured_ms);
  return n;
}

bool LocalAudioStream::IsAllAudioTrackDataEnough() {
  if (!mix_mode_.load()) return true;
  // Mix mode without tracks counts as not ready, so DoMix produces nothing until a track is added.
  if (tracks_.empty()) return false;
  for (auto& [id, track] : tracks_) {
    if (!track || track->AvailableReadDurationInMs() < kMixFrameLenMs) return false;
  }
  return true;
}

void LocalAudioStream::CallbackEffectProcessedData(AudioFrame* frame) {
  for (const auto& entry : effect_processed_callbacks_) {
    // An entry whose listener is gone is skipped but stays in the list.
    if (auto callback = entry.lock()) callback->OnCaptureData(frame);
  }
}

void LocalAudioStream::CallbackMixedData(AudioFrame* frame) {
  for (const auto& entry : mixed_callbacks_) {
    if (auto callback = entry.lock()) callback->OnCaptureData(frame);
  }
}

void LocalAudioStream::CalcMixDataVolume() {
  if (mix_frame_.data == nullptr || mix_frame_.length < 2) return;
  mix_level_meter_.SetCalParams(mix_frame_.sample_rate, mix_frame_.channels);
  const int level = mix_level_meter_.CalculateLevel(reinterpret_cast<const int16_t*>(mix_frame_.data),
                                                    static_cast<unsigned>(mix_frame_.length / 2));
  // Keeps the peak, not the latest value: blocks at levels 20, 35 and 30 leave 35.
  if (level > 0 && static_cast<uint32_t>(level) > highest_mix_level_.load(std::memory_order_relaxed)) {
    highest_mix_level_.store(static_cast<uint32_t>(level), std::memory_order_relaxed);
  }
}

// Encodes as many whole encoder frames as mixed_track_ holds; a remainder waits for later blocks.
// With a 40 ms encoder frame, one 20 ms block yields nothing and the second completes the frame.
void LocalAudioStream::DoEncode() {
  if (encoder_enabled_ && !encoder_) {
    // Paced: a stream whose encoder could not be made would log every pass.
    if (no_encoder_cnt_++ % kLogInterval == 0) {
      LAS_LOG(kLevelError, "%s audio encoder is nullptr!", kTag);
    }
    return;
  }
  ++encode_pass_cnt_;
  if (encode_pass_cnt_ % kLogInterval == 1) {
    LAS_LOG(kLevelInfo, "%s DoEncode do_encode_cnt_:%u", kTag, encode_pass_cnt_);
  }
  if (!encoder_enabled_) return;

  int frame_bytes = encoder_->GetFrameLength();
  while (frame_bytes > 0 && mixed_track_->AvailableReadSize() >= frame_bytes) {
    encode_input_frame_.CopyInfo(&mix_frame_);
    encode_input_frame_.request_bytes = static_cast<uint32_t>(frame_bytes);
    encode_input_frame_.use_request_bytes = 1;
    const int channels = encoder_->GetParam().channels;
    if (channels >= 1) {
      // Bytes to samples per channel, at 2 bytes a sample: 3840 bytes in stereo give 3840 / 2 / 2
      // = 960.
      encode_input_frame_.samples_per_channel = static_cast<uint32_t>(frame_bytes / 2 / channels);
    }
    // Leaving the loop matters here: a read that takes nothing could leave the available size
    // unchanged, and the loop would spin while holding the stream lock.
    if (mixed_track_->UnsafeReadData(&encode_input_frame_) < 1) break;
    // The ledger times the frame from its first sample's capture; the
    // frame's own stamp is the track's running count and may sit tens of
    // ms off it.
    double captured_ms = encode_input_frame_.timestamp_ms;
    mixed_track_->LastReadCaptureMs(&captured_ms);
    AudioDelayLedger::MarkCaptured(AudioDelayLedger::kEncoderInput, captured_ms);
    // The number is used up even if the encode below fails, and it wraps from 65535 to 0.
    encode_input_frame_.seq = seq_++;
    encode_input_frame_.data_type = kPcmForEncoding;

    // Processed-data tap: the PCM about to be encoded.
    if (auto callback = processed_data_callback_.lock()) {
      // AAC frames go straight to the listener. For other codecs the locked listener only decides
      // whether the frame is handed to processed_callbacker_.
      if (audio_format_ == kZVEAudioCodecFormatAAC) {
        callback->OnCaptureData(&encode_input_frame_);
      } else {
        processed_callbacker_->Process(&encode_input_frame_);
      }
    }
    if (!EncodeAudioFrame(encode_input_frame_, encoded_frame_)) {
      // The PCM of a failed frame has already been taken from mixed_track_, so it is skipped, not
      // retried.
      frame_bytes = encoder_->GetFrameLength();
      continue;
    }
    if (auto callback = encoded_data_callback_.lock()) {
      ++encoded_callback_cnt_;
      if (encoded_callback_cnt_ % kLogInterval == 1) {
        LAS_LOG(kLevelInfo, "%s OnEncodedData encoded_data_callback_cnt_:%u do_encode_cnt_:%u",
                kTag, encoded_callback_cnt_, encode_pass_cnt_);
      }
      // This listener gets the encoder's bytes before the hook below can replace them.
      callback->OnEncodedData(&encoded_frame_);
    }
    // Did-encode hook: the packet carries the bytes it leaves.
    std::shared_ptr<morvik::basic::ZVCodecDataProcessingCallback> hook;
    {
      // The hook is copied out under the lock and called after it is released, so a slow hook does
      // not block threads that need hook_params_.
      std::lock_guard<std::mutex> lock(hook_mutex_);
      hook = hook_params_.callback.lock();
    }
    if (hook && encoded_frame_.data != nullptr) {
      hook_scratch_.SetData(encoded_frame_.data, static_cast<size_t>(encoded_frame_.length));
      if (hook->didEncodeAudio(hook_scratch_)) {
        encoded_frame_.SetBuffer(hook_scratch_.data(), static_cast<int>(hook_scratch_.size()),
                                 false);
      }
    }
    // Taken after the hook, so the statistics count the size the hook left.
    statistics_->SetEncodedSize(static_cast<unsigned>(encoded_frame_.length));

    bool packed = false;
    if (packing_ && packager_) {
      // The energy is the peak absolute sample of the PCM that went into the encoder, since the
      // encoded bytes say nothing about loudness. Length / 2 turns bytes into 16-bit samples.
      encoded_frame_.energy = static_cast<uint16_t>(zvg_max_abs_value_s16(
          reinterpret_cast<const int16_t*>(encode_input_frame_.data),
          static_cast<size_t>(encode_input_frame_.length / 2)));
      // packed_frame_ still holds the previous packet. Without this reset, a call that packs
      // nothing would look like a success and send the old packet again.
      packed_frame_.length = 0;
      packager_->PackEncodedFrame(encoded_frame_, packed_frame_);
      packed = packed_frame_.data != nullptr && packed_frame_.length > 0;
      if (!packed) {
        // Nothing to send: the one-shot extra data waits for the next
        // packed frame and no empty frame goes to the listener.
        if (pack_fail_cnt_++ % kLogInterval == 0) {
          LAS_LOG(kLevelError, "%s PackEncodedFrame made no packet [encoded length:%d] [failures:%u]", kTag,
                  encoded_frame_.length, pack_fail_cnt_);
        }
      } else {
        {
          std::lock_guard<std::mutex> lock(extra_data_mutex_);
          if (!extra_data_.empty()) {
            // The extra data rides on one packet only. The member is then replaced by a new empty
            // buffer, so the next frame's empty() test does not depend on the moved-from state.
            packed_frame_.extra_data = std::move(extra_data_);
            extra_data_ = ZVCopyOnWriteBuffer();
          } else {
            packed_frame_.extra_data = ZVCopyOnWriteBuffer();
          }
        }
        if (auto callback = packed_data_callback_.lock()) {
          ++packed_callback_cnt_;
          if (packed_callback_cnt_ % kLogInterval == 1) {
            LAS_LOG(kLevelInfo,
                    "%s OnEncodedDataPackWithULMAHeader ulma_encoded_data_callback_cnt_:%u "
                    "do_encode_cnt_:%u",
                    kTag, packed_callback_cnt_, encode_pass_cnt_);
          }
          callback->OnEncodedDataPackWithULMAHeader(&packed_frame_);
          AudioDelayLedger::Mark(AudioDelayLedger::kPacketOut, encode_input_frame_.timestamp_ms);
          AudioDelayLedger::MarkCaptured(AudioDelayLedger::kPacketOutCaptured, captured_ms);
        }
        // OnFECPacket reuses packed_frame_ for its packets, so the extra data is removed before
        // the FEC encoder runs.
        packed_frame_.extra_data = ZVCopyOnWriteBuffer();
      }
    }
    // Only a packet made by this frame is protected: without packing there
    // is nothing new to feed.
    if (packed && fec_encoder_ && !low_latency_.load(std::memory_order_relaxed)) {
      // OnFECPacket may run inside this call and overwrite packed_frame_, so do not count on the
      // media packet still being there afterwards.
      fec_encoder_->EncodeOneFrame(packed_frame_);
    }
    frame_bytes = encoder_->GetFrameLength();
  }
}

// Returns false both without an encoder and on an encoder error; the cost time is recorded for
// successful frames only.
bool LocalAudioStream::EncodeAudioFrame(AudioFrame& in, AudioFrame& out) {
  if (!encoder_) return false;
  const uint64_t start = zvf_gettickcount();
  const int result = encoder_->EncodeOneFrame(in, out);
  if (result != 0) {
    if (encode_fail_cnt_++ % kLogInterval == 0) {
      LAS_LOG(kLevelError, "%s EncodeOneFrame err:%d [failures:%u]", kTag, result, encode_fail_cnt_);
    }
    return false;
  }
  const auto cost = static_cast<unsigned>(zvf_gettickcount() - start);
  statistics_->SetEncodeOneFrameCostTime(cost);
  ++encode_success_cnt_;
  if (encode_success_cnt_ % kLogInterval == 1) {
    LAS_LOG(kLevelInfo,
            "%s audio up stream encode ok,local_audio_stream_encode_success_cnt_:%u , encode one "
            "frame cost time:%u map_track_.size:%d",
            kTag, encode_success_cnt_, cost, static_cast<int>(tracks_.size()));
  }
  return true;
}

// Runs with the stream lock already held by the pass that called the FEC encoder. std::mutex is
// not recursive, so this must not lock stream_mutex_ again.
void LocalAudioStream::OnFECPacket(AudioFrame& packet) {
  if (!packing_ || !packager_) return;
  packager_->PackFECFrame(packet, packed_frame_);
  if (auto callback = packed_data_callback_.lock()) {
    callback->OnEncodedDataPackWithULMAHeader(&packed_frame_);
  }
}

void LocalAudioStream::CreateAudioEncoderInternal(const AudioPublishParams& params) {
  LAS_LOG(kLevelInfo,
          "%s CreateAudioEncoderInternal audio_format:%d sample_rate:%d channels:%d bit_rate:%d "
          "encode_mode:%d",
          kTag, params.audio_format, params.sample_rate, params.channels, params.bitrate,
          params.encode_mode);
  // Set before anything can fail. If no encoder results, DoMix then falls back to the publish
  // format and DoEncode logs the missing encoder instead of treating the stream as plain PCM.
  encoder_enabled_ = true;
  if (packing_ && !HeaderCanLabelRate(params.sample_rate)) {
    // Peers would read these packets at another rate: keep what there is.
    LAS_LOG(kLevelError,
            "%s CreateAudioEncoderInternal refuses sample_rate:%d, the packet header cannot "
            "label it",
            kTag, params.sample_rate);
    return;
  }
  // The old encoder is released here even if the factory returns null, unlike the refusal above,
  // which leaves it running.
  encoder_ = AudioEncoderFactory::CreateEncoder(params.audio_format);
  if (!encoder_) {
    LAS_LOG(kLevelError, "%s AudioEncoderFactory::CreateEncoder fail. audio format:%d", kTag,
            params.audio_format);
    return;
  }
  audio_format_ = static_cast<uint32_t>(params.audio_format);
  const bool low_latency = low_latency_.load(std::memory_order_relaxed);
  AudioEncoderParams p;
  p.sample_rate = params.sample_rate;
  p.channels = params.channels;
  // Fixed at 16 bits whatever the caller asked for, because mixing, metering and the sample counts
  // in DoEncode all treat the data as int16_t.
  p.bits_per_sample = 16;
  p.bitrate = params.bitrate;
  p.encode_mode = params.encode_mode;
  // Low latency forces 20 ms for every codec; otherwise only AAC gets its own frame length. Low
  // latency also turns in-band FEC off below.
  p.frame_len_ms = (low_latency || params.audio_format != kZVEAudioCodecFormatAAC)
                       ? kZVEAudioFrameLen20Ms
                       : kZVEAudioFrameLenAAC;
  p.inband_fec = low_latency ? false : inband_fec_.load(std::memory_order_relaxed);
  encoder_->Open(p);
  if (packager_) {
    packager_->SetParam(audio_format_, p.sample_rate, p.channels, p.bits_per_sample,
                        p.frame_len_ms);
  }
  statistics_->SetCaptureSampleRate(static_cast<unsigned>(params.sample_rate));
  LAS_LOG(kLevelInfo, "%s CreateAudioEncoderInternal OK,frame_len_ms:%d", kTag,
          params.audio_format == kZVEAudioCodecFormatAAC ? 21 : 20);
}

// Settles the frame length first, then the bitrate, and gives the length to encoder and packager
// together, so that the packet header states the duration really encoded. In-band FEC and low
// latency each force 20 ms before the header check. With packing on and 20 ms in use, a request
// for 40 is accepted, while 60 is refused and 20 stays.
void LocalAudioStream::SetEncParamsInternal(int frame_len_ms, int bitrate) {
  if (!encoder_) {
    LAS_LOG(kLevelError, "%s no audio encoder create before call SetEncParam", kTag);
    return;
  }
  const AudioEncoderParams p = encoder_->GetParam();
  if (frame_len_ms != 20 && p.inband_fec) {
    LAS_LOG(kLevelInfo, "SetEncParamsInternal frame_len_ms[%d] is changed to 20ms, enable_inbandfec_[1]",
            frame_len_ms);
    frame_len_ms = 20;
  }
  if (low_latency_.load(std::memory_order_relaxed)) frame_len_ms = 20;
  if (packing_ && frame_len_ms != p.frame_len_ms && !HeaderCanLabelFrameLength(frame_len_ms)) {
    // Every peer would drop packets whose duration the header cannot state.
    LAS_LOG(kLevelWarn,
            "%s SetEncParamsInternal refuses frame_len_ms[%d], the packet header cannot label "
            "it; keeps %d",
            kTag, frame_len_ms, p.frame_len_ms);
    frame_len_ms = p.frame_len_ms;
  }
  LAS_LOG(kLevelInfo, "SetEncParamsInternal frame_len_ms[%d]", frame_len_ms);
  // For unmuted Opus, a bitrate of 10240 or less is replaced by the default for the rate and
  // channels: 8000 is replaced, 16000 is kept. While muted, the low value is applied as given.
  if (bitrate < 10241 && !mute_.load() && audio_format_ == kZVEAudioCodecFormatOpus) {
    bitrate = GetOpusEncodeDefaultBitRate(p.sample_rate, p.channels);
  }
  encoder_->SetFrameLength(frame_len_ms);
  encoder_->SetBitrate(bitrate);
  if (packager_) {
    packager_->SetParam(audio_format_, p.sample_rate, p.channels, p.bits_per_sample, frame_len_ms);
  }
  LAS_LOG(kLevelDebug, "%s frame_len_ms:%d bit_rate:%d", kTag, frame_len_ms, bitrate);
}

void LocalAudioStream::SetEncFecRatioInternal(float ratio) {
  if (ratio <= 0.000001f) {
    // Dropping the encoder is what switches FEC off, as DoEncode tests only the pointer; a
    // negative ratio ends here too.
    fec_encoder_.reset();
    statistics_->SetFECRatio(0);
    return;
  }
  ratio = std::min(ratio, 100.0f);
  if (!fec_encoder_) {
    fec_encoder_ = std::make_unique<FECEncoder>();
    // The stream owns the FEC encoder, so the listener is handed over weakly; a strong pointer
    // back would keep the stream alive forever.
    fec_encoder_->SetListener(std::weak_ptr<FECEncoderListener>(weak_from_this()));
  }
  statistics_->SetFECRatio(static_cast<unsigned>(ratio));
  // The ratio is a percentage scaled to a group of 4 and truncated: 100 gives 4, 50 gives 2, 30
  // gives 1. The cap at 100 above keeps the result within 4.
  fec_encoder_->SetRatio(4, static_cast<uint8_t>(static_cast<int>(ratio * 4 / 100)));
}

void LocalAudioStream::AddTrackInternal(int id, std::shared_ptr<AudioTrackInterface> track) {
  LAS_LOG(kLevelInfo, "%s AddTrackInternal track_id:%d", kTag, id);
  if (!track) {
    LAS_LOG(kLevelError, "audio_track is nullptr when AddTrack");
    return;
  }
  // A track added during a mute has to start muted, so the current state is passed on before the
  // track joins the mix.
  track->MuteAudio(mute_.load());
  // Adding under an id already in use replaces the earlier track and drops the stream's reference
  // to it.
  tracks_[id] = std::move(track);
  LAS_LOG(kLevelInfo, "%s AddTrackInternal OK,current total AudioTrack count:%d", kTag,
          static_cast<int>(tracks_.size()));
}

void LocalAudioStream::RemoveTrackInternal(int id) {
  LAS_LOG(kLevelInfo, "%s RemoveTrackInternal track_id:%d", kTag, id);
  // An unknown id is only logged and leaves the other tracks untouched.
  if (tracks_.erase(id) == 0) {
    LAS_LOG(kLevelError, "%s RemoveTrack error, track_id:%d is not found!", kTag, id);
  }
  LAS_LOG(kLevelInfo, "%s RemoveTrackInternal OK,current total AudioTrack count:%d", kTag,
          static_cast<int>(tracks_.size()));
}

}  // namespace zvmorvik::audio
