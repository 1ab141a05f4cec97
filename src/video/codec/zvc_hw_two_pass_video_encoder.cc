/*
 * Runs a whole sequence through a hardware H.264 session in up to two passes, collects the output
 * in a silo file and then delivers it as packets. A pushed frame takes a permit, gets a number in
 * indexSet_ on encodeQueue_, and gives both back in onCodecFinished, which stores its sample. A
 * pass ends once the input is declared finished and indexSet_ is empty; readyForNextPass_ carries
 * that wish to whichever thread removes the last number. secondPass_ then decides whether the
 * first pass is closed or the silo is read out. Pushes are refused until a start has succeeded.
 */
#include "video/codec/zvc_hw_two_pass_video_encoder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "platform/app_directories.h"
#include "platform/device_info.h"
#include "telemetry/online_log.h"
#include "video/codec/zvc_encoder_output.h"

namespace zvmorvik {

using namespace kivo::platform;

#define VENC_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

constexpr const char* kFolderLabel = "com.brelsen.morVIKSDK.encoder";

// The frame reference points to nothing: encodeSample casts the frame number into it and the cast
// here turns it back. The context is a bare pointer that does not keep the encoder alive.
void OutputCallback(void* refCon, void* frameRef, OSStatus status, uint32_t flags, const CMSampleBufferRef& sample) {
  static_cast<ZVCHWTwoPassVideoEncoder*>(refCon)->onCodecFinished(
      status, flags, sample, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(frameRef)));
}

// A folder we own: a real directory (not a link), ours, not open to others.
bool IsPrivateFolder(const std::string& path) {
  // lstat looks at a link itself, not at its target, so a link fails the directory test. The mask
  // 077 covers all group and other bits: mode 0700 leaves 0 and passes, 0750 leaves 050 and fails.
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

// Blocks until a permit is free or the semaphore is broken. A broken one takes no permit, so the
// caller must check the running state afterwards.
void ZVCHWTwoPassVideoEncoder::Semaphore::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return broken_ || permits_ > 0; });
  if (!broken_) --permits_;
}

void ZVCHWTwoPassVideoEncoder::Semaphore::Signal() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++permits_;
  cv_.notify_one();
}

// All waiters have to leave, hence notify_all. broken_ is never set back, so a new session needs a
// new semaphore, which createVTCompressSession makes.
void ZVCHWTwoPassVideoEncoder::Semaphore::Break() {
  std::lock_guard<std::mutex> lock(mutex_);
  broken_ = true;
  cv_.notify_all();
}

int64_t ZVCHWTwoPassVideoEncoder::Semaphore::Permits() {
  std::lock_guard<std::mutex> lock(mutex_);
  return permits_;
}

ZVCHWTwoPassVideoEncoder::ZVCHWTwoPassVideoEncoder()
    : encodeQueue_(DispatchQueue::Create("HWTwoPassVideoEncoderQueue")),
      tempFileFolder_(TemporaryDirectory() + "/" + kFolderLabel + "/" + ZVDRApi::CreateToken()) {}

ZVCHWTwoPassVideoEncoder::~ZVCHWTwoPassVideoEncoder() {
  VENC_LOG(kLevelInfo, "ZVCHWTwoPassVideoEncoder dealloc:%p", static_cast<void*>(this));
  runningState_.store(0);
  std::lock_guard<std::mutex> lock(mutex_);
  releaseEncoder();
  if (session_) VTCompressionSessionInvalidate(session_);
  session_.reset();
  if (storage_) VTMultiPassStorageClose(storage_);
  storage_.reset();
  silo_.store(nullptr);
  currentParam_.reset();
  encodeQueue_->Stop();
}

void ZVCHWTwoPassVideoEncoder::setFirstPassEncodeFinished(FirstPassEncodeFinished callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  firstPassEncodeFinished_ = std::move(callback);
}

