/*
 * Runs encoded audio and video past a replaceable host listener and swaps in the bytes it hands
 * back. The public hooks only fix the direction and user id, then go through ProcessVideo or
 * ProcessAudio. Those call the listener under the shared lock and decide on the replacement once
 * the lock is released.
 */
#include "video/codec/zv_codec_data_processing_callback.h"

namespace morvik::basic {

// The holder exists from the start with a null pointee, so hooks may run before the first reset
// and simply report no replacement.
ZVCodecDataProcessingCallback::ZVCodecDataProcessingCallback()
    : listener_(std::make_shared<SafePtr<morvik::IZVMorvikEncodedDataProcessingListener>>()) {}

ZVCodecDataProcessingCallback::~ZVCodecDataProcessingCallback() = default;

void ZVCodecDataProcessingCallback::reset(IZVMorvikEncodedDataProcessingListener* listener) {
  listener_->reset(listener);
}

int32_t ZVCodecDataProcessingCallback::convertInternalStreamTypeToAPI(int32_t type) {
  if (type == KivoStreamTypeSubVideo) return 2;
  if (type == KivoStreamTypeSmallVideo) return 1;
  return 0;
}

bool ZVCodecDataProcessingCallback::didEncodeVideo(zvmorvik::ZVCopyOnWriteBuffer& data,
                                                   KivoStreamType type) {
  return ProcessVideo(true, data, type, std::string());
}

bool ZVCodecDataProcessingCallback::willDecodeVideo(zvmorvik::ZVCopyOnWriteBuffer& data,
                                                    KivoStreamType type, const std::string& userId) {
  return ProcessVideo(false, data, type, userId);
}

bool ZVCodecDataProcessingCallback::didEncodeAudio(zvmorvik::ZVBuffer& buffer) {
  return ProcessAudio(true, buffer, std::string());
}

int ZVCodecDataProcessingCallback::willDecodeAudio(zvmorvik::ZVBuffer& buffer,
                                                   const std::string& userId) {
  return ProcessAudio(false, buffer, userId) ? 1 : 0;
}

bool ZVCodecDataProcessingCallback::ProcessVideo(bool encode, zvmorvik::ZVCopyOnWriteBuffer& data,
                                                 KivoStreamType type, const std::string& userId) {
  // Declared outside the lambda because the result is used after withShared has returned.
  zvmorvik::ZVBuffer processed;
  bool called = false;
  bool answer = false;
  listener_->withShared([&](morvik::IZVMorvikEncodedDataProcessingListener* listener) {
    if (!listener) return;
    zvmorvik::ZVBuffer input(data.cdata(), data.size());
    morvik::ZVMorvikEncodedData record;
    // Borrowed from the caller's string: a listener that wants the id after the call must copy it.
    record.userId = (encode || userId.empty()) ? nullptr : userId.c_str();
    record.streamType = convertInternalStreamTypeToAPI(type);
    record.originData = &input;
    record.processedData = &processed;
    answer = encode ? listener->didEncodeVideo(record) : listener->willDecodeVideo(record);
    called = true;
  });
  if (!called || (!answer && processed.size() == 0)) return false;
  // Runs without the listener lock, so a waiting reset is not held up while the frame is
  // rewritten.
  data.SetData(processed.cdata(), processed.size());
  return true;
}

bool ZVCodecDataProcessingCallback::ProcessAudio(bool encode, zvmorvik::ZVBuffer& buffer,
                                                 const std::string& userId) {
  zvmorvik::ZVBuffer processed;
  bool called = false;
  bool answer = false;
  listener_->withShared([&](morvik::IZVMorvikEncodedDataProcessingListener* listener) {
    if (!listener) return;
    morvik::ZVMorvikEncodedData record;
    record.userId = (encode || userId.empty()) ? nullptr : userId.c_str();
    record.streamType = 0;
    // Unlike the video path, this points at the caller's own buffer, so bytes the listener edits
    // in place change the frame even when the result is false.
    record.originData = &buffer;
    record.processedData = &processed;
    answer = encode ? listener->didEncodeAudio(record) : listener->willDecodeAudio(record);
    called = true;
  });
  if (!called || (!answer && processed.size() == 0)) return false;
  buffer = std::move(processed);
  return true;
}

}  // namespace morvik::basic
