// ZVScreenRecorder: the in-app screen recorder stand-in, a virtual screen
// that shows a test pattern. startCapture delivers the pattern as video
// sample buffers (type 1) at the set frame rate; availability changes and
// a stop by the system reach the delegate. Tests steer it: availability,
// start failures, a system stop.
//
// Threading: every method may be called from any thread. Handlers and
// completions run on the recorder's queue "com.kivo.screenRecorder"; the
// delegate (held weakly) is called on the main queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch_queue.h"
#include "platform/media/core_media.h"

namespace kivo::platform {

class ZVScreenRecorder;

struct ZVRecorderError {
  int64_t code = 0;
  std::string description;
};

// Sample buffer types of the recorder.
inline constexpr int kScreenSampleVideo = 1;
inline constexpr int kScreenSampleAudioApp = 2;
inline constexpr int kScreenSampleAudioMic = 3;
// The code of a user who declined the recording.
inline constexpr int64_t kScreenRecorderUserDeclined = -5801;

class ZVScreenRecorderDelegate {
 public:
  virtual ~ZVScreenRecorderDelegate() = default;
  virtual void screenRecorderDidChangeAvailability(ZVScreenRecorder* /*recorder*/) {}
  virtual void screenRecorderDidStopRecording(ZVScreenRecorder* /*recorder*/,
                                              const std::optional<ZVRecorderError>& /*error*/) {}
};

class ZVScreenRecorder {
 public:
  using SampleHandler = std::function<void(const CMSampleBufferRef& buffer, int type,
                                           const std::optional<ZVRecorderError>& error)>;
  using Completion = std::function<void(const std::optional<ZVRecorderError>& error)>;

  static ZVScreenRecorder& sharedRecorder();

  bool isAvailable();
  bool isRecording();
  void setDelegate(std::weak_ptr<ZVScreenRecorderDelegate> delegate);

  // Starts delivering frames; the completion reports the start (an error
  // when unavailable, already recording or a failure is set up).
  void startCapture(SampleHandler handler, Completion completion);
  // Stops the frames; the completion reports an error when none ran.
  void stopCapture(Completion completion);

  // ---- Steering (host and tests) ----
  // A change tells the delegate.
  void setAvailable(bool available);
  // The screen size in pixels (default 1170 x 2532) and frames per second
  // (default 15).
  void setScreenSize(int width, int height);
  void setFrameRate(int fps);
  // The next `count` starts fail with `error`.
  void failNextStarts(int count, ZVRecorderError error);
  // The system ends the recording: frames stop, the delegate hears it.
  void stopByUser(std::optional<ZVRecorderError> error);
  // Starts asked for since the process began.
  int startCount();

  // Fills an NV12 (bi-planar) or I420 (planar) picture with the pattern:
  // eight vertical colour bars.
  static void fillTestPattern(uint8_t* y, size_t yStride, uint8_t* u, size_t uStride, uint8_t* v,
                              size_t vStride, int width, int height, bool biPlanar);
  // The pattern's colour (Y, Cb, Cr) at column `x` of a `width`-wide picture.
  static void testPatternColour(int x, int width, uint8_t* y, uint8_t* cb, uint8_t* cr);

 private:
  ZVScreenRecorder();
  std::shared_ptr<ZVScreenRecorderDelegate> delegate();
  void scheduleFrame(uint64_t generation);
  void notifyDelegate(std::function<void(ZVScreenRecorderDelegate*)> call);

  std::shared_ptr<DispatchQueue> queue_;
  std::mutex mutex_;
  std::weak_ptr<ZVScreenRecorderDelegate> delegate_;  // guarded by mutex_
  bool available_ = true;                             // guarded by mutex_
  bool recording_ = false;                            // guarded by mutex_
  uint64_t generation_ = 0;                           // guarded by mutex_
  int width_ = 1170, height_ = 2532, fps_ = 15;       // guarded by mutex_
  int failures_ = 0;                                  // guarded by mutex_
  ZVRecorderError failure_;                           // guarded by mutex_
  SampleHandler handler_;                             // guarded by mutex_
  int starts_ = 0;                                    // guarded by mutex_
  int64_t frameIndex_ = 0;                            // guarded by mutex_
};

}  // namespace kivo::platform
