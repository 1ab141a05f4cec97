/*
 * Produces synthetic video frames of eight colour bars on a dispatch queue and hands them to the
 * capture handler as sample buffers. A start records the handler and a new generation number under
 * the mutex, then queues the first frame. Each frame block queues the next one, so the chain runs
 * until its generation goes stale. Handlers, completions and delegate calls run outside the mutex,
 * so they may call back into the recorder.
 */
#include "platform/screen_recorder.h"

#include <algorithm>
#include <cstring>

#include "platform/media/core_video.h"

namespace kivo::platform {
namespace {

// BT.601 video-range colour bars: white, yellow, cyan, green, magenta, red,
// blue, black.
constexpr uint8_t kBars[8][3] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                                 {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};

}  // namespace

// Allocated once and never destroyed, because queued blocks capture the bare pointer and may still
// run while the process exits.
ZVScreenRecorder& ZVScreenRecorder::sharedRecorder() {
  static ZVScreenRecorder* recorder = new ZVScreenRecorder();
  return *recorder;
}

ZVScreenRecorder::ZVScreenRecorder() : queue_(DispatchQueue::Create("com.kivo.screenRecorder")) {}

void ZVScreenRecorder::testPatternColour(int x, int width, uint8_t* y, uint8_t* cb, uint8_t* cr) {
  // Integer division picks the bar: at width 1170, column 146 gives 1168 / 1170 = 0 and column 147
  // gives 1176 / 1170 = 1. The clamp keeps an out-of-range column inside the table, and a width of
  // 0 or less picks bar 0.
  const int bar = std::clamp(width > 0 ? x * 8 / width : 0, 0, 7);
  *y = kBars[bar][0];
  *cb = kBars[bar][1];
  *cr = kBars[bar][2];
}

void ZVScreenRecorder::fillTestPattern(uint8_t* y, size_t yStride, uint8_t* u, size_t uStride, uint8_t* v,
                                       size_t vStride, int width, int height, bool biPlanar) {
  for (int row = 0; row < height; ++row) {
    for (int x = 0; x < width; ++x) {
      uint8_t py, pu, pv;
      testPatternColour(x, width, &py, &pu, &pv);
      y[row * yStride + x] = py;
    }
  }
  // Chroma is halved both ways and rounded up, so an odd size keeps its last row and column: 5
  // luma rows need 3 chroma rows. With biPlanar set, `v` is not touched and may be null.
  for (int row = 0; row < (height + 1) / 2; ++row) {
    for (int x = 0; x < (width + 1) / 2; ++x) {
      uint8_t py, pu, pv;
      testPatternColour(x * 2, width, &py, &pu, &pv);
      if (biPlanar) {
        u[row * uStride + 2 * x] = pu;
        u[row * uStride + 2 * x + 1] = pv;
      } else {
        u[row * uStride + x] = pu;
        v[row * vStride + x] = pv;
      }
    }
  }
}

std::shared_ptr<ZVScreenRecorderDelegate> ZVScreenRecorder::delegate() {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegate_.lock();
}

// The delegate is picked now but locked only on the main queue, so one released in between is
// skipped and one still alive is kept until its call ends.
void ZVScreenRecorder::notifyDelegate(std::function<void(ZVScreenRecorderDelegate*)> call) {
  std::weak_ptr<ZVScreenRecorderDelegate> weak;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    weak = delegate_;
  }
  DispatchQueue::Main().Async([this, weak, call = std::move(call)] {
    if (auto d = weak.lock()) call(d.get());
  });
}

bool ZVScreenRecorder::isAvailable() {
  std::lock_guard<std::mutex> lock(mutex_);
  return available_;
}

bool ZVScreenRecorder::isRecording() {
  std::lock_guard<std::mutex> lock(mutex_);
  return recording_;
}

void ZVScreenRecorder::setDelegate(std::weak_ptr<ZVScreenRecorderDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(delegate);
}

int ZVScreenRecorder::startCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return starts_;
}

