/*
 * Passes playout, remote stream and capture audio to listeners, converted to the format they asked
 * for. Each class feeds raw frames to a PCMFormatConverter, and OnFormattedPCM hands a block to
 * the listener; without a need to convert, frames go there directly. Playout and capture also read
 * raw audio back from the converter into the caller's frame, while the remote path reads nothing
 * back. Capture splits its state over two locks: process_lock_ covers a whole Process call,
 * settings_lock_ only short reads and writes of the settings, so a setter does not wait for a
 * running delivery.
 */
#include "audio/engine/formatted_data_callbackers.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/log/zvc_log.h"

namespace zvmorvik::audio {
namespace {

// A device pull that never yields a readable block must not spin the audio
// thread: each pull produces one device frame of raw audio, and a listener
// block is at most 8192 samples, so this bounds any valid conversion.
constexpr int kMaxPullsPerFrame = 64;

// Zero channels means the listener left the choice open and gets stereo; rate and length pass
// through unchanged.
PCMFormat RequestedWithStereoDefault(DataCallbackFormat const& format) {
  return PCMFormat(format.sample_rate, format.channels == 0 ? 2 : format.channels, format.length);
}

}  // namespace

// ---- FormattedPlayoutDataCallbacker ----

FormattedPlayoutDataCallbacker::FormattedPlayoutDataCallbacker(RawDataProvider* provider) : provider_(provider) {}
FormattedPlayoutDataCallbacker::~FormattedPlayoutDataCallbacker() = default;

void FormattedPlayoutDataCallbacker::SetDataCallback(std::weak_ptr<AudioPlayoutDataCallback> listener,
                                                     DataCallbackFormat format) {
  listener_ = std::move(listener);
  const PCMFormat requested = RequestedWithStereoDefault(format);
  // An unchanged format keeps the converter, and with it any audio it still buffers.
  if (converter_ && converter_->requested_format() == requested) return;
  converter_ = PCMFormatConverter::Create(requested, this, true, "FormattedPlayoutDataCallbacker SetCallbackFormat");
}

// Fetches one device frame of raw audio into the converter. A result of 0 or less tells
// GetPlayoutData to stop pulling. provider_ and converter_ must be set, which the caller has
// checked.
int FormattedPlayoutDataCallbacker::PullRawBlock(const AudioFrame& device_frame) {
  const int64_t product =
      static_cast<int64_t>(device_frame.sample_rate) * device_frame.frame_len_ms * device_frame.channels;
  // Rate x ms x channels / 500 is the size in bytes at 2 bytes per sample: 48000 x 10 x 2 / 500 =
  // 1920. Sizes below one byte or beyond int are turned down.
  if (product < 500 || product / 500 > INT32_MAX) return 0;
  const int bytes = static_cast<int>(product / 500);
  if (!pull_frame_) pull_frame_ = std::make_unique<AudioFrame>(bytes);
  pull_frame_->CopyInfo(&device_frame);
  if (!pull_frame_->ReSize(bytes)) return 0;
  // The buffer is reused between pulls, so zeroing it makes whatever the provider leaves unwritten
  // silent instead of a repeat of old audio.
  std::memset(pull_frame_->data, 0, static_cast<size_t>(bytes));
  pull_frame_->length = bytes;
  provider_->OnGetRawPlayoutData(pull_frame_.get());
  if (pull_frame_->length >= 1) converter_->WriteRawFormatPCM(*pull_frame_);
  return pull_frame_->length;
}

void FormattedPlayoutDataCallbacker::GetPlayoutData(AudioFrame* frame) {
  if (frame == nullptr || provider_ == nullptr || frame->frame_len_ms == 0) return;
  if (!listener_.expired() && converter_ && converter_->NeedConvert(PCMFormat(frame))) {
    // Raw audio left readable by an earlier call is used before anything new is pulled. Several
    // pulls can be needed when the listener's block is longer than the device frame.
    for (int pulls = 0; converter_->GetReadableRawFormatPCMFrameNumber() == 0 && pulls < kMaxPullsPerFrame;
         ++pulls) {
      if (PullRawBlock(*frame) <= 0) break;
    }
    AudioFrame raw = converter_->ReadRawFormatPCM();
    if (raw.data != nullptr && raw.length > 0 && frame->data != nullptr) {
      // Copies at most what the frame holds; if the raw block is shorter, the rest of the frame
      // stays as it came in.
      std::memcpy(frame->data, raw.data, static_cast<size_t>(std::min(raw.length, frame->length)));
    }
    return;
  }
  provider_->OnGetRawPlayoutData(frame);
  // The listener gets the same frame that the caller will use, not a separate copy.
  OnFormattedPCM(*frame);
}

void FormattedPlayoutDataCallbacker::OnFormattedPCM(AudioFrame& frame) {
  if (auto listener = listener_.lock()) listener->OnPlayoutData(&frame);
}

// ---- FormattedRemoteStreamDataCallbacker ----

FormattedRemoteStreamDataCallbacker::FormattedRemoteStreamDataCallbacker() = default;
FormattedRemoteStreamDataCallbacker::~FormattedRemoteStreamDataCallbacker() = default;

void FormattedRemoteStreamDataCallbacker::SetID(std::string const& user_id) { user_id_ = user_id; }

void FormattedRemoteStreamDataCallbacker::SetDataCallback(std::weak_ptr<RemoteAudioStreamDataCallback> listener) {
  listener_ = std::move(listener);
  // Removing the listener also drops the converter. A later listener needs SetCallbackFormat
  // again, or its frames arrive unconverted.
  if (listener_.expired()) converter_.reset();
}

void FormattedRemoteStreamDataCallbacker::SetCallbackFormat(DataCallbackFormat format) {
  const PCMFormat requested = RequestedWithStereoDefault(format);
  if (converter_ && converter_->requested_format() == requested) return;
  converter_ =
      PCMFormatConverter::Create(requested, this, false, "FormattedRemoteStreamDataCallbacker SetCallbackFormat");
}

void FormattedRemoteStreamDataCallbacker::AppendRawFormatData(AudioFrame* frame) {
  if (listener_.expired() || frame == nullptr || frame->data == nullptr || frame->length < 1) return;
  if (converter_) {
    converter_->WriteRawFormatPCM(*frame);
  } else {
    OnFormattedPCM(*frame);
  }
}

void FormattedRemoteStreamDataCallbacker::OnFormattedPCM(AudioFrame& frame) {
  if (auto listener = listener_.lock()) listener->OnRemoteStreamPlayoutData(&frame, user_id_);
}

// ---- FormattedCaptureDataCallbacker ----

FormattedCaptureDataCallbacker::FormattedCaptureDataCallbacker() = default;
FormattedCaptureDataCallbacker::~FormattedCaptureDataCallbacker() = default;

void FormattedCaptureDataCallbacker::SetDataCallback(std::shared_ptr<AudioCaptureDataCallback> listener) {
  std::lock_guard<ZVCMutex> lock(settings_lock_);
  // Process has to lock listener_ to use it, so it does not keep the listener alive; the caller
  // must hold its own reference.
  listener_ = listener;
}

void FormattedCaptureDataCallbacker::SetCallbackFormat(DataCallbackFormat const& format) {
  std::lock_guard<ZVCMutex> lock(settings_lock_);
  requested_raw_ = format;
  requested_.SetFormat(format.sample_rate, format.channels, format.length);
  // An invalid format is logged but still stored; Process then delivers without conversion.
  if (requested_.IsInvalid()) {
    zvf_log(kLevelWarn, "AudioUtil/formatted_capture_data_callbacker", __LINE__, __func__,
            "FormattedCaptureDataCallbacker SetCallbackFormat [sample_rate:%d channels:%d length:%d] invalid format!",
            requested_.sample_rate, requested_.channels, requested_.length);
  }
}

DataCallbackFormat FormattedCaptureDataCallbacker::GetCallbackFormatForTesting() {
  std::lock_guard<ZVCMutex> lock(settings_lock_);
  return requested_raw_;
}

void FormattedCaptureDataCallbacker::Process(AudioFrame* frame) {
  if (frame == nullptr || frame->data == nullptr || frame->length < 1) return;
  std::lock_guard<ZVCMutex> lock(process_lock_);
  PCMFormat requested;
  bool clear = false;
  {
    // Takes one consistent copy of the settings per frame. The listener sits in the member
    // delivering_ because OnFormattedPCM, which the converter calls, has no parameter for it.
    std::lock_guard<ZVCMutex> settings(settings_lock_);
    delivering_ = listener_.lock();
    requested = requested_;
    clear = clear_requested_;
    clear_requested_ = false;
  }
  // converter_ is touched only under process_lock_, so ClearCache leaves a flag and the buffered
  // audio is dropped here, at the next valid frame.
  if (clear) converter_.reset();
  // The listener is released outside the settings lock, after delivery.
  struct Release {
    std::shared_ptr<AudioCaptureDataCallback>& held;
    // Runs at every return, before process_lock_ is released. If this was the last reference, the
    // listener is destroyed without settings_lock_ held, so its destructor may call the setters.
    ~Release() { held.reset(); }
  } release{delivering_};
  if (!delivering_) return;
  if (requested.IsInvalid()) {
    converter_.reset();
    DeliverWithoutConversion(frame);
    return;
  }
  if (!converter_ || !(converter_->requested_format() == requested)) {
    converter_ = PCMFormatConverter::Create(requested, this, true, "FormattedCaptureDataCallbacker SetCallbackFormat");
  }
  if (converter_ && converter_->NeedConvert(PCMFormat(frame))) {
    converter_->WriteRawFormatPCM(*frame);
    if (converter_->GetReadableRawFormatPCMFrameNumber() > 0) {
      AudioFrame raw = converter_->ReadRawFormatPCM();
      if (raw.data != nullptr) {
        // The raw block read back replaces the caller's frame, so its length may differ from what
        // was passed in.
        frame->Deepcopy(raw);
        return;
      }
    }
    // Nothing is readable yet, as the input has gone into the converter to fill a block. The
    // caller must expect an empty frame here.
    frame->length = 0;
    return;
  }
  DeliverWithoutConversion(frame);
}

void FormattedCaptureDataCallbacker::DeliverWithoutConversion(AudioFrame* frame) {
  // Bytes in 20 ms at 2 bytes per sample: 48000 x 2 / 25 = 3840. A 7680-byte frame goes out as two
  // pieces stamped t and t + 20, while a 1920-byte one is passed on whole below.
  const int64_t chunk = static_cast<int64_t>(frame->sample_rate) * frame->channels / 25;
  // The chunk >= 1 test comes first because a zero rate or channel count gives chunk 0, which
  // would divide by zero in the remainder.
  if (chunk >= 1 && chunk <= frame->length && frame->length % chunk == 0) {
    const int pieces = static_cast<int>(frame->length / chunk);
    for (int i = 0; i < pieces; ++i) {
      AudioFrame piece(frame->data + i * chunk, static_cast<int>(chunk));
      piece.CopyInfo(frame);
      // Set after CopyInfo so that the sizes and the timestamp describe this piece and not the
      // whole frame.
      piece.length = static_cast<int>(chunk);
      piece.capacity = static_cast<int>(chunk);
      piece.request_bytes = static_cast<uint32_t>(chunk);
      piece.timestamp_ms = frame->timestamp_ms + 20u * static_cast<uint32_t>(i);
      OnFormattedPCM(piece);
    }
    return;
  }
  OnFormattedPCM(*frame);
}

void FormattedCaptureDataCallbacker::ClearCache() {
  std::lock_guard<ZVCMutex> lock(settings_lock_);
  clear_requested_ = true;
}

// Runs inside Process (directly or from the converter), under process_lock_.
void FormattedCaptureDataCallbacker::OnFormattedPCM(AudioFrame& frame) {
  if (delivering_) delivering_->OnCaptureData(&frame);
}

}  // namespace zvmorvik::audio