ZVCHWTwoPassVideoEncoder::FirstPassEncodeFinished ZVCHWTwoPassVideoEncoder::firstPassEncodeFinished() {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  return firstPassEncodeFinished_;
}

// Tells whether the session still owes output: indexSet_ holds the frames handed to it. Samples
// waiting on encodeQueue_ have no number yet and do not count.
bool ZVCHWTwoPassVideoEncoder::isTaskQueueEmpty() {
  std::lock_guard<std::mutex> lock(indexMutex_);
  return indexSet_.empty();
}

bool ZVCHWTwoPassVideoEncoder::isVBR() {
  std::lock_guard<std::mutex> lock(mutex_);
  return currentParam_ && currentParam_->rcMethod == 2;
}

int64_t ZVCHWTwoPassVideoEncoder::framesInsideForTesting() {
  auto sem = sem_.load();
  return sem ? permitsTotal_.load() - sem->Permits() : 0;
}

int32_t ZVCHWTwoPassVideoEncoder::startWith(const ZVSVideoEncoderParam* param) {
  if (!param) return kVideoEncodeErrInvalidParam;
  char line[512];
  std::snprintf(line, sizeof(line),
                "VideoEncoder[%p]: Start [type:two pass hardware][resolution:%u*%u][fps:%u][bitrate:%ukbps][gop:%u]"
                "[rateControl:%s][profile:%s][rps:%s][streamType:%d]",
                static_cast<void*>(this), param->width, param->height, param->fps, param->bitrate, param->gop,
                RateControlName(param->rcMethod), ProfileName(param->profile), param->enableRPS ? "true" : "false",
                param->streamType);
  morvik::monitor::OnlineLog(2, line, "streamType: 2-big, 3-small, 7-sub", 0, nullptr);
  int32_t result;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (runningState_.load() == 1) return kVideoEncodeOK;
    result = initEncoder(param);
    if (result == kVideoEncodeOK) {
      std::snprintf(line, sizeof(line), "VideoEncoder[%p]: Start successfully, streamType:%u",
                    static_cast<void*>(this), static_cast<unsigned>(param->streamType));
      morvik::monitor::OnlineLog(2, line, "streamType: 2-big, 3-small, 7-sub", 0, nullptr);
      runningState_.store(1);
    }
  }
  // Events leave outside the mutex: a delegate may call back in.
  sendNotifyEvent(result == kVideoEncodeOK ? kEventHWEncode : kEventHWStartFailed);
  VENC_LOG(kLevelInfo, "Enables hardware encoding");
  return result;
}

bool ZVCHWTwoPassVideoEncoder::makeTempFolder() {
  const size_t slash = tempFileFolder_.rfind('/');
  const std::string parent = tempFileFolder_.substr(0, slash);
  if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
    VENC_LOG(kLevelError, "Error when creating temp dir: %s", std::strerror(errno));
    return false;
  }
  // EEXIST only says that the name is taken, perhaps by a file, a link or a folder open to others,
  // so the parent is examined in either case.
  if (!IsPrivateFolder(parent)) {
    VENC_LOG(kLevelError, "Error when creating temp dir: %s", "parent is not a private folder");
    return false;
  }
  if (mkdir(tempFileFolder_.c_str(), 0700) != 0) {
    // Saved at once, because the lstat inside IsPrivateFolder can overwrite errno before it is
    // logged.
    const int error = errno;
    // Left from an earlier start of this encoder: usable only when private.
    if (error != EEXIST || !IsPrivateFolder(tempFileFolder_)) {
      VENC_LOG(kLevelError, "Error when creating temp dir: %s", std::strerror(error));
      return false;
    }
  }
  return true;
}

void ZVCHWTwoPassVideoEncoder::removeTempFiles() {
  for (const std::string& f : createdFiles_) {
    unlink(f.c_str());
    unlink((f + ".temp").c_str());  // the x264 statistics while being written
  }
  createdFiles_.clear();
  rmdir(tempFileFolder_.c_str());  // only when nothing else lies in it
}

