// ZVCMediaRecorder: records the local stream into one MP4 file while the
// room runs. The room object creates one per recording, feeds it the
// pre-encode video and the captured PCM and receives begin, progress and
// completion through its delegate. The recorder checks the request, owns
// the MP4 writer, chooses the video bitrate from the frame size (6 bits per
// pixel per second), routes audio and video by the record type (0 audio,
// 1 video, 2 both; the file gets only the tracks of the type) and reports
// progress on a timer. A recording that wrote no sample completes with -3
// and no path.
//
// Threading: writes come from the capture threads and run under the
// recorder's write lock; begin is reported on the caller's thread, progress
// on the global default queue (begin is always reported before the first
// progress), completion on the writer's finishing thread
// (or the caller's when there was no writer). Only one stop runs at a time.
// Create with mediaRecorderWithParams (the timer and the finishing block
// hold the recorder weakly).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pipeline/zv_sample_buffer.h"
#include "platform/dispatch_semaphore.h"
#include "platform/dispatch_timer.h"
#include "platform/media/core_media.h"
#include "platform/ui_geometry.h"

namespace zvmorvik {

class ZVMP4AssetWriter;
class ZVCMediaRecorder;

struct ZVCLocalRecordingParams {
  std::string filePath;     // empty: none
  uint64_t recordType = 2;  // 0 audio only, 1 video only, 2 both
  int64_t interval = -1;    // ms between progress reports; 0 or less: one report
};

// All three are answered by the room object; the default bodies do nothing.
class ZVCMediaRecorderDelegate {
 public:
  virtual ~ZVCMediaRecorderDelegate() = default;
  virtual void onLocalRecordBegin(ZVCMediaRecorder* /*recorder*/, int32_t /*code*/, const std::string& /*path*/) {}
  virtual void onLocalRecording(ZVCMediaRecorder* /*recorder*/, int64_t /*elapsedMs*/, const std::string& /*path*/) {}
  virtual void onLocalRecordComplete(ZVCMediaRecorder* /*recorder*/, int32_t /*code*/,
                                     const std::optional<std::string>& /*path*/) {}
};

class ZVCMediaRecorder : public std::enable_shared_from_this<ZVCMediaRecorder> {
  struct Passkey {};

 public:
  static constexpr int32_t kErrBusy = -1;
  static constexpr int32_t kErrBadPath = -2;
  // Completion only: the recording finished without one sample in the file
  // (no path is reported and no file is left).
  static constexpr int32_t kErrNothingRecorded = -3;

  static std::shared_ptr<ZVCMediaRecorder> mediaRecorderWithParams(const ZVCLocalRecordingParams& params,
                                                                   bool portrait, kivo::platform::CGSize videoSize);
  ZVCMediaRecorder(Passkey, const ZVCLocalRecordingParams& params, bool portrait, kivo::platform::CGSize videoSize);
  ~ZVCMediaRecorder();
  ZVCMediaRecorder(const ZVCMediaRecorder&) = delete;
  ZVCMediaRecorder& operator=(const ZVCMediaRecorder&) = delete;

  // 0 started (begin reported), -1 a writer or recording exists, -2 no
  // path or one not ending in "mp4" (any case); failures report nothing.
  int32_t startRecording(const ZVCLocalRecordingParams& params);
  // Stores the block and the code to report (-2 when abnormal, else 0),
  // then stops. Always 0.
  int32_t stopRecord(bool abnormal, std::function<void()> complete);
  // 0, or -1 when a stop is still finishing (it completes alone).
  int32_t stopRecord();

  // Feed the file while recording; 0 when handed to the writer, -1 when
  // ignored (not recording, no writer, or not of the record type).
  int32_t writeAudioBuffer(const ZVSampleBuffer& audio);
  int32_t writeVideoBuffer(const kivo::platform::CMSampleBufferRef& video);
  int32_t writeVideoBuffer(const kivo::platform::CVPixelBufferRef& pixelBuffer, const kivo::platform::CMTime& pts);

  // Interleaved 16-bit PCM of `size` bytes as an audio sample buffer; none
  // for no data, no channels or a rate of 0.
  static std::optional<ZVSampleBuffer> newAudioSample(const uint8_t* data, size_t size,
                                                      const kivo::platform::CMSampleTimingInfo& timing,
                                                      uint32_t numberChannels, double sampleRate);
  // 0 180x320, 1 270x480, 2 320x480, 3 360x640, 4 540x960, 5 720x1280,
  // 6 1080x1920, anything else 720x1280.
  static kivo::platform::CGSize sizeFromResolution(int64_t resolution);
  static bool isFilePathCorrect(const std::string& path);
  static bool isAACFilePath(const std::string& path);

  void setRecordDelegate(std::weak_ptr<ZVCMediaRecorderDelegate> delegate);
  int64_t videoOutWidth() const { return videoOutWidth_; }
  int64_t videoOutHeigt() const { return videoOutHeigt_; }
  bool isPortrait() const { return isPortrait_; }
  bool isRecording() const { return isRecording_.load(); }
  std::optional<ZVCLocalRecordingParams> currentParams();
  int32_t gop = 0;
  int32_t channls = 0;
  int32_t sampleRate = 0;
  // Time bases kept for the room object, which stamps audio as its time -
  // audioTimeOffset + videoTimeOffset.
  kivo::platform::CMTime videoTimeOffset{0, 1, kivo::platform::kCMTimeFlags_Valid, 0};
  kivo::platform::CMTime audioTimeOffset{0, 1, kivo::platform::kCMTimeFlags_Valid, 0};
  // The writer of the running recording (none before start and after the
  // completion).
  std::shared_ptr<ZVMP4AssetWriter> mp4AssertWriter();

 private:
  void startTimer(int64_t intervalMs);
  void stopTimer();
  void finishRecordCallback(bool finished);
  std::shared_ptr<ZVCMediaRecorderDelegate> delegate();

  const int64_t videoOutWidth_;
  const int64_t videoOutHeigt_;
  const bool isPortrait_;
  std::atomic<bool> isRecording_{false};
  kivo::platform::DispatchSemaphore videoSemaphore_{1};

  std::mutex mutex_;  // the write lock; also guards the fields below
  std::weak_ptr<ZVCMediaRecorderDelegate> recordDelegate_;
  std::optional<ZVCLocalRecordingParams> currentParams_;
  std::shared_ptr<ZVMP4AssetWriter> writer_;
  int64_t finishErrCode_ = 0;
  std::function<void()> completeHandler_;
  int64_t samplesWritten_ = 0;  // audio and video samples the writer took

  std::mutex timerMutex_;
  std::unique_ptr<kivo::platform::DispatchTimer> recordUpdateTimer_;  // guarded by timerMutex_
  std::atomic<double> startTime_{0};
};

}  // namespace zvmorvik
