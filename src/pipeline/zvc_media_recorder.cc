/*
 * Records audio, video or both into an mp4 file through a ZVMP4AssetWriter and reports begin,
 * progress and completion to a weakly held delegate. startRecording builds the writer, raises
 * isRecording_ and starts a progress timer; the write methods then feed samples until stopRecord
 * lowers the flag and finishes the writer, which leads to finishRecordCallback. mutex_ guards the
 * writer, parameters and delegate, timerMutex_ guards the timer, and videoSemaphore_ spans a stop
 * up to the end of its callbacks. recordType 0 takes audio alone, 1 video alone and 2 both.
 */
#include "pipeline/zvc_media_recorder.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <filesystem>
#include <utility>

#include "base/log/zvc_log.h"
#include "pipeline/zv_mp4_asset_writer.h"
#include "platform/dispatch_queue.h"

namespace zvmorvik {

using namespace kivo::platform;

namespace {

double NowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool EndsWithNoCase(const std::string& text, const char* suffix) {
  const std::string s(suffix);
  if (text.size() < s.size()) return false;
  // Just the text is lowered, so the suffix must be given in lower case; "clip.MP4" matches "mp4".
  // The unsigned char cast is needed because std::tolower is undefined for most negative values.
  return std::equal(s.begin(), s.end(), text.end() - static_cast<std::ptrdiff_t>(s.size()),
                    [](char wanted, char c) { return std::tolower(static_cast<unsigned char>(c)) == wanted; });
}

}  // namespace

std::shared_ptr<ZVCMediaRecorder> ZVCMediaRecorder::mediaRecorderWithParams(const ZVCLocalRecordingParams& params,
                                                                            bool portrait, CGSize videoSize) {
  // Shared ownership is required: startTimer and stopRecord use weak_from_this(), and with an
  // empty pointer neither progress nor the writer's completion would reach the recorder.
  return std::make_shared<ZVCMediaRecorder>(Passkey{}, params, portrait, videoSize);
}

ZVCMediaRecorder::ZVCMediaRecorder(Passkey, const ZVCLocalRecordingParams& params, bool portrait, CGSize videoSize)
    : videoOutWidth_(static_cast<int64_t>(videoSize.width)),
      videoOutHeigt_(static_cast<int64_t>(videoSize.height)),
      isPortrait_(portrait),
      currentParams_(params) {}

ZVCMediaRecorder::~ZVCMediaRecorder() { stopTimer(); }

void ZVCMediaRecorder::setRecordDelegate(std::weak_ptr<ZVCMediaRecorderDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  recordDelegate_ = std::move(delegate);
}

std::shared_ptr<ZVCMediaRecorderDelegate> ZVCMediaRecorder::delegate() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The strong reference keeps the delegate alive while the caller uses it with mutex_ already
  // released.
  return recordDelegate_.lock();
}

std::optional<ZVCLocalRecordingParams> ZVCMediaRecorder::currentParams() {
  std::lock_guard<std::mutex> lock(mutex_);
  return currentParams_;
}

std::shared_ptr<ZVMP4AssetWriter> ZVCMediaRecorder::mp4AssertWriter() {
  std::lock_guard<std::mutex> lock(mutex_);
  return writer_;
}

bool ZVCMediaRecorder::isFilePathCorrect(const std::string& path) { return EndsWithNoCase(path, "mp4"); }

bool ZVCMediaRecorder::isAACFilePath(const std::string& path) { return EndsWithNoCase(path, "aac"); }

CGSize ZVCMediaRecorder::sizeFromResolution(int64_t resolution) {
  // Indexed by resolution, width before height; values outside 0 to 6 get 720 x 1280, the same
  // size as index 5.
  static constexpr CGSize kSizes[] = {{180, 320}, {270, 480}, {320, 480}, {360, 640},
                                      {540, 960}, {720, 1280}, {1080, 1920}};
  if (resolution >= 0 && resolution <= 6) return kSizes[resolution];
  return CGSize{720, 1280};
}