int32_t ZVCHWTwoPassVideoEncoder::initEncoder(const ZVSVideoEncoderParam* param) {
  // fps times gop gives the number of permits, so a zero in either would leave every push waiting.
  if (param->width == 0 || param->height == 0 || param->gop == 0 || param->fps == 0) {
    return kVideoEncodeErrInvalidParam;
  }
  currentParam_ = *param;
  // Without a private folder nothing is written: the storage and silo
  // files would otherwise land wherever the path leads.
  if (!makeTempFolder()) return kVideoEncodeErrCreateFailed;
  // Without a set bitrate the picture diagonal gives one: 1280x720 has a diagonal of about 1468.6,
  // times 1.2 is 1762 after truncation, in units of 1024 bits per second.
  if (bitrate_.load() == 0) {
    const double w = param->width, h = param->height;
    bitrate_.store(static_cast<int64_t>(std::sqrt(w * w + h * h) * 1.2));
  }
  state_ = EncoderState{};
  realFPS_.store(0);
  encodeFrameCount_.store(0);
  encodeGop_.store(0);
  const int32_t result = createVTCompressSession(*param);
  // createVTCompressSession returns halfway on an error and cleans up nothing; the storage, the
  // silo and the files made so far are released here.
  if (result != kVideoEncodeOK) releaseEncoder();
  return result;
}

int32_t ZVCHWTwoPassVideoEncoder::createVTCompressSession(const ZVSVideoEncoderParam& param) {
  // stop keeps the old session, so a restart finds it here and has to invalidate it before
  // session_ takes the new one.
  if (session_) {
    VTCompressionSessionInvalidate(session_);
    session_.reset();
  }
  if (VTCompressionSessionCreate(static_cast<int32_t>(param.width), static_cast<int32_t>(param.height),
                                 kCMVideoCodecType_H264, &OutputCallback, this, &session_) != noErr) {
    return kVideoEncodeErrCreateFailed;
  }
  const int64_t target = bitrate_.load();
  state_.sessionBitrate = target;
  VTCompressionProperties p;
  // gop counts seconds here: 30 fps with a gop of 2 gives a key frame at least every 60 frames.
  p.maxKeyFrameInterval = static_cast<int32_t>(param.fps * param.gop);
  p.realTime = param.realtimeMode;
  p.allowTemporalCompression = true;
  p.allowFrameReordering = param.enableBFrame;
  p.profileLevel = param.profile == 3   ? VTProfileLevel::kH264HighAuto
                   : param.profile == 2 ? VTProfileLevel::kH264MainAuto
                                        : VTProfileLevel::kH264BaselineAuto;
  p.expectedFrameRate = param.fps;
  // The average is in bits per second, the limit below in bytes within one second: a target of
  // 1000 gives 1024000 bits and 128000 bytes, which is the same rate.
  p.averageBitRate = target * 1024;
  if (!param.enableBFrame && param.rcMethod != 2) {
    p.dataRateLimits = VTDataRateLimits{static_cast<double>(target) * 128, 1.0};
  }
  p.maxFrameDelayCount = 5;
  p.h264EntropyMode = param.rcMethod == 2 ? VTH264EntropyMode::kCAVLC : VTH264EntropyMode::kCABAC;
  const std::string storagePath = tempFileFolder_ + "/storage-" + ZVDRApi::CreateToken();
  VTMultiPassStorageRef storage;
  if (VTMultiPassStorageCreate(&storagePath, kCMTimeRangeInvalid, &storage) != noErr) {
    return kVideoEncodeErrCreateFailed;
  }
  storage_ = storage;
  createdFiles_.push_back(storagePath);
  p.multiPassStorage = storage;
  const std::string siloPath = tempFileFolder_ + "/result-" + ZVDRApi::CreateToken();
  VTFrameSiloRef silo;
  if (VTFrameSiloCreate(&siloPath, kCMTimeRangeInvalid, &silo) != noErr) return kVideoEncodeErrCreateFailed;
  createdFiles_.push_back(siloPath);
  silo_.store(silo);
  secondPass_.store(false);
  readyForNextPass_.store(false);
  if (VTSessionSetProperties(session_, p) != noErr || VTCompressionSessionPrepareToEncodeFrames(session_) != noErr ||
      VTCompressionSessionBeginPass(session_, 0) != noErr) {
    return kVideoEncodeErrCreateFailed;
  }
  // Widened before multiplying, so the product is formed in 64 bits. 30 fps with a gop of 2 gives
  // 60 permits, one key frame interval.
  const int64_t permits = int64_t{param.fps} * param.gop;
  permitsTotal_.store(permits);
  sem_.store(std::make_shared<Semaphore>(permits));
  return kVideoEncodeOK;
}

