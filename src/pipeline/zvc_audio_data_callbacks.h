// The local stream controller's audio side, as the audio engine sees it:
// the delegates the controller implements, the four callback objects the
// engine calls (each holds its delegate weakly and does nothing once it is
// gone), and AudioDataSender, which carries every ULMA-packed frame to the
// consumer registered as SINK_AUDIO_ENCODE_COMPLETE (local user, stream 1).
//
// Threading: the callbacks and SendAudioFrame run on the audio engine's
// threads (the audio I/O thread or the local stream thread). They never
// block; the sender allocates only the payload copy of the record it hands
// on. One AudioDataSender serves one producer thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "audio/engine/audio_data_callbacks.h"
#include "base/buffer/zv_copy_on_write_buffer.h"
#include "base/sink/zvc_sink_manager.h"

namespace zvmorvik {

class AudioFrame;

// Receives the engine's PCM and encoded frames (empty default bodies).
class ZVIAudioRecordDelegate {
 public:
  virtual ~ZVIAudioRecordDelegate() = default;
  virtual void onRecordPcmData(AudioFrame* /*frame*/) {}
  virtual void onRecordSpeedPcmData(AudioFrame* /*frame*/) {}
  virtual void onRecordEncData(AudioFrame* /*frame*/) {}
};

// Receives each encoded frame packed with the ULMA audio packet header.
class ZVIAudioEncodeULMADataDelegate {
 public:
  virtual ~ZVIAudioEncodeULMADataDelegate() = default;
  virtual void onEncodeDataWithULMDHeader(AudioFrame* /*frame*/) {}
};

// Captured PCM: raw (flag true → onRecordPcmData) or processed (flag false
// → onRecordSpeedPcmData).
class ZVCAudioCaptureDataCallback : public audio::AudioCaptureDataCallback {
 public:
  ZVCAudioCaptureDataCallback(std::weak_ptr<ZVIAudioRecordDelegate> delegate, bool raw)
      : delegate_(std::move(delegate)), raw_(raw) {}
  void OnCaptureData(AudioFrame* frame) override;
  bool raw() const { return raw_; }

 private:
  const std::weak_ptr<ZVIAudioRecordDelegate> delegate_;
  const bool raw_;
};

class ZVCEncodedAudioDataCallback : public audio::EncodedAudioDataCallback {
 public:
  explicit ZVCEncodedAudioDataCallback(std::weak_ptr<ZVIAudioRecordDelegate> delegate)
      : delegate_(std::move(delegate)) {}
  void OnEncodedData(AudioFrame* frame) override;

 private:
  const std::weak_ptr<ZVIAudioRecordDelegate> delegate_;
};

class ZVCAudioEncodeULMADataCallback : public audio::EncodedAudioDataPackWithULMAHeaderCallback {
 public:
  explicit ZVCAudioEncodeULMADataCallback(std::weak_ptr<ZVIAudioEncodeULMADataDelegate> delegate)
      : delegate_(std::move(delegate)) {}
  void OnEncodedDataPackWithULMAHeader(AudioFrame* frame) override;

 private:
  const std::weak_ptr<ZVIAudioEncodeULMADataDelegate> delegate_;
};

class AudioDataSender {
 public:
  // Looks the sink up again for every frame (a consumer may come and go);
  // without a live one the frame is dropped silently. True when handed on.
  bool SendAudioFrame(AudioFrame* frame);

  // Frames handed to a consumer so far.
  uint64_t sentFrames() const { return sent_.load(); }

 private:
  std::weak_ptr<SinkManager::ISink> sink_;  // refreshed by each lookup
  std::atomic<uint64_t> sent_{0};
};

// One block of PCM from the screen-share tunnel (plain value).
struct ZVSAudioPacket {
  int32_t sampleRate = 0;
  int32_t channelsPerSample = 0;
  int32_t bitsPerChannel = 0;
  int32_t packetType = 0;
  double timestamp = 0;
  ZVCopyOnWriteBuffer audioData;
};

}  // namespace zvmorvik
