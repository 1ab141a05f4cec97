// ZVMP4AssetWriter: writes one MP4 file with an H.264 video track (libx264
// through libavcodec, average bitrate, GOP as the key-frame interval) and an
// AAC audio track (FFmpeg's native "aac" encoder), re-encoding what it is
// given: pictures (NV12, I420, BGRA or ARGB pixel buffers, scaled with
// libswscale to the output size by the scaling mode) and interleaved 16-bit
// PCM. Writing starts at the time of the first suitable buffer, which
// becomes the file's time zero; finishing flushes both encoders and writes
// the index. A writer destroyed while writing finishes the file itself (no
// completion block then), so a recording let go mid-way still plays.
//
// Threading: the caller serialises writes (the recorder does); an internal
// mutex still guards the muxer so that a finish racing a late write is
// safe. The finishing block runs on the global default queue once the file
// is complete. Create with writerForPath.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "pipeline/zv_sample_buffer.h"
#include "platform/dispatch_queue.h"
#include "platform/media/core_media.h"

namespace zvmorvik {

// The scaling modes of the video input.
inline constexpr const char* AVVideoScalingModeResizeAspect = "AVVideoScalingModeResizeAspect";
inline constexpr const char* AVVideoScalingModeResizeAspectFill = "AVVideoScalingModeResizeAspectFill";
inline constexpr const char* AVVideoScalingModeResize = "AVVideoScalingModeResize";
inline constexpr const char* AVVideoScalingModeFit = "AVVideoScalingModeFit";

class ZVMP4AssetWriter : public std::enable_shared_from_this<ZVMP4AssetWriter> {
 public:
  using Result = std::function<void(bool)>;

  // Writer states.
  static constexpr int kStatusUnknown = 0;
  static constexpr int kStatusWriting = 1;
  static constexpr int kStatusCompleted = 2;
  static constexpr int kStatusFailed = 3;

  // Deletes any file at `path`, makes its folder, and prepares the tracks:
  // video only with a non-zero width, height and bitrate (bit/s), audio
  // only with a non-zero channel count and sample rate. A scaling mode other
  // than the four names falls back to ResizeAspect. Errors are not
  // reported here: every write of a writer that could not be made fails.
  static std::shared_ptr<ZVMP4AssetWriter> writerForPath(const std::string& path, int32_t videoBitRate, int64_t width,
                                                         int64_t height, const std::string& scalingMode,
                                                         int32_t audioChannels, double sampleRate, int32_t gop,
                                                         const std::string& streamUrl);
  ~ZVMP4AssetWriter();
  ZVMP4AssetWriter(const ZVMP4AssetWriter&) = delete;
  ZVMP4AssetWriter& operator=(const ZVMP4AssetWriter&) = delete;

  // A video sample buffer (isVideo true) starts the file at its time; an
  // audio one never does. `result` gets the append's outcome.
  void writeFrame(const kivo::platform::CMSampleBufferRef& video, bool isVideo, const Result& result);
  void writeFrame(const ZVSampleBuffer& audio, bool isVideo, const Result& result);
  // Audio-only recordings: the first audio buffer starts the file.
  void writeAudioFrame(const ZVSampleBuffer& audio, const Result& onComplete);
  // A picture at `pts`; starts the file when not started.
  bool writeVideo(const kivo::platform::CVPixelBufferRef& pixelBuffer, const kivo::platform::CMTime& pts);
  // Completes the file (when it was started) and then calls `handler` on
  // the global queue; a writer never started calls it at once.
  void finishWithCompletionHandler(std::function<void()> handler);

  bool canWriteVideoFrame();
  bool canWriteAudioFrame();
  int status();
  std::string error();
  const std::string& path() const { return path_; }
  const std::string& streamUrl() const { return streamUrl_; }
  bool hasVideoTrack() const;
  bool hasAudioTrack() const;
  // The encoders' target bitrates (bit/s; 0 without the track).
  int64_t videoBitRate() const;
  int64_t audioBitRate() const;
  // The scaling mode in force.
  const std::string& scalingMode() const { return scalingMode_; }

  struct Impl;

 private:
  ZVMP4AssetWriter() = default;

  std::string path_;
  std::string streamUrl_;
  std::string scalingMode_;
  std::mutex mutex_;
  std::unique_ptr<Impl> impl_;  // guarded by mutex_
};

}  // namespace zvmorvik