bool ZVCHWTwoPassVideoEncoder::releaseEncoder() {
  VENC_LOG(kLevelInfo, "ZVCHWTwoPassVideoEncoder releaseEncoder:%p", static_cast<void*>(this));
  // Taken out before it is broken, so new pushes find no semaphore, while those already waiting
  // wake up and then queue for mutex_.
  if (auto sem = sem_.exchange(nullptr)) sem->Break();
  state_.sessionBitrate = 0;
  silo_.store(nullptr);
  if (storage_) VTMultiPassStorageClose(storage_);
  removeTempFiles();
  return true;
}

int32_t ZVCHWTwoPassVideoEncoder::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (session_) {
    char line[96];
    std::snprintf(line, sizeof(line), "VideoEncoder[%p]: Stop", static_cast<void*>(this));
    morvik::monitor::OnlineLog(2, line, "", 0, nullptr);
  }
  if (runningState_.load() != 1) return kVideoEncodeErrCreateFailed;
  // Comes before the release, because onCodecFinished reads it without the mutex and would
  // otherwise report the missing silo as an error.
  runningState_.store(0);
  releaseEncoder();
  setStatusValue(0.0, 4001);
  state_ = EncoderState{};
  realFPS_.store(0);
  encodeFrameCount_.store(0);
  encodeGop_.store(0);
  return kVideoEncodeOK;
}

// kVideoEncodeOK means that the sample is queued, not encoded; a later failure reaches the
// delegate as an error packet and an event.
int32_t ZVCHWTwoPassVideoEncoder::pushSampleBuffer(const CMSampleBufferRef& sampleBuffer, uint64_t timestampMs) {
  VENC_LOG(kLevelVerbose, "ZVCHWTwoPassVideoEncoder push %llu", static_cast<unsigned long long>(timestampMs));
  if (!sampleBuffer) {
    callDelgateFailedWithError(kVideoEncodeErrInvalidParam);
    sendNotifyEvent(kEventEncodeFailed);
    return kVideoEncodeErrInvalidParam;
  }
  // The local reference keeps the semaphore alive while waiting, and lets a failed task return the
  // permit to the semaphore it came from, even after a restart.
  std::shared_ptr<Semaphore> sem = sem_.load();
  if (sem) sem->Wait();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (runningState_.load() != 1) {
      if (sem) sem->Signal();
      return kVideoEncodeErrCreateFailed;
    }
  }
  // Queued tasks do not prolong the encoder's life. Once it is gone, the semaphore has already
  // been broken and no permit needs returning.
  std::weak_ptr<ZVCHWTwoPassVideoEncoder> weak = weak_from_this();
  encodeQueue_->Async([weak, sampleBuffer, timestampMs, sem] {
    auto self = weak.lock();
    if (!self) return;
    int64_t frameNumber = -1;
    bool ok;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      ok = self->encodeSample(sampleBuffer, timestampMs, &frameNumber);
    }
    if (ok) return;
    // The frame never comes out: its permit goes back, and a pass end that
    // waited only for it goes on.
    if (sem) sem->Signal();
    self->callDelgateFailedWithError(kVideoEncodeErrEncodeFailed);
    self->sendNotifyEvent(kEventEncodeFailed);
    bool empty = self->isTaskQueueEmpty();
    if (empty && self->readyForNextPass_.exchange(false)) self->nextStep();
  });
  return kVideoEncodeOK;
}