std::optional<ZVSampleBuffer> ZVCMediaRecorder::newAudioSample(const uint8_t* data, size_t size,
                                                               const CMSampleTimingInfo& timing,
                                                               uint32_t numberChannels, double sampleRate) {
  if (!data || size == 0 || numberChannels == 0 || sampleRate <= 0) return std::nullopt;
  ZVSampleBuffer sample;
  ZVAudioStreamBasicDescription d;
  d.mSampleRate = sampleRate;
  d.mFormatID = kAudioFormatLinearPCM;
  d.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  d.mBytesPerFrame = 2 * numberChannels;
  d.mBytesPerPacket = 2 * numberChannels;
  d.mFramesPerPacket = 1;
  d.mChannelsPerFrame = numberChannels;
  d.mBitsPerChannel = 16;
  sample.description = d;
  // Drops a trailing partial frame: with 2 channels a frame has 4 bytes, so 10 bytes keep 8. Input
  // shorter than one frame gives a sample with an empty buffer, not nullopt.
  const size_t whole = size / (2 * numberChannels) * (2 * numberChannels);
  sample.bytes = std::vector<uint8_t>(data, data + whole);
  sample.presentationTime = timing.presentationTimeStamp;
  return sample;
}

int32_t ZVCMediaRecorder::startRecording(const ZVCLocalRecordingParams& params) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The writer stays set until finishRecordCallback, so a start while a stop is still finishing
    // is refused too.
    if (writer_ || isRecording_.load()) return kErrBusy;
  }
  if (params.filePath.empty() || !isFilePathCorrect(params.filePath)) return kErrBadPath;
  // A track the record type never feeds would leave an empty track in the
  // file, so the writer only gets the tracks the type asks for.
  const bool withVideo = params.recordType != 0;
  const bool withAudio = params.recordType != 1;
  const double bits = static_cast<double>(videoOutWidth_) * static_cast<double>(videoOutHeigt_) * 6.0;
  // 720 x 1280 gives a bit rate of 5529600. The clamp works on the double, because converting an
  // out-of-range double to int32_t is undefined.
  const auto videoBitRate =
      withVideo ? static_cast<int32_t>(std::clamp(bits, 0.0, static_cast<double>(INT32_MAX))) : 0;
  auto writer = ZVMP4AssetWriter::writerForPath(params.filePath, videoBitRate, withVideo ? videoOutWidth_ : 0,
                                                withVideo ? videoOutHeigt_ : 0, AVVideoScalingModeResizeAspectFill,
                                                withAudio ? channls : 0, withAudio ? static_cast<double>(sampleRate) : 0,
                                                gop, "");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    currentParams_ = params;
    writer_ = std::move(writer);
    samplesWritten_ = 0;
    videoTimeOffset = CMTime{0, 1, kCMTimeFlags_Valid, 0};
  }
  // Raised after the writer and parameters are in place, since the write methods test this flag
  // first.
  isRecording_.store(true);
  // Begin goes out before the timer's first tick, which fires at once on
  // another queue: a host never hears progress before begin.
  if (auto d = delegate()) d->onLocalRecordBegin(this, 0, params.filePath);
  startTimer(params.interval);
  return 0;
}

void ZVCMediaRecorder::startTimer(int64_t intervalMs) {
  auto timer = std::make_unique<DispatchTimer>(DispatchQueue::Global(DispatchQueue::GlobalKind::kDefault));
  std::weak_ptr<ZVCMediaRecorder> weak = weak_from_this();
  // Set before StartNs, because the first tick fires at once and subtracts it.
  startTime_.store(NowMs());
  // The recorder owns the timer, so a strong capture would keep the recorder alive until
  // stopTimer() runs.
  timer->SetEventHandler([weak] {
    auto self = weak.lock();
    if (!self) return;
    const auto elapsed = static_cast<int64_t>(NowMs() - self->startTime_.load());
    std::string path;
    if (auto params = self->currentParams()) path = params->filePath;
    if (auto d = self->delegate()) d->onLocalRecording(self.get(), elapsed, path);
  });
  // An interval of 0 or less gives one report (a zero period would spin).
  constexpr int64_t kMaxMs = INT64_MAX / 1000000;
  // Capped before scaling so that the product fits in 64 bits; 500 ms becomes 500000000 ns.
  const int64_t periodNs = intervalMs > 0 ? std::min(intervalMs, kMaxMs) * 1000000 : 0;
  timer->StartNs(0, periodNs);
  std::lock_guard<std::mutex> lock(timerMutex_);
  recordUpdateTimer_ = std::move(timer);
}

void ZVCMediaRecorder::stopTimer() {
  std::unique_ptr<DispatchTimer> timer;
  {
    std::lock_guard<std::mutex> lock(timerMutex_);
    // Moved out under the lock, so a second call finds null and does nothing, and Cancel runs with
    // timerMutex_ free.
    timer = std::move(recordUpdateTimer_);
  }
  if (timer) timer->Cancel();
}

