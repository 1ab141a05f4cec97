// AudioFileReaderApple: the music reader over the media-asset layer
// (platform/media_asset.h). AudioFileReaderAppleImpl reads an asset's last
// audio track as linear PCM, turns 32-bit float buffers into 16-bit and
// converts to the output format with SilkResampler;
// AudioFileReaderAppleDelegateBridge turns the impl's delegate calls into
// AudioDecodeCallback calls. Each seek rebuilds the asset reader from the
// stored asset. A local file without an extension is read through a hard
// link made by ZVCAudioFileExtensionRepairer.
// Used by one thread at a time (its player's); delegate calls arrive on
// that thread inside decode.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/effects/music/audio_file_reader.h"
#include "audio/effects/music/zvc_audio_file_extension_repairer.h"
#include "audio/engine/audio_frame.h"
#include "audio/engine/silk_resampler.h"
#include "platform/media_asset.h"

namespace zvmorvik::audio {

class AudioFileReaderAppleImpl;

// Receiver of the impl's results; every method is optional.
class AudioFileReaderAppleImplDelegate {
 public:
  virtual ~AudioFileReaderAppleImplDelegate() = default;
  virtual void audioFileReader(AudioFileReaderAppleImpl* /*reader*/, AudioFrame* /*data*/) {}
  virtual void audioFileReaderOnError(AudioFileReaderAppleImpl* /*reader*/,
                                      const kivo::platform::MediaError& /*error*/) {}
  virtual void audioFileReaderDidComplete(AudioFileReaderAppleImpl* /*reader*/) {}
};

class AudioFileReaderAppleDelegateBridge : public AudioFileReaderAppleImplDelegate {
 public:
  AudioFileReaderAppleDelegateBridge() = default;
  ~AudioFileReaderAppleDelegateBridge() override;

  void setCallback(AudioDecodeCallback* callback) { callback_ = callback; }
  AudioDecodeCallback* callback() const { return callback_; }

  void audioFileReader(AudioFileReaderAppleImpl* reader, AudioFrame* data) override;
  void audioFileReaderOnError(AudioFileReaderAppleImpl* reader, const kivo::platform::MediaError& error) override;
  void audioFileReaderDidComplete(AudioFileReaderAppleImpl* reader) override;

 private:
  AudioDecodeCallback* callback_ = nullptr;
};

class AudioFileReaderAppleImpl {
 public:
  AudioFileReaderAppleImpl();
  ~AudioFileReaderAppleImpl();
  AudioFileReaderAppleImpl(const AudioFileReaderAppleImpl&) = delete;
  AudioFileReaderAppleImpl& operator=(const AudioFileReaderAppleImpl&) = delete;

  void setDelegate(std::weak_ptr<AudioFileReaderAppleImplDelegate> delegate) { delegate_ = std::move(delegate); }
  bool openFile(const std::string& path);
  void close();
  void decode();
  void setSampleRate(int sample_rate, int channels);
  void seekToTimestamp(uint64_t ms);
  long long getDuration();
  static const kivo::platform::AudioStreamDescription* getSampleBufferDescription(
      const kivo::platform::MediaSampleBuffer* buffer);
  static bool isNetStream(const std::string& path);
  static bool isFileUrl(const std::string& path);

  // For tests.
  const std::string& assetLocation() const;
  const ZVCAudioFileExtensionRepairer* fileRepairer() const { return file_repairer_.get(); }

 private:
  std::shared_ptr<kivo::platform::MediaAsset> buildAssetFromUrl(const std::string& path);
  bool setupAudioReaderWithAsset(const std::shared_ptr<kivo::platform::MediaAsset>& asset, float start_ms);
  bool startReading();

  std::unique_ptr<SilkResampler> resampler_;
  std::unique_ptr<AudioFrame> input_frame_;
  std::unique_ptr<AudioFrame> out_frame_;
  bool is_resample_inited_ = false;
  bool is_reading_completed_ = false;
  int sample_rate_ = 48000;
  int channels_ = 2;
  std::weak_ptr<AudioFileReaderAppleImplDelegate> delegate_;
  std::shared_ptr<kivo::platform::MediaAsset> asset_;
  std::unique_ptr<kivo::platform::MediaAssetReader> reader_;
  std::unique_ptr<ZVCAudioFileExtensionRepairer> file_repairer_;
};

class AudioFileReaderApple : public AudioFileReader {
 public:
  AudioFileReaderApple();
  ~AudioFileReaderApple() override;
  AudioFileReaderApple(const AudioFileReaderApple&) = delete;
  AudioFileReaderApple& operator=(const AudioFileReaderApple&) = delete;

  bool Open(const std::string& path) override;
  void Close() override;
  bool SeekTo(int64_t ms) override;
  void SetOutputAudioParameters(_ZVESampleRate rate, _ZVEChannelsPerSample channels, int32_t bits) override;
  void SetDecodeDataCallback(AudioDecodeCallback* callback) override;
  void Decode() override;
  int64_t GetDuration(const char* path) override;

  AudioFileReaderAppleImpl* impl() const { return impl_.get(); }

 private:
  std::shared_ptr<AudioFileReaderAppleImpl> impl_;
  std::shared_ptr<AudioFileReaderAppleDelegateBridge> bridge_;
};

}  // namespace zvmorvik::audio