// Hands one picture to the session; the caller holds mutex_. False means that no output will
// follow, so the caller must give the permit back.
bool ZVCHWTwoPassVideoEncoder::encodeSample(const CMSampleBufferRef& sample, uint64_t timestampMs,
                                            int64_t* frameNumber) {
  VENC_LOG(kLevelVerbose, "ZVCHWTwoPassVideoEncoder encode %llu", static_cast<unsigned long long>(timestampMs));
  if (!sample || !session_) return false;
  CVImageBufferRef pixels = CMSampleBufferGetImageBuffer(sample);
  if (!pixels) return false;
  if (CVPixelBufferLockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess) {
    VENC_LOG(kLevelError, "encodeSample: can't lock buffer when encoding");
    return false;
  }
  const int64_t target = bitrate_.load();
  // A changed bitrate takes effect with the next picture. The limit is derived again too, or the
  // old one would still cap a raised average.
  if (target != state_.sessionBitrate && currentParam_) {
    state_.sessionBitrate = target;
    VTCompressionProperties p;
    p.averageBitRate = target * 1024;
    if (!currentParam_->enableBFrame && currentParam_->rcMethod != 2) {
      p.dataRateLimits = VTDataRateLimits{static_cast<double>(target) * 128, 1.0};
    }
    VTSessionSetProperties(session_, p);
  }
  const int64_t number = state_.frameIndex;
  *frameNumber = number;
  {
    // The number goes in before the encode call, because the callback may run on another thread
    // before that call returns. Inserted afterwards, it would stay in the set for good and the
    // pass could not end.
    std::lock_guard<std::mutex> lock(indexMutex_);
    indexSet_.insert(number);
  }
  const OSStatus status =
      VTCompressionSessionEncodeFrame(session_, pixels, CMTimeMake(static_cast<int64_t>(timestampMs), 1000),
                                      kCMTimeInvalid, nullptr, reinterpret_cast<void*>(static_cast<uintptr_t>(number)),
                                      nullptr);
  ++state_.frameIndex;
  CVPixelBufferUnlockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
  if (status != noErr) {
    VENC_LOG(kLevelError, "VTCompressionSessionEncodeFrame error:%d for %d", status, static_cast<int>(number));
    bool empty = false;
    eraseFrame(number, &empty);
    return false;
  }
  return true;
}

void ZVCHWTwoPassVideoEncoder::eraseFrame(int64_t frameNumber, bool* nowEmpty) {
  std::lock_guard<std::mutex> lock(indexMutex_);
  indexSet_.erase(frameNumber);
  *nowEmpty = indexSet_.empty();
}

// Runs on the session's thread and must not take mutex_: finishPushSampleBuffer holds it while it
// waits for exactly these calls.
void ZVCHWTwoPassVideoEncoder::onCodecFinished(OSStatus status, uint32_t infoFlags, const CMSampleBufferRef& sample,
                                               uint64_t frameRef) {
  if (auto sem = sem_.load()) sem->Signal();
  if (runningState_.load() != 1) return;
  bool empty = false;
  eraseFrame(static_cast<int64_t>(frameRef), &empty);
  if (status != noErr) {
    // No sample will come for this frame; it leaves the pending set so the
    // pass can still end.
    callDelgateFailedWithError(kVideoEncodeErrRejected);
  } else if (!sample && (infoFlags & kVTEncodeInfo_FrameDropped)) {
    VENC_LOG(kLevelWarn, "drop frame %llu by System HWEncoder!!", static_cast<unsigned long long>(frameRef));
  } else {
    auto silo = silo_.load();
    if (!sample || !silo || VTFrameSiloAddSampleBuffer(silo, sample) != noErr) {
      callDelgateFailedWithError(kVideoEncodeErrRejected);
    }
  }
  // Stands last, so that this sample is in the silo before the pass is closed or read out.
  if (empty && readyForNextPass_.exchange(false)) nextStep();
}