// Every request counts in starts_, refused ones too. A planned failure is used up only when the
// recorder is available and idle.
void ZVScreenRecorder::startCapture(SampleHandler handler, Completion completion) {
  std::optional<ZVRecorderError> error;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++starts_;
    if (!available_) {
      error = ZVRecorderError{-5802, "The screen recorder is not available."};
    } else if (recording_) {
      error = ZVRecorderError{-5807, "Recording is already in progress."};
    } else if (failures_ > 0) {
      --failures_;
      error = failure_;
    } else {
      recording_ = true;
      handler_ = std::move(handler);
      generation = ++generation_;
      frameIndex_ = 0;
    }
  }
  queue_->Async([completion = std::move(completion), error] {
    if (completion) completion(error);
  });
  if (!error) scheduleFrame(generation);
}

void ZVScreenRecorder::scheduleFrame(uint64_t generation) {
  int fps;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fps = std::max(fps_, 1);
  }
  queue_->After(1000 / fps, [this, generation] {
    SampleHandler handler;
    int width, height;
    int64_t index;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Ends a stale chain. Start, stop and restart give generations 1, 2 and 3, so a block still
      // waiting from generation 1 returns here instead of running beside the new chain.
      if (!recording_ || generation != generation_) return;
      handler = handler_;
      width = width_;
      height = height_;
      index = frameIndex_++;
    }
    CVPixelBufferAttributes attributes;
    attributes.width = width;
    attributes.height = height;
    attributes.pixelFormat = kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
    CVPixelBufferRef picture;
    if (CVPixelBufferCreate(attributes, &picture) == kCVReturnSuccess) {
      CVPixelBufferLockBaseAddress(picture, 0);
      fillTestPattern(CVPixelBufferGetBaseAddressOfPlane(picture, 0), CVPixelBufferGetBytesPerRowOfPlane(picture, 0),
                      CVPixelBufferGetBaseAddressOfPlane(picture, 1), CVPixelBufferGetBytesPerRowOfPlane(picture, 1),
                      nullptr, 0, width, height, true);
      CVPixelBufferUnlockBaseAddress(picture, 0);
      CMSampleTimingInfo timing{CMTimeMake(1, 15), CMTimeMake(index, 15), CMTimeMake(index, 15)};
      CMVideoFormatDescriptionRef format;
      CMSampleBufferRef sample;
      // If a step fails, the frame is dropped but its index stays used, so later timestamps show a
      // gap. The chain goes on regardless.
      if (CMVideoFormatDescriptionCreateForImageBuffer(picture, &format) == 0 &&
          CMSampleBufferCreateForImageBuffer(picture, true, format, &timing, &sample) == 0 && handler) {
        handler(sample, kScreenSampleVideo, std::nullopt);
      }
    }
    scheduleFrame(generation);
  });
}

void ZVScreenRecorder::stopCapture(Completion completion) {
  std::optional<ZVRecorderError> error;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!recording_) {
      error = ZVRecorderError{-5803, "No recording is in progress."};
    }
    recording_ = false;
    handler_ = nullptr;
    ++generation_;
  }
  queue_->Async([completion = std::move(completion), error] {
    if (completion) completion(error);
  });
}

void ZVScreenRecorder::setAvailable(bool available) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (available_ == available) return;
    available_ = available;
  }
  // Must stay outside the lock above: notifyDelegate takes the same non-recursive mutex.
  notifyDelegate([this](ZVScreenRecorderDelegate* d) { d->screenRecorderDidChangeAvailability(this); });
}

void ZVScreenRecorder::setScreenSize(int width, int height) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (width > 0 && height > 0) {
    width_ = width;
    height_ = height;
  }
}

void ZVScreenRecorder::setFrameRate(int fps) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fps > 0) fps_ = fps;
}

// Replaces any count still pending; 0 or less cancels the planned failures.
void ZVScreenRecorder::failNextStarts(int count, ZVRecorderError error) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_ = count;
  failure_ = std::move(error);
}

void ZVScreenRecorder::stopByUser(std::optional<ZVRecorderError> error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    recording_ = false;
    handler_ = nullptr;
    ++generation_;
  }
  notifyDelegate([this, error](ZVScreenRecorderDelegate* d) { d->screenRecorderDidStopRecording(this, error); });
}

}  // namespace kivo::platform
