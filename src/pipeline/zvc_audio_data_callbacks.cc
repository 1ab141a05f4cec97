#include "pipeline/zvc_audio_data_callbacks.h"

#include "audio/engine/audio_frame.h"
#include "base/sink/encoder_sinks.h"

namespace zvmorvik {

void ZVCAudioCaptureDataCallback::OnCaptureData(AudioFrame* frame) {
  auto delegate = delegate_.lock();
  if (!delegate || frame == nullptr) return;
  if (raw_) {
    delegate->onRecordPcmData(frame);
  } else {
    delegate->onRecordSpeedPcmData(frame);
  }
}

void ZVCEncodedAudioDataCallback::OnEncodedData(AudioFrame* frame) {
  auto delegate = delegate_.lock();
  if (delegate && frame != nullptr) delegate->onRecordEncData(frame);
}

void ZVCAudioEncodeULMADataCallback::OnEncodedDataPackWithULMAHeader(AudioFrame* frame) {
  auto delegate = delegate_.lock();
  if (delegate && frame != nullptr) delegate->onEncodeDataWithULMDHeader(frame);
}

bool AudioDataSender::SendAudioFrame(AudioFrame* frame) {
  if (frame == nullptr) return false;
  // Built once: a key text built per frame would allocate.
  static const std::string& kUser = *new std::string(kSinkLocalUserID);  // never destroyed
  long extra = 0;
  if (!ZVCSinkManager::Instance()->QuerySink(SINK_AUDIO_ENCODE_COMPLETE, kUser, 1, sink_, extra)) {
    sink_.reset();
    return false;
  }
  auto handle = sink_.lock();
  std::shared_ptr<void> target = handle ? handle->get() : nullptr;
  if (!target) return false;
  // Timestamp, sequence, packet kind (2 audio, 1 end of stream), a copy of
  // the bytes and the shared extra data.
  static_cast<IAudioEncodeComplete*>(target.get())->onSinkCall(ToZVSAudioFrame(*frame));
  ++sent_;
  return true;
}

}  // namespace zvmorvik