// The end of the second pass starts the read-out, so there is no third even if the session wants
// one. Both branches only queue work, so the session's thread may call this.
void ZVCHWTwoPassVideoEncoder::nextStep() {
  if (secondPass_.load()) {
    launchSilo();
  } else {
    finishAndBeginSecondPass();
  }
}

void ZVCHWTwoPassVideoEncoder::finishPushSampleBuffer() {
  VENC_LOG(kLevelInfo, "ZVCHWTwoPassVideoEncoder finishPushSampleBuffer");
  std::weak_ptr<ZVCHWTwoPassVideoEncoder> weak = weak_from_this();
  encodeQueue_->Async([weak] {
    auto self = weak.lock();
    if (!self) return;
    bool failed = false, step = false;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      if (self->runningState_.load() != 1) return;
      if (VTCompressionSessionCompleteFrames(self->session_, kCMTimeInvalid) != noErr) {
        failed = true;
        self->releaseEncoder();
      } else if (self->isTaskQueueEmpty()) {
        step = true;
      } else {
        self->readyForNextPass_.store(true);
        // The last output may have come between the look and the flag.
        if (self->isTaskQueueEmpty() && self->readyForNextPass_.exchange(false)) step = true;
      }
    }
    if (failed) self->callDelgateFailedWithError(kVideoEncodeErrEncodeFailed);
    if (step) self->nextStep();
  });
}

// Ends the first pass and takes one of three ways: an error releases storage and silo, no further
// pass or no ranges leads to the read-out, and otherwise the caller gets the ranges to push again.
void ZVCHWTwoPassVideoEncoder::finishAndBeginSecondPass() {
  VENC_LOG(kLevelInfo, "ZVCHWTwoPassVideoEncoder finishAndBeginSecondPass");
  std::weak_ptr<ZVCHWTwoPassVideoEncoder> weak = weak_from_this();
  encodeQueue_->Async([weak] {
    auto self = weak.lock();
    if (!self) return;
    bool failed = false, silo = false;
    std::vector<CMTimeRange> ranges;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      if (self->runningState_.load() != 1) return;
      self->secondPass_.store(true);
      self->state_.frameIndex = 0;
      self->readyForNextPass_.store(false);
      bool further = false;
      OSStatus s = VTCompressionSessionEndPass(self->session_, &further);
      VENC_LOG(kLevelInfo, "VTCompressionSessionEndPass with %d", s);
      if (s != noErr) {
        failed = true;
      } else if (!further) {
        silo = true;
      } else {
        s = VTCompressionSessionGetTimeRangesForNextPass(self->session_, &ranges);
        VENC_LOG(kLevelInfo, "VTCompressionSessionGetTimeRangesForNextPass with %d", s);
        if (s == noErr) {
          // The silo has to know the ranges as well: samples it holds there are replaced by those
          // of the second pass, and the rest stay from the first.
          s = VTFrameSiloSetTimeRangesForNextPass(self->silo_.load(), ranges);
          VENC_LOG(kLevelInfo, "Silo VTFrameSiloSetTimeRangesForNextPass with %d", s);
        }
        if (s == noErr) {
          s = VTCompressionSessionBeginPass(self->session_, 0);
          VENC_LOG(kLevelInfo, "VTCompressionSessionBeginPass with %d", s);
        }
        if (s != noErr) {
          failed = true;
        } else if (ranges.empty()) {
          silo = true;
        } else {
          self->state_.frameIndex = 0;
        }
      }
      if (failed) self->releaseEncoder();
    }
    if (failed) {
      self->callDelgateFailedWithError(kVideoEncodeErrEncodeFailed);
      return;
    }
    if (silo) {
      self->launchSilo();
      return;
    }
    // Not on encodeQueue_: the callback pushes samples and may block for a permit, which comes
    // free only while encodeQueue_ goes on feeding the session.
    DispatchQueue::Global(DispatchQueue::GlobalKind::kDefault)->Async([weak, ranges] {
      auto encoder = weak.lock();
      if (!encoder) return;
      FirstPassEncodeFinished callback = encoder->firstPassEncodeFinished();
      encoder.reset();
      if (!callback) return;
      callback(ranges, [weak] {
        auto e = weak.lock();
        if (!e) return;
        e->finishPushSampleBuffer();
        // Queued behind the task of finishPushSampleBuffer, so the frames are complete before the
        // second pass ends and the session is invalidated. The read-out needs only the silo.
        e->encodeQueue_->Async([weak] {
          auto inner = weak.lock();
          if (!inner) return;
          std::lock_guard<std::mutex> lock(inner->mutex_);
          if (!inner->session_) return;
          VTCompressionSessionEndPass(inner->session_, nullptr);
          VTCompressionSessionInvalidate(inner->session_);
        });
      });
    });
  });
}