int32_t ZVCMediaRecorder::stopRecord(bool abnormal, std::function<void()> complete) {
  {
    // Stored before the stop begins: without a writer, finishRecordCallback runs inside
    // stopRecord() and takes the handler there.
    std::lock_guard<std::mutex> lock(mutex_);
    completeHandler_ = std::move(complete);
    finishErrCode_ = abnormal ? kErrBadPath : 0;
  }
  stopRecord();
  return 0;
}

int32_t ZVCMediaRecorder::stopRecord() {
  // A try without waiting: while another stop holds the semaphore this returns kErrBusy.
  // finishRecordCallback gives it back.
  if (!videoSemaphore_.WaitFor(0)) return kErrBusy;
  // Lowered first, so new writes are turned away before the writer is asked to finish.
  isRecording_.store(false);
  stopTimer();
  std::shared_ptr<ZVMP4AssetWriter> writer = mp4AssertWriter();
  if (writer) {
    std::weak_ptr<ZVCMediaRecorder> weak = weak_from_this();
    writer->finishWithCompletionHandler([weak] {
      if (auto self = weak.lock()) self->finishRecordCallback(true);
    });
  } else {
    // With no writer there is nothing to finish; the delegate hears kErrBusy and no path, on this
    // thread.
    finishRecordCallback(false);
  }
  return 0;
}

void ZVCMediaRecorder::finishRecordCallback(bool finished) {
  std::function<void()> complete;
  std::optional<std::string> path;
  int32_t code = kErrBusy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    writer_.reset();
    if (finished && finishErrCode_ == 0 && samplesWritten_ == 0) {
      // Nothing reached the file: no success and no path, and no empty
      // file left behind for the host to mistake for a recording.
      code = kErrNothingRecorded;
      if (currentParams_) {
        // The error_code overload reports failure without throwing, so completion still goes out
        // if the file cannot be removed.
        std::error_code ec;
        std::filesystem::remove(currentParams_->filePath, ec);
      }
    } else if (finished) {
      // An abnormal stop comes here even with no samples written: its kErrBadPath is reported
      // together with the path, and the file is left in place.
      code = static_cast<int32_t>(finishErrCode_);
      if (currentParams_) path = currentParams_->filePath;
    }
    complete = std::move(completeHandler_);
    completeHandler_ = nullptr;
  }
  // Called with mutex_ released, because the host may call currentParams() or another locking
  // method and std::mutex is not recursive. The parameters are cleared after both callbacks, so
  // they can still be read from them.
  if (auto d = delegate()) d->onLocalRecordComplete(this, code, path);
  if (complete) complete();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    currentParams_.reset();
  }
  videoSemaphore_.Signal();
}

int32_t ZVCMediaRecorder::writeAudioBuffer(const ZVSampleBuffer& audio) {
  if (!isRecording_.load() || !audio.bytes) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!writer_ || !currentParams_) return -1;
  const uint64_t type = currentParams_->recordType;
  bool ok = false;
  if (type == 0) {
    // The lambda writes to a local variable, so the writer must call it before returning.
    writer_->writeAudioFrame(audio, [&ok](bool r) { ok = r; });
  } else if (type == 2) {
    writer_->writeFrame(audio, false, [&ok](bool r) { ok = r; });
  } else {
    return -1;
  }
  if (ok) {
    ++samplesWritten_;
  } else {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "audio buffer write failed.");
  }
  // A failed write is logged and not counted but still answers 0; -1 means the sample was not
  // offered to the writer.
  return 0;
}

int32_t ZVCMediaRecorder::writeVideoBuffer(const CMSampleBufferRef& video) {
  if (!isRecording_.load() || !video) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!writer_ || !currentParams_ || currentParams_->recordType == 0) return -1;
  // Counts accepted frames; a total of zero at a normal stop makes finishRecordCallback delete the
  // file.
  writer_->writeFrame(video, true, [this](bool ok) { samplesWritten_ += ok ? 1 : 0; });
  return 0;
}

int32_t ZVCMediaRecorder::writeVideoBuffer(const CVPixelBufferRef& pixelBuffer, const CMTime& pts) {
  if (!isRecording_.load() || !pixelBuffer) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!writer_ || !currentParams_ || currentParams_->recordType == 0) return -1;
  // Here the writer answers by return value. A refused frame leaves the count unchanged, and the
  // method still returns 0.
  if (writer_->writeVideo(pixelBuffer, pts)) ++samplesWritten_;
  return 0;
}

}  // namespace zvmorvik