// Holds a strong reference, unlike the other tasks, so the read-out runs to its end even when the
// owner lets go, and encodeFinished gets a valid pointer.
void ZVCHWTwoPassVideoEncoder::launchSilo() {
  VENC_LOG(kLevelInfo, "ZVCHWTwoPassVideoEncoder launchSilo");
  std::shared_ptr<ZVCHWTwoPassVideoEncoder> self = shared_from_this();
  encodeQueue_->Async([self] {
    OSStatus result;
    uint64_t index = 0;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      auto silo = self->silo_.load();
      result = silo ? VTFrameSiloCallFunctionForEachSampleBuffer(silo, kCMTimeRangeInvalid,
                                                                 [&](const CMSampleBufferRef& sample) {
                                                                   if (self->runningState_.load() == 1) {
                                                                     self->compressSampleBuffer(sample, index);
                                                                     ++index;
                                                                   }
                                                                   return noErr;
                                                                 })
                    : kVTParameterErr;
    }
    if (self->isTaskQueueEmpty()) {
      std::weak_ptr<ZVIVideoEncoderDelegate> delegate = self->delegate();
      // The packets were queued to the main queue during the loop, so this lands behind them and
      // the delegate hears of the end last.
      DispatchQueue::Main().Async([self, delegate] {
        if (auto d = delegate.lock()) d->encodeFinished(self.get());
      });
    }
    VENC_LOG(kLevelInfo, "silo launched with result: %d, #silo: %llu", result, static_cast<unsigned long long>(index));
  });
}

void ZVCHWTwoPassVideoEncoder::compressSampleBuffer(const CMSampleBufferRef& sample, uint64_t index) {
  if (sample->attachments < 0) {
    callDelgateFailedWithError(kVideoEncodeErrNoAttachments);
    return;
  }
  const bool key = sample->attachments > 0 && !sample->notSync;
  EncoderState& s = state_;
  const int64_t pts = sample->timing.empty() ? 0 : SampleMilliseconds(sample->timing[0].presentationTimeStamp);
  // With lastDTS 380, a decode time of 500 gives 390; one of 480 gives 370, which is not above 380
  // and becomes 381. So the times handed out rise strictly.
  const uint64_t dts = EncoderDecodeTime(
      pts, sample->timing.empty() ? kCMTimeInvalid : sample->timing[0].decodeTimeStamp, !sample->timing.empty(),
      s.lastDTS);
  s.lastDTS = dts;

  std::vector<uint8_t> bytes;
  const size_t size = sample->dataBuffer ? sample->dataBuffer->length : 0;
  const CMVideoFormatDescriptionRef format = key ? sample->formatDescription : nullptr;
  bytes.reserve(ParameterSetBytes(format) + size);
  AppendParameterSets(&bytes, format, false);
  if (size > 0) bytes.insert(bytes.end(), sample->dataBuffer->data, sample->dataBuffer->data + size);

  const double now = static_cast<double>(zvf_getutctick());
  if (key) {
    // Skips the first key frame, which has no earlier tick, and a zero interval, which would
    // divide by zero. 250000 bytes in 2000 ms are 1000000 bits per second, stored as 976 after the
    // division by 1024.
    if (s.lastIFrameTickMS != 0 && now - s.lastIFrameTickMS > 0) {
      s.realBitrate = static_cast<int64_t>(s.encodeBytesForThisGOP * 8000.0 / (now - s.lastIFrameTickMS) / 1024);
      setStatusValue(s.realBitrate, 4002);
    }
    s.encodeBytesForThisGOP = 0;
    s.lastIFrameTickMS = now;
    ++s.gopIndex;
    s.gopFrameIndex = 0;
    // The closed GOP's length is kept before counting starts again at 1 for this key frame: one
    // key frame and 59 others give 60, and a key frame at the very start stores 0.
    s.encodeGop = s.frameCountBetweenGop;
    encodeGop_.store(s.encodeGop);
    s.frameCountBetweenGop = 1;
  } else {
    ++s.gopFrameIndex;
    ++s.frameCountBetweenGop;
  }
  s.encodeBytesForThisGOP += bytes.size();
  // The rate is renewed after more than a second: 45 frames in 1500 ms give 30. The present sample
  // is counted only below and so belongs to the next span.
  if (now > s.lastFPSTickMS + 1000) {
    const double rate = s.encodeFrameCountForFPS * 1000.0 / (now - s.lastFPSTickMS);
    s.realFPS = static_cast<int64_t>(rate);
    realFPS_.store(s.realFPS);
    setStatusValue(rate, 4001);
    s.lastFPSTickMS = now;
    s.encodeFrameCountForFPS = 0;
  }
  ++s.encodeFrameCountForFPS;
  ++s.encodeFrameCount;
  encodeFrameCount_.store(s.encodeFrameCount);
  const uint64_t gopFrameIndex = static_cast<uint64_t>(s.gopFrameIndex);
  // The reference index is relative to the GOP: frame 5 refers to frame 4, and a key frame gives
  // 0.
  callDelegate(std::move(bytes), key ? 0 : 1, static_cast<uint64_t>(s.gopIndex), gopFrameIndex, index,
               key || gopFrameIndex == 0 ? 0 : gopFrameIndex - 1, static_cast<uint64_t>(pts), dts, 0);
}

void ZVCHWTwoPassVideoEncoder::callDelegate(std::vector<uint8_t>&& bytes, int32_t type, uint64_t gopIndex,
                                            uint64_t gopFrameIndex, uint64_t frameIndex, uint64_t refFrameIndex,
                                            uint64_t pts, uint64_t dts, int32_t error) {
  std::shared_ptr<ZVIVideoEncoderDelegate> d = delegate();
  if (!d) return;
  auto packet = std::make_shared<ZVSNALPacket>();
  packet->nalData = std::move(bytes);
  packet->nalType = type;
  packet->gopIndex = gopIndex;
  packet->gopFrameIndex = gopFrameIndex;
  packet->frameIndex = frameIndex;
  packet->refFrameIndex = refFrameIndex;
  packet->pts = pts;
  packet->dts = dts;
  std::weak_ptr<ZVIVideoEncoderDelegate> weak = d;
  DispatchQueue::Main().Async([weak, packet, error] {
    if (auto delegate = weak.lock()) delegate->onEncodeNAL(packet, error);
  });
}

// An error travels as an empty packet with type -1 and all indexes and times 0, so the delegate
// has to look at the error before the data.
void ZVCHWTwoPassVideoEncoder::callDelgateFailedWithError(int32_t error) {
  callDelegate({}, -1, 0, 0, 0, 0, 0, 0, error);
}

}  // namespace zvmorvik
